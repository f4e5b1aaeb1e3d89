module;
#include <cstddef>
#include <cstdint>
#include <format>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
module Velmora.Graphics:WindowCursor_impl;
import Velmora.Math;
import :Window;
import :Device;
import :SharedMemoryFile;

namespace Velmora {
    namespace {
        using CursorPixel = Vector<std::uint8_t, 4, 4>;

        // A cursor image's memory and buffer, built completely before the window's current
        // image is touched, so that a failure leaves that image as it was.
        struct CursorImage {
            void* pixels = MAP_FAILED;
            std::uint32_t size = 0;
            wl_buffer* buffer = nullptr;

            CursorImage(std::uint16_t sizeX, std::uint16_t sizeY) {
                const std::int64_t bytes = std::int64_t{sizeX} * 4 * sizeY;
                if (bytes == 0 || bytes > std::numeric_limits<std::int32_t>::max()) {
                    throw std::runtime_error(std::format(
                        "cursor image of {} x {} pixels: its byte size must be between 1 and {}",
                        sizeX, sizeY, std::numeric_limits<std::int32_t>::max()));
                }
                const std::int32_t stride = sizeX * 4;
                size = static_cast<std::uint32_t>(bytes);
                int fd = create_shm_file(static_cast<long>(bytes), Window::cursorFileNames);
                if (fd < 0) {
                    throw std::runtime_error(
                        std::format("creating a buffer file for {}B failed", bytes));
                }
                pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (pixels == MAP_FAILED) {
                    close(fd);
                    throw std::runtime_error("mmap failed");
                }
                wl_shm_pool* pool =
                    wl_shm_create_pool(Device::shm, fd, static_cast<std::int32_t>(bytes));
                buffer = wl_shm_pool_create_buffer(pool, 0, sizeX, sizeY, stride,
                                                   WL_SHM_FORMAT_ARGB8888);
                wl_shm_pool_destroy(pool);
                close(fd);
            }

            CursorImage(const CursorImage&) = delete;
            CursorImage& operator=(const CursorImage&) = delete;

            ~CursorImage() {
                if (buffer) {
                    wl_buffer_destroy(buffer);
                }
                if (pixels != MAP_FAILED) {
                    munmap(pixels, size);
                }
            }

            // Hands the memory and buffer over; this object then releases nothing.
            void Release() {
                pixels = MAP_FAILED;
                buffer = nullptr;
            }
        };

        // The target draws R, G, B, A; an ARGB8888 pixel is one 32-bit word. Each pixel is
        // stored as a whole word, so the compositor, reading at any moment, sees every pixel
        // either as it was or as it is now, never with its channels half exchanged.
        void ConvertToArgb(const std::vector<CursorPixel>& pixels, std::uint32_t* words) {
            for (std::size_t i = 0; i < pixels.size(); i++) {
                const CursorPixel& p = pixels[i];
                words[i] = std::uint32_t{p.a} << 24 | std::uint32_t{p.r} << 16 |
                           std::uint32_t{p.g} << 8 | std::uint32_t{p.b};
            }
        }

        void ShowWholeBuffer(wl_surface* surface, wl_buffer* buffer, std::int32_t width,
                             std::int32_t height) {
            wl_surface_attach(surface, buffer, 0, 0);
            wl_surface_damage(surface, 0, 0, width, height);
            wl_surface_commit(surface);
        }
    } // namespace

    void Window::SetCusorImage(std::uint16_t sizeX, std::uint16_t sizeY) {
        CursorImage image(sizeX, sizeY);
        if (cursorSurface) {
            wl_buffer_destroy(cursorWlBuffer);
            munmap(cursorMapping, cursorBufferOldSize);
        } else {
            cursorSurface = wl_compositor_create_surface(Device::compositor);
        }
        cursorRenderer.Initialize(sizeX, sizeY);
        // The target draws into memory of the window's own; the compositor's copy is
        // written from it, converted, by UpdateCursorImage.
        cursorPixels.assign(std::size_t{sizeX} * sizeY, CursorPixel(0, 0, 0, 0));
        cursorRenderer.buffer[0] = cursorPixels.data();
        cursorMapping = image.pixels;
        cursorBufferOldSize = image.size;
        cursorWlBuffer = image.buffer;
        image.Release();
        ShowWholeBuffer(cursorSurface, cursorWlBuffer, sizeX, sizeY);
    }

    void Window::UpdateCursorImage() {
        if (!cursorSurface) {
            return;
        }
        if (cursorRenderer.Render(0)) {
            ConvertToArgb(cursorPixels, static_cast<std::uint32_t*>(cursorMapping));
        }
        ShowWholeBuffer(cursorSurface, cursorWlBuffer, 9999999, 99999999);
    }

    void Window::SetCusorImageDefault() {
        if (!cursorSurface) {
            return;
        }
        wl_buffer_destroy(cursorWlBuffer);
        wl_surface_destroy(cursorSurface);
        munmap(cursorMapping, cursorBufferOldSize);
        cursorSurface = nullptr;
        cursorWlBuffer = nullptr;
        cursorMapping = nullptr;
        cursorPixels.clear();
        cursorRenderer.buffer[0] = nullptr;
        cursorBufferOldSize = 0;
    }
} // namespace Velmora
