module;
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
module Velmora.Graphics:UriList_impl;
import :FileDrop;

namespace Velmora {
    namespace {
        int HexValue(char c) {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            if (c >= 'A' && c <= 'F') {
                return c - 'A' + 10;
            }
            return -1;
        }

        bool EqualIgnoringCase(std::string_view a, std::string_view b) {
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); i++) {
                const auto lower = [](char c) {
                    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                };
                if (lower(a[i]) != lower(b[i])) {
                    return false;
                }
            }
            return true;
        }

        std::optional<std::filesystem::path> Refuse(std::string* why, std::string reason) {
            if (why) {
                *why = std::move(reason);
            }
            return std::nullopt;
        }

        // Printable ASCII but space; everything else must arrive percent-encoded.
        bool Literal(char c) {
            // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7f).
            return c > ' ' && c < 0x7f;
        }
    } // namespace

    std::optional<std::filesystem::path> FileOfUri(std::string_view uri, std::string* why) {
        // Only the first 200 characters are quoted, which bounds the message for a very long URI.
        const std::string quoted = "\"" + std::string(uri.substr(0, 200)) + "\"";
        constexpr std::string_view scheme = "file://";
        if (uri.size() < scheme.size() ||
            !EqualIgnoringCase(uri.substr(0, scheme.size()), scheme)) {
            return Refuse(why, quoted + " is not a file:// URI");
        }
        const std::string_view rest = uri.substr(scheme.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            return Refuse(why, quoted + " names no path");
        }
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !EqualIgnoringCase(host, "localhost")) {
            return Refuse(why, quoted + " names another host");
        }
        std::string path;
        for (std::size_t i = slash; i < rest.size(); i++) {
            const char c = rest[i];
            // A raw ? or # would start a query or fragment, which a file path does not have.
            if (!Literal(c) || c == '?' || c == '#') {
                return Refuse(why, quoted + " has a character that must be percent-encoded");
            }
            if (c != '%') {
                path += c;
                continue;
            }
            // Both digits must lie inside the text before they are read; a trailing %4 gives -1
            // and is refused.
            const int high = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
            const int low = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return Refuse(why, quoted + " has a malformed percent escape");
            }
            // %41 gives 4 * 16 + 1 = 65, the letter A.
            const char decoded = static_cast<char>(high * 16 + low);
            // A NUL would end the path early in C file functions.
            if (decoded == '\0') {
                return Refuse(why, quoted + " names a path with a NUL");
            }
            path += decoded;
            i += 2;
        }
        return std::filesystem::path(path);
    }

    FileDrop ParseUriList(std::string_view list) {
        FileDrop drop;
        while (!list.empty()) {
            const std::size_t end = list.find('\n');
            std::string_view line = list.substr(0, end);
            // A last line without a newline empties the list, which ends the loop.
            list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.empty() || line.front() == '#') {
                continue;
            }
            std::string why;
            if (std::optional<std::filesystem::path> file = FileOfUri(line, &why)) {
                drop.paths.push_back(std::move(*file));
            } else {
                drop.rejected.push_back(std::move(why));
            }
        }
        return drop;
    }
} // namespace Velmora
