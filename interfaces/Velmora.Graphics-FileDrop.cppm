module;
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <wayland-client.h>
export module Velmora.Graphics:FileDrop;

export namespace Velmora {
    // Files dropped onto a window (Window::onFileDrop): the local files the drop named, in its
    // order, and for every item that names none, why (a URI of another host or scheme, one
    // that is malformed).
    struct FileDrop {
        std::vector<std::filesystem::path> paths;
        std::vector<std::string> rejected;
    };

    // The file a `file://` URI names: the host empty or "localhost", the path absolute,
    // percent escapes decoded (one that is malformed, or decodes to NUL, is refused), no query
    // or fragment, no spaces or control characters. nullopt with `why` set otherwise. The
    // text comes from another program: nothing in it is trusted.
    std::optional<std::filesystem::path> FileOfUri(std::string_view uri, std::string* why);

    // A text/uri-list (RFC 2483): one URI a line, lines ending in CRLF (or LF), comment lines
    // beginning with '#' and empty lines skipped, each URI read by FileOfUri.
    FileDrop ParseUriList(std::string_view list);
} // namespace Velmora

namespace Velmora::DataDevices {
    // The framework's half of drag and drop, on every seat once the compositor has both a
    // seat and a data device manager; only drops of text/uri-list are accepted.
    void ManagerAnnounced(wl_registry* registry, std::uint32_t name, std::uint32_t version);
    void SeatAdded(wl_seat* seat);
    // Every object of drag and drop released, with the connection.
    void Release();
} // namespace Velmora::DataDevices
