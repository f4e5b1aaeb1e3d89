// The built SceneViewer on headless weston, which draws no decorations: weston's own
// screenshot shows the title bar the viewer draws through libdecor right above its scene,
// and the scene at its full 1280 x 720.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "support/e2e_image.h"
#include "support/e2e_support.h"
#include "support/HeadlessSway.h"

import Velmora.Graphics;

using namespace std::chrono_literals;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Image;
using VelmoraTest::Rgb;
using VelmoraTest::SampleProcess;

namespace {
    constexpr int sceneWidth = 1280;
    constexpr int sceneHeight = 720;

    // The built-in scene's sky and ground, and the plugin's title bar: a grey without colour.
    bool Sky(Rgb c) {
        return c.b > 180 && c.b > c.r + 40;
    }
    bool Ground(Rgb c) {
        return c.g > c.r + 20 && c.g > c.b + 20;
    }
    bool TitleGrey(Rgb c) {
        const int high = std::max({c.r, c.g, c.b});
        const int low = std::min({c.r, c.g, c.b});
        return high < 100 && high - low <= 8;
    }

    // What the screenshot shows wrong: empty when a title bar with text lies right above a
    // scene of 1280 x 720. The scene is found by its sky in the middle column; its left
    // column runs through sky and ground only.
    std::vector<std::string> DecoratedSceneProblems(const Image& image) {
        const int middle = image.width / 2;
        int top = 0;
        while (top < image.height && !Sky(image.At(middle, top))) {
            top++;
        }
        if (top >= image.height - 5) {
            return {"no sky in the middle column"};
        }
        int left = 0;
        while (left < image.width && !Sky(image.At(left, top + 5))) {
            left++;
        }
        int right = left;
        while (right < image.width && Sky(image.At(right, top + 5))) {
            right++;
        }
        std::vector<std::string> problems;
        if (right - left != sceneWidth) {
            problems.push_back("the scene is " + std::to_string(right - left) +
                               " pixels wide, not 1280");
        }
        const int column = left + 5;
        int bottom = top;
        while (bottom < image.height &&
               (Sky(image.At(column, bottom)) || Ground(image.At(column, bottom)))) {
            bottom++;
        }
        if (bottom - top != sceneHeight) {
            problems.push_back("the scene is " + std::to_string(bottom - top) +
                               " pixels high, not 720");
        }
        int titleTop = top;
        while (titleTop > 0 && TitleGrey(image.At(column, titleTop - 1))) {
            titleTop--;
        }
        if (top - titleTop < 16) {
            problems.push_back("no title bar above the scene (" + std::to_string(top - titleTop) +
                               " grey rows)");
            return problems;
        }
        // The title is drawn in lighter letters on the grey (light grey while the window is
        // inactive, as it stays without a seat).
        int letters = 0;
        for (int y = titleTop; y < top; y++) {
            for (int x = left; x < left + sceneWidth * 3 / 4; x++) {
                const Rgb c = image.At(x, y);
                letters += std::min({c.r, c.g, c.b}) > 100 ? 1 : 0;
            }
        }
        if (letters < 50) {
            problems.push_back("no title in the title bar (" + std::to_string(letters) +
                               " light pixels)");
        }
        return problems;
    }

    // weston-screenshooter's picture, read by the framework's own image decoder.
    std::optional<Image> Screenshot(const HeadlessCompositor& weston,
                                    const std::filesystem::path& directory, std::string& failure) {
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            std::filesystem::remove(entry.path());
        }
        int status = 0;
        const std::string output =
            weston.Run("cd '" + directory.string() + "' && weston-screenshooter 2>&1", &status);
        std::optional<std::filesystem::path> png;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.path().extension() == ".png") {
                png = entry.path();
            }
        }
        if (status != 0 || !png) {
            failure = "weston-screenshooter failed: " + output;
            return std::nullopt;
        }
        std::ifstream file(*png, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), {});
        Velmora::ImageData decoded;
        try {
            decoded = Velmora::DecodeImage(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                           png->string());
        } catch (const std::runtime_error& error) {
            failure = std::string("the screenshot could not be read: ") + error.what();
            return std::nullopt;
        }
        Image image{static_cast<int>(decoded.width), static_cast<int>(decoded.height), {}};
        image.rgb.reserve(static_cast<std::size_t>(decoded.width) * decoded.height * 3);
        for (std::size_t at = 0; at + 3 < decoded.pixels.size(); at += 4) {
            for (std::size_t channel = 0; channel < 3; channel++) {
                image.rgb.push_back(std::to_integer<std::uint8_t>(decoded.pixels[at + channel]));
            }
        }
        return image;
    }
} // namespace

TEST(ViewerOnWeston, DrawsItsTitleBarAboveTheSceneWhichKeepsItsSize) {
    HeadlessCompositor weston(HeadlessCompositor::Kind::WestonScreenshots);
    SampleProcess viewer({.program = "SceneViewer", .environment = {{"WAYLAND_DEBUG", "client"}}});
    const VelmoraTest::TempDirectory shots;

    // Screenshots until one shows the decorated scene, or a limit meant only to end a
    // hopeless wait: the first frames on lavapipe take a while.
    std::vector<std::string> problems{"no screenshot taken"};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (viewer.Running() && !problems.empty() && std::chrono::steady_clock::now() < deadline) {
        std::string failure;
        const std::optional<Image> image = Screenshot(weston, shots.path, failure);
        ASSERT_TRUE(failure.empty()) << failure << "\nweston:\n" << weston.Log();
        ASSERT_TRUE(image) << "no screenshot";
        problems = DecoratedSceneProblems(*image);
        if (!problems.empty()) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_EQ(VelmoraTest::Lines(problems), "") << viewer.Stderr();
    // The title bar is the viewer's, with its title.
    const std::string log = viewer.Stderr();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(xdg_toplevel[#@]\d+\.set_title\("built-in scene - SceneViewer)")));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(wl_subcompositor[#@]\d+\.get_subsurface\()")));
    EXPECT_TRUE(viewer.Running()) << log;
}
