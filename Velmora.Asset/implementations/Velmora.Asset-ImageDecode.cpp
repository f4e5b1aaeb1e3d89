module;
#include <png.h>
// jpeglib.h needs the declarations of size_t and FILE before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
module Velmora.Asset:ImageDecode_impl;
import :Image;

// PNG through libpng's simplified API, JPEG through libjpeg(-turbo): both are fuzzed without end
// upstream and check the sizes a file declares against the data it has. What is checked here:
// the signature picks the decoder, the declared size is held against the limits before the
// pixels are allocated, and every libjpeg warning (data cut off, corrupt entropy data) refuses
// the image instead of returning its grey rest.
namespace Velmora {
    // Why an image could not be decoded; the caller says which image.
    struct ImageError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    ImageData DecodeImageBytes(std::span<const std::byte> data, std::string name);

    // Raises ImageError for a declared size of no pixels or past the limits.
    void CheckImageSize(std::uint64_t width, std::uint64_t height);
} // namespace Velmora

namespace Velmora {
    void CheckImageSize(std::uint64_t width, std::uint64_t height) {
        if (width == 0 || height == 0) {
            throw ImageError("it declares a size of " + std::to_string(width) + " × " +
                             std::to_string(height) + " pixels");
        }
        if (width > MaxImageSide || height > MaxImageSide || width * height * 4 > MaxImageBytes) {
            throw ImageError("its declared size of " + std::to_string(width) + " × " +
                             std::to_string(height) + " pixels is past the limit of " +
                             std::to_string(MaxImageSide) + " pixels a side and " +
                             std::to_string(MaxImageBytes >> 20) + " MiB");
        }
    }

    namespace {
        constexpr unsigned char PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        constexpr unsigned char JpegSignature[3] = {0xff, 0xd8, 0xff};

        template <std::size_t N>
        bool StartsWith(std::span<const std::byte> data, const unsigned char (&signature)[N]) {
            return data.size() >= N &&
                   std::equal(signature, signature + N, data.begin(),
                              [](unsigned char s, std::byte b) { return std::byte{s} == b; });
        }

        // Frees what libpng holds for an image on every path.
        struct PngImage {
            png_image image{};
            PngImage() { image.version = PNG_IMAGE_VERSION; }
            ~PngImage() { png_image_free(&image); }
            PngImage(const PngImage&) = delete;
            PngImage& operator=(const PngImage&) = delete;
            std::string Problem() const {
                return std::string("it is not a valid PNG: ") + image.message;
            }
        };

        ImageData DecodePng(std::span<const std::byte> data, std::string name) {
            PngImage png;
            if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) {
                throw ImageError(png.Problem());
            }
            CheckImageSize(png.image.width, png.image.height);
            png.image.format = PNG_FORMAT_RGBA;
            ImageData image{std::move(name), png.image.width, png.image.height, {}};
            image.pixels.resize(std::size_t{image.width} * image.height * 4);
            if (!png_image_finish_read(&png.image, nullptr, image.pixels.data(), 0, nullptr)) {
                throw ImageError(png.Problem());
            }
            return image;
        }

        // libjpeg reports an error by calling error_exit, which must not return: it jumps
        // back to the one function below that set the jump, past libjpeg's own frames only.
        struct JpegErrors {
            jpeg_error_mgr manager{};
            std::jmp_buf jump{};
            char message[JMSG_LENGTH_MAX]{};
        };

        // Everything the jump lands back on lives outside the function that sets it, so no
        // local changes between setjmp and longjmp.
        struct JpegDecode {
            jpeg_decompress_struct info{};
            JpegErrors errors;
            jpeg_progress_mgr progress{};
            std::span<const std::byte> data;
            ImageData* image = nullptr;
            std::string problem;
        };

        [[noreturn]] void JpegErrorExit(j_common_ptr info) {
            auto* errors = reinterpret_cast<JpegErrors*>(info->err);
            (*info->err->format_message)(info, errors->message);
            std::longjmp(errors->jump, 1);
        }

        // A warning that the data ends early or is corrupt is an error here, where libjpeg
        // would return the rest of the image grey; other warnings and trace messages are
        // dropped instead of going to stderr.
        void JpegMessage(j_common_ptr info, int level) {
            if (level >= 0) {
                return;
            }
            switch (info->err->msg_code) {
            case JWRN_JPEG_EOF:
            case JWRN_HIT_MARKER:
            case JWRN_MUST_RESYNC:
            case JWRN_HUFF_BAD_CODE:
                JpegErrorExit(info);
            default:
                break;
            }
        }

        // A scan of a progressive JPEG can be a few bytes, each costing a pass over the whole
        // image: a file of many scans is refused rather than decoded for minutes.
        constexpr int MaxJpegScans = 256;

        void JpegProgress(j_common_ptr common) {
            auto* info = reinterpret_cast<j_decompress_ptr>(common);
            if (info->input_scan_number > MaxJpegScans) {
                auto* errors = reinterpret_cast<JpegErrors*>(common->err);
                std::snprintf(errors->message, sizeof errors->message, "it has more than %d scans",
                              MaxJpegScans);
                std::longjmp(errors->jump, 1);
            }
        }

        // Returns false with decode.problem set for a file libjpeg refuses.
        bool RunJpegDecode(JpegDecode& decode) {
            decode.info.err = jpeg_std_error(&decode.errors.manager);
            decode.errors.manager.error_exit = JpegErrorExit;
            decode.errors.manager.emit_message = JpegMessage;
            if (setjmp(decode.errors.jump)) {
                jpeg_destroy_decompress(&decode.info);
                decode.problem = decode.errors.message;
                return false;
            }
            jpeg_create_decompress(&decode.info);
            decode.progress.progress_monitor = JpegProgress;
            decode.info.progress = &decode.progress;
            jpeg_mem_src(&decode.info, reinterpret_cast<const unsigned char*>(decode.data.data()),
                         static_cast<unsigned long>(decode.data.size()));
            jpeg_read_header(&decode.info, TRUE);
            if (decode.info.image_width == 0 || decode.info.image_height == 0 ||
                decode.info.image_width > MaxImageSide || decode.info.image_height > MaxImageSide ||
                std::uint64_t{decode.info.image_width} * decode.info.image_height * 4 >
                    MaxImageBytes) {
                // Judged by the caller, without libjpeg's state.
                decode.image->width = decode.info.image_width;
                decode.image->height = decode.info.image_height;
                jpeg_destroy_decompress(&decode.info);
                return true;
            }
            decode.info.out_color_space = JCS_EXT_RGBA;
            jpeg_start_decompress(&decode.info);
            ImageData& image = *decode.image;
            image.width = decode.info.output_width;
            image.height = decode.info.output_height;
            image.pixels.resize(std::size_t{image.width} * image.height * 4);
            while (decode.info.output_scanline < decode.info.output_height) {
                JSAMPROW row = reinterpret_cast<JSAMPROW>(image.pixels.data()) +
                               std::size_t{decode.info.output_scanline} * image.width * 4;
                jpeg_read_scanlines(&decode.info, &row, 1);
            }
            jpeg_finish_decompress(&decode.info);
            jpeg_destroy_decompress(&decode.info);
            return true;
        }

        ImageData DecodeJpeg(std::span<const std::byte> data, std::string name) {
            ImageData image{std::move(name), 0, 0, {}};
            JpegDecode decode;
            decode.data = data;
            decode.image = &image;
            if (!RunJpegDecode(decode)) {
                throw ImageError("it is not a valid JPEG: " + decode.problem);
            }
            if (image.pixels.empty()) {
                CheckImageSize(image.width, image.height);
            }
            return image;
        }
    } // namespace

    ImageData DecodeImageBytes(std::span<const std::byte> data, std::string name) {
        if (StartsWith(data, PngSignature)) {
            return DecodePng(data, std::move(name));
        }
        if (StartsWith(data, JpegSignature)) {
            return DecodeJpeg(data, std::move(name));
        }
        throw ImageError(data.empty() ? "it has no data" : "it is neither a PNG nor a JPEG image");
    }

    ImageData DecodeImage(std::span<const std::byte> data, std::string_view name) {
        try {
            return DecodeImageBytes(data, std::string(name));
        } catch (const ImageError& error) {
            throw std::runtime_error("Could not decode image \"" + std::string(name) +
                                     "\": " + error.what());
        }
    }
} // namespace Velmora
