// The HelloVulkan toplevel as headless sway shows it: its node in sway's tree, where its
// content lies on the output, and a screenshot of that content compared with the scene.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "support/HeadlessSway.h"
#include "support/e2e_image.h"
#include "support/e2e_json.h"

namespace VelmoraTest {
    // The toplevel titled "HelloVulkan" in sway's tree, tiled or floating, or nullopt.
    inline std::optional<Json> FindView(const HeadlessCompositor& sway,
                                        std::string* tree = nullptr) {
        int status = -1;
        const std::string reply = sway.Run("swaymsg -r -t get_tree", &status);
        if (tree) {
            *tree = reply;
        }
        const std::optional<Json> root = ParseJson(reply);
        if (status != 0 || !root) {
            return std::nullopt;
        }
        const Json* view = FindNode(*root, [](const Json& node) {
            const std::string type = node.String("type");
            return (type == "con" || type == "floating_con") &&
                   node.String("name") == "HelloVulkan";
        });
        return view ? std::optional<Json>(*view) : std::nullopt;
    }

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    inline Rect RectOf(const Json& node, const char* key) {
        const Json* rect = node.Get(key);
        if (!rect) {
            return {};
        }
        return {static_cast<int>(rect->Number("x")), static_cast<int>(rect->Number("y")),
                static_cast<int>(rect->Number("width")), static_cast<int>(rect->Number("height"))};
    }

    // The window's content on the output in logical pixels: window_rect lies inside the
    // container's rect.
    inline Rect ContentOf(const Json& view) {
        const Rect outer = RectOf(view, "rect");
        const Rect inner = RectOf(view, "window_rect");
        return {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
    }

    // A logical rectangle in the pixels of an output of this scale.
    inline Rect InPixels(const Rect& logical, double scale) {
        auto pixels = [scale](int value) { return static_cast<int>(std::lround(value * scale)); };
        return {pixels(logical.x), pixels(logical.y), pixels(logical.width),
                pixels(logical.height)};
    }

    // What a screenshot of the window's content (in output pixels) shows, compared with the
    // scene traced at tracedWidth x tracedHeight. Sway draws the frame once it has it; the
    // comparison is repeated until it matches or a limit passes.
    inline std::vector<std::string> ScreenProblems(const HeadlessCompositor& sway,
                                                   const Rect& content, int tracedWidth = 1280,
                                                   int tracedHeight = 720) {
        using namespace std::chrono_literals;
        const std::string shot = sway.RuntimeDir() + "/screen.ppm";
        std::vector<std::string> problems{"no screenshot taken"};
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = -1;
            const std::string output = sway.Run("grim -t ppm '" + shot + "' 2>&1", &status);
            const std::optional<Image> image = ReadPpm(shot);
            if (status != 0 || !image) {
                problems = {"grim failed: " + output};
            } else {
                problems = TriangleProblems(*image, content.x, content.y, content.width,
                                            content.height, tracedWidth, tracedHeight);
                if (problems.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return problems;
    }
} // namespace VelmoraTest
