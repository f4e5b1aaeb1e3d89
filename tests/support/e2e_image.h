// Pixels of the HelloVulkan frame as the compositor shows them: screenshots (binary PPM, as
// `grim -t ppm` writes them) and shared-memory buffers, and the colour the sample's shaders
// give each pixel, so that a captured frame can be compared with the scene point by point.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace VelmoraTest {
    struct Rgb {
        int r = 0;
        int g = 0;
        int b = 0;
    };

    inline std::string ToString(Rgb c) {
        return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
               ")";
    }

    inline bool Near(Rgb a, Rgb b, int tolerance) {
        return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
               std::abs(a.b - b.b) <= tolerance;
    }

    struct Image {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb; // width * height * 3 bytes, rows top to bottom

        Rgb At(int x, int y) const {
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
            return {rgb[at], rgb[at + 1], rgb[at + 2]};
        }
    };

    // A binary PPM (P6) with 8-bit channels; nullopt for anything else.
    inline std::optional<Image> ReadPpm(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(file)), {});
        std::size_t at = 0;
        // The header: magic, width, height, maximum value, each after white space or comments.
        auto token = [&]() -> std::string {
            while (at < data.size()) {
                if (data[at] == '#') {
                    at = data.find('\n', at);
                    at = at == std::string::npos ? data.size() : at + 1;
                } else if (std::isspace(static_cast<unsigned char>(data[at]))) {
                    at++;
                } else {
                    break;
                }
            }
            const std::size_t start = at;
            while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at]))) {
                at++;
            }
            return data.substr(start, at - start);
        };
        if (token() != "P6") {
            return std::nullopt;
        }
        Image image;
        image.width = std::atoi(token().c_str());
        image.height = std::atoi(token().c_str());
        const int maximum = std::atoi(token().c_str());
        at++; // the single white-space character before the pixels
        const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 3;
        if (image.width <= 0 || image.height <= 0 || maximum != 255 || data.size() < at + bytes) {
            return std::nullopt;
        }
        image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + bytes));
        return image;
    }

    // wl_shm formats whose bytes in memory are R, G, B, A (ABGR8888, XBGR8888); ARGB8888 (0)
    // and XRGB8888 (1) lie in memory as B, G, R, A.
    inline bool RedFirstInMemory(std::uint32_t shmFormat) {
        return shmFormat == 0x34324241 || shmFormat == 0x34324258;
    }

    inline Image FromShm(int width, int height, int stride, std::uint32_t format,
                         const std::vector<std::uint8_t>& bytes) {
        Image image;
        image.width = width;
        image.height = height;
        image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
        const bool redFirst = RedFirstInMemory(format);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                const std::uint8_t* pixel = &bytes[static_cast<std::size_t>(y) * stride + x * 4];
                std::uint8_t* out = &image.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                out[0] = redFirst ? pixel[0] : pixel[2];
                out[1] = pixel[1];
                out[2] = redFirst ? pixel[2] : pixel[0];
            }
        }
        return image;
    }

    // What the sample's shaders write at a pixel of a traced image of the given size, or
    // nullopt within a pixel or so of the triangle's edges, where rounding may go either way.
    // The camera looks along +z, 400 scene units over 720 pixels, y up; the triangle has the
    // corners (150, -150), (0, 150), (-150, -150) in its index order, and a hit is coloured by
    // the weights of those three corners (red, green, blue). A miss is (0.1, 0.2, 0.4).
    inline std::optional<Rgb> TracedColour(int x, int y, int width, int height) {
        constexpr double unitsPerPixel = 400.0 / 720.0;
        const double px = (x + 0.5 - width * 0.5) * unitsPerPixel;
        const double py = -(y + 0.5 - height * 0.5) * unitsPerPixel;
        // Weights of the corners A = (150, -150), B = (0, 150), C = (-150, -150).
        const double ax = 150, ay = -150, bx = 0, by = 150, cx = -150, cy = -150;
        const double area = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
        const double wb = ((px - ax) * (cy - ay) - (cx - ax) * (py - ay)) / area;
        const double wc = ((bx - ax) * (py - ay) - (px - ax) * (by - ay)) / area;
        const double wa = 1.0 - wb - wc;
        constexpr double edge = 0.01; // about two pixels at this scale
        const double nearest = std::min({std::abs(wa), std::abs(wb), std::abs(wc)});
        if (nearest < edge) {
            return std::nullopt;
        }
        auto unorm = [](double value) { return static_cast<int>(std::lround(value * 255.0)); };
        if (wa > 0 && wb > 0 && wc > 0) {
            return Rgb{unorm(wa), unorm(wb), unorm(wc)};
        }
        return Rgb{unorm(0.1), unorm(0.2), unorm(0.4)};
    }

    inline const Rgb missColour{26, 51, 102};

    // Compares a grid of points of the frame with the scene. The traced image (tracedWidth x
    // tracedHeight) is shown with its top left corner at (left, top) of `image`; only its part
    // within visibleWidth x visibleHeight is compared (a tiling compositor may crop it). Returns
    // one line per mismatch, empty when the frame shows the scene.
    inline std::vector<std::string> TriangleProblems(const Image& image, int left, int top,
                                                     int visibleWidth, int visibleHeight,
                                                     int tracedWidth = 1280,
                                                     int tracedHeight = 720) {
        std::vector<std::string> problems;
        const int right = std::min({visibleWidth, tracedWidth, image.width - left});
        const int bottom = std::min({visibleHeight, tracedHeight, image.height - top});
        if (right <= 0 || bottom <= 0 || left < 0 || top < 0) {
            return {"the traced image lies outside the captured frame"};
        }
        int hits = 0;
        int misses = 0;
        constexpr int tolerance = 3;
        constexpr int step = 16;
        for (int y = step / 2; y < bottom; y += step) {
            for (int x = step / 2; x < right; x += step) {
                const std::optional<Rgb> expected = TracedColour(x, y, tracedWidth, tracedHeight);
                if (!expected) {
                    continue;
                }
                const Rgb seen = image.At(left + x, top + y);
                Near(*expected, missColour, 0) ? misses++ : hits++;
                if (!Near(seen, *expected, tolerance) && problems.size() < 8) {
                    problems.push_back("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                       ") of the traced image is " + ToString(seen) +
                                       ", expected " + ToString(*expected));
                }
            }
        }
        // The comparison must have covered both the triangle and the background.
        if (hits == 0 || misses == 0) {
            problems.push_back("the compared area holds " + std::to_string(hits) +
                               " triangle and " + std::to_string(misses) + " background points");
        }
        return problems;
    }

    // A list of problems as text for a failure message, one per line.
    inline std::string Lines(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }
} // namespace VelmoraTest
