// Helpers shared by the 2D layout and software rendering tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

import Velmora.Graphics;

namespace Velmora {
    // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
    // the type it prints.
    inline void PrintTo(const ScaleData2D& s, std::ostream* os) {
        *os << "{x " << s.x << ", y " << s.y << ", width " << s.width << ", height " << s.height
            << "}";
    }
    inline void PrintTo(const ClipRect& r, std::ostream* os) {
        *os << "{left " << r.left << ", right " << r.right << ", top " << r.top << ", bottom "
            << r.bottom << "}";
    }
} // namespace Velmora

namespace render2d {
    using Pixel = Velmora::Vector<std::uint8_t, 4, 4>;
    using Target = Velmora::Rendertarget<std::uint8_t, 4, 4, 1>;
    using Element = Velmora::RenderingElement2DBase<std::uint8_t, 1>;

    inline Pixel Colour(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return Pixel(r, g, b, a);
    }

    // Exact in all four channels, with no tolerance for rounding.
    inline bool SamePixel(const Pixel& a, const Pixel& b) {
        return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
    }

    // Gives an element an exactly sized image of one colour at its current rectangle.
    template <typename E> void Fill(E& element, const Pixel& colour) {
        // The width is widened first so that the product is computed in std::size_t.
        element.buffer.assign(std::size_t{element.scaled.width} * element.scaled.height, colour);
        // Asks to drop capacity left from a larger earlier image, so that a read past the last
        // pixel leaves the allocation instead of landing in spare room.
        element.buffer.shrink_to_fit();
    }
} // namespace render2d

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it in the same condition.
#define RENDER2D_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RENDER2D_ASAN 1
#endif
#endif
#ifdef RENDER2D_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <memory>

namespace render2d {
    // Target pixel memory with guard zones before and after it. The guards hold a known
    // value that must survive, and under AddressSanitizer any access to them is reported.
    class Canvas {
    public:
        // Counted in pixels, not bytes, and applied on each side: a 10 x 5 canvas allocates 64 +
        // 50 + 64 = 178 pixels, of which 64 to 113 are the picture.
        static constexpr std::size_t guard = 64;

        // The picture starts out with the guard value too, so a pixel nobody has drawn reads as
        // GuardPixel(). Poisoning comes last because the fill itself writes to the guards.
        Canvas(std::uint16_t sizeX, std::uint16_t sizeY)
            : sizeX(sizeX), sizeY(sizeY), count(std::size_t{sizeX} * sizeY),
              storage(new Pixel[count + 2 * guard]) {
            for (std::size_t i = 0; i < count + 2 * guard; i++) {
                storage[i] = GuardPixel();
            }
            Poison(true);
        }
        // Runs before `storage` is released, so the block goes back to the allocator without the
        // poison set here.
        ~Canvas() { Poison(false); }
        Canvas(const Canvas&) = delete;
        Canvas& operator=(const Canvas&) = delete;

        Pixel* data() { return storage.get() + guard; }
        // Row-major and unchecked: with sizeX 10, at(3, 2) is pixel 23, and an x of 10 would be
        // the first pixel of the next row.
        Pixel& at(std::size_t x, std::size_t y) { return data()[y * sizeX + x]; }
        std::vector<Pixel> Snapshot() { return std::vector<Pixel>(data(), data() + count); }

        // Every pixel a value of its own, so that any stray write shows.
        void Pattern(std::uint8_t seed) {
            // Red and green hold x and y modulo 256, so values are distinct for up to 256 pixels
            // each way. The top bit of alpha is always set: x 5, y 3 gives 0x80 | 6 = 0x86.
            for (std::size_t y = 0; y < sizeY; y++) {
                for (std::size_t x = 0; x < sizeX; x++) {
                    at(x, y) = Pixel(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                     seed, static_cast<std::uint8_t>(0x80 | ((x ^ y) & 0x7f)));
                }
            }
        }

        bool GuardsIntact() {
            // The check reads the guards itself, which AddressSanitizer would report, so the
            // poison is lifted for the loop and put back before returning.
            Poison(false);
            bool intact = true;
            for (std::size_t i = 0; i < guard; i++) {
                intact = intact && SamePixel(storage[i], GuardPixel()) &&
                         SamePixel(storage[guard + count + i], GuardPixel());
            }
            Poison(true);
            return intact;
        }

        const std::uint16_t sizeX;
        const std::uint16_t sizeY;
        // Must stay declared before `storage`: members are initialised in declaration order and
        // the allocation's size is computed from this one.
        const std::size_t count;

    private:
        static Pixel GuardPixel() { return Pixel(0xde, 0xad, 0xbe, 0xef); }
        // Does nothing in a build without AddressSanitizer, where only the values compared by
        // GuardsIntact reveal a stray write.
        void Poison([[maybe_unused]] bool on) {
#ifdef RENDER2D_ASAN
            const std::size_t bytes = guard * sizeof(Pixel);
            if (on) {
                ASAN_POISON_MEMORY_REGION(storage.get(), bytes);
                ASAN_POISON_MEMORY_REGION(storage.get() + guard + count, bytes);
            } else {
                ASAN_UNPOISON_MEMORY_REGION(storage.get(), bytes);
                ASAN_UNPOISON_MEMORY_REGION(storage.get() + guard + count, bytes);
            }
#endif
        }

        std::unique_ptr<Pixel[]> storage;
    };

    // Tests can compute the pixel they expect from the same function that Paint uses. The high
    // bytes of both coordinates go into alpha: id 7, col 300, row 5 gives (7, 44, 5, 0x5b), since
    // 300 is 0x12c and 1 ^ 0 ^ 0x5a is 0x5b.
    inline Pixel ElementPixel(std::uint8_t id, std::size_t col, std::size_t row) {
        return Pixel(id, static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row),
                     static_cast<std::uint8_t>((col >> 8) ^ (row >> 8) ^ 0x5a));
    }

    // An element image whose pixels encode the element and their own position in it.
    template <typename E> void Paint(E& element, std::uint8_t id) {
        // The image is packed row by row at the scaled size of this moment, so an element that is
        // resized afterwards has to be painted again.
        const std::size_t width = element.scaled.width;
        const std::size_t height = element.scaled.height;
        std::vector<Pixel> image(width * height);
        for (std::size_t row = 0; row < height; row++) {
            for (std::size_t col = 0; col < width; col++) {
                image[row * width + col] = ElementPixel(id, col, row);
            }
        }
        element.buffer = std::move(image);
    }

} // namespace render2d
