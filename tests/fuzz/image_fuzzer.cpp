// Fuzzes the decoding of texture images (PNG through libpng, JPEG through libjpeg), with the
// size limits and the checks around both: an input is decoded or refused with
// std::runtime_error naming it; a decoded image holds width × height RGBA pixels within the
// limits. Anything else aborts. The seeds are small images of several kinds and broken ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>
import Velmora.Asset;

using namespace Velmora;

namespace {
    void Check(bool condition, const char* what) {
        if (!condition) {
            std::fprintf(stderr, "image fuzzer: %s\n", what);
            std::abort();
        }
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const ImageData image = DecodeImage(std::as_bytes(std::span(data, size)), "fuzz input");
        Check(image.width > 0 && image.height > 0, "an image without pixels");
        Check(image.width <= MaxImageSide && image.height <= MaxImageSide,
              "an image past the side limit");
        Check(image.pixels.size() == std::size_t{image.width} * image.height * 4,
              "pixels that do not match the size");
        Check(image.pixels.size() <= MaxImageBytes, "an image past the byte limit");
    } catch (const std::runtime_error& error) {
        Check(std::string_view(error.what()).starts_with("Could not decode image \"fuzz input\": "),
              "an error that does not name its input");
    }
    return 0;
}
