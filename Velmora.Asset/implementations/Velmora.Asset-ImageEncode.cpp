// Turns a block of 8-bit RGBA pixels into a PNG on disk, so that the target path gets the new
// picture complete or not at all. WritePng encodes it all in memory, then hands the bytes to a
// TemporaryFile, which creates a hidden neighbour of the target, fills and closes it, and renames
// it over the target. Write has to come before RenameIntoPlace, as the rename publishes whatever
// the file holds. A failure to encode, write or rename is thrown with the target's path, and the
// temporary file is removed.
module;
#include <png.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
module Velmora.Asset:ImageEncode_impl;
import :Image;

// PNG through libpng's simplified API into memory; the bytes then go to a temporary file in the
// target's directory (so the rename stays on one file system and is atomic).
namespace Velmora {
    namespace {
        std::runtime_error WriteError(const std::filesystem::path& path, const std::string& why) {
            return std::runtime_error("Could not write \"" + path.string() + "\": " + why);
        }

        std::vector<std::byte> EncodePng(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba,
                                         const std::filesystem::path& path) {
            // A 2 x 2 image needs exactly 2 * 2 * 4 = 16 bytes. The row stride of 0 below tells
            // libpng that rows are tightly packed, so a shorter buffer would be read past its end.
            // The product is taken in std::size_t because 32 bits would wrap to 0 for 32768 x
            // 32768.
            if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
                throw WriteError(path, std::to_string(rgba.size()) + " bytes are no " +
                                           std::to_string(width) + " x " + std::to_string(height) +
                                           " RGBA image");
            }
            png_image image{};
            image.version = PNG_IMAGE_VERSION;
            image.width = width;
            image.height = height;
            image.format = PNG_FORMAT_RGBA;
            png_alloc_size_t size = 0;
            // Without a buffer libpng only stores the size the PNG needs; the second call then
            // fills a buffer of that size.
            if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
                throw WriteError(path, image.message);
            }
            std::vector<std::byte> bytes(size);
            if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0,
                                           nullptr)) {
                throw WriteError(path, image.message);
            }
            bytes.resize(size);
            return bytes;
        }

        // A temporary file beside the target, removed unless kept.
        class TemporaryFile {
        public:
            explicit TemporaryFile(const std::filesystem::path& target) : target(target) {
                // A bare file name has no parent path, so the current directory is used. For
                // "out/a.png" the pattern becomes "out/.a.png.XXXXXX", and mkstemp replaces the
                // X's in place.
                const std::filesystem::path directory =
                    target.has_parent_path() ? target.parent_path() : ".";
                std::string pattern =
                    (directory / ("." + target.filename().string() + ".XXXXXX")).string();
                const int fd = mkstemp(pattern.data());
                if (fd < 0) {
                    throw WriteError(target, std::strerror(errno));
                }
                name = pattern;
                // mkstemp makes the file private; the picture gets the usual permissions.
                const mode_t mask = umask(0);
                // The mask can only be read by setting it, so the old one is put back at once.
                // With a mask of 022 the file gets 0666 & ~022 = 0644.
                umask(mask);
                fchmod(fd, 0666 & ~mask);
                file = fdopen(fd, "wb");
                // The destructor does not run when a constructor throws, so the descriptor and the
                // file are cleaned up here. errno is saved first because close and remove may
                // change it.
                if (file == nullptr) {
                    const int error = errno;
                    close(fd);
                    std::remove(name.c_str());
                    throw WriteError(target, std::strerror(error));
                }
            }
            TemporaryFile(const TemporaryFile&) = delete;
            TemporaryFile& operator=(const TemporaryFile&) = delete;
            ~TemporaryFile() {
                if (file != nullptr) {
                    std::fclose(file);
                }
                if (!kept) {
                    std::remove(name.c_str());
                }
            }

            // Also closes the file, so it can be called only once; the null pointer keeps the
            // destructor from closing it again.
            void Write(std::span<const std::byte> bytes) {
                const bool written =
                    std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                    std::fflush(file) == 0;
                // fclose may overwrite errno, so the cause of a failed write is saved before it.
                // If only the close fails, errno holds that cause.
                const int error = errno;
                const bool closed = std::fclose(file) == 0;
                file = nullptr;
                if (!written || !closed) {
                    throw WriteError(target, std::strerror(written ? errno : error));
                }
            }

            void RenameIntoPlace() {
                if (std::rename(name.c_str(), target.c_str()) != 0) {
                    throw WriteError(target, std::strerror(errno));
                }
                // Set only after the rename succeeded: until then the destructor still removes the
                // temporary file.
                kept = true;
            }

        private:
            std::filesystem::path target;
            std::string name;
            std::FILE* file = nullptr;
            bool kept = false;
        };
    } // namespace

    void WritePng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> rgba) {
        // Encoding comes first, so an image that is refused leaves the directory untouched.
        const std::vector<std::byte> bytes = EncodePng(width, height, rgba, path);
        TemporaryFile file(path);
        file.Write(bytes);
        file.RenameIntoPlace();
    }
} // namespace Velmora
