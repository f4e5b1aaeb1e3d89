module;
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
export module Velmora.Asset:Image;
import :Material;

export namespace Velmora {
    // The largest image decoded: a side of MaxImageSide pixels (Vulkan's usual limit of a 2D
    // image), and MaxImageBytes of RGBA pixels in all (a 8192 × 8192 image). A file declaring
    // more is refused before any pixel is allocated.
    inline constexpr std::uint32_t MaxImageSide = 16384;
    inline constexpr std::uint64_t MaxImageBytes = std::uint64_t{256} << 20;

    // Decodes a PNG or JPEG image (told apart by their signatures) into 8-bit RGBA. Raises
    // std::runtime_error "Could not decode image \"NAME\": REASON" for bytes that are neither,
    // truncated or corrupt data, and a declared size past the limits above.
    ImageData DecodeImage(std::span<const std::byte> data, std::string_view name);

    // Encodes width x height 8-bit RGBA pixels (rows from the top) as a PNG file at `path`.
    // The file is written beside it under a temporary name and renamed into place, so a write
    // that fails leaves no partial file. Raises std::runtime_error "Could not write \"PATH\":
    // REASON" when the directory is missing or unwritable, or the write fails.
    void WritePng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rgba);
} // namespace Velmora
