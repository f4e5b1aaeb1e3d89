// Windows on real compositors without a display: headless sway (all optional managers, a
// server-side title bar, swaymsg) and headless weston (no decoration or fractional-scale
// manager, no seat), presenting through lavapipe with the validation layer on.
#include <gtest/gtest.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/HeadlessSway.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_support.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::HeadlessCompositor;

namespace {
    // The members of one JSON object of swaymsg's tree, at its own level only.
    struct JsonObject {
        std::string text; // the object, braces included
    };

    // Index just past the JSON string starting at text[at] (a quote).
    std::size_t SkipString(const std::string& text, std::size_t at) {
        for (std::size_t i = at + 1; i < text.size(); i++) {
            if (text[i] == '\\') {
                i++;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }

    // The innermost object that has the member "key": "value" at its own level.
    std::optional<JsonObject> FindObjectWith(const std::string& json, const std::string& key,
                                             const std::string& value) {
        std::vector<std::size_t> openObjects;
        const std::string member = "\"" + key + "\"";
        for (std::size_t i = 0; i < json.size();) {
            const char c = json[i];
            if (c == '"') {
                const std::size_t end = SkipString(json, i);
                if (json.compare(i, end - i, member) == 0 && !openObjects.empty()) {
                    std::size_t colon = json.find(':', end);
                    std::size_t start = json.find('"', colon);
                    if (start != std::string::npos &&
                        json.compare(start + 1, value.size() + 1, value + "\"") == 0) {
                        // Found: extend to the object's closing brace.
                        const std::size_t begin = openObjects.back();
                        int depth = 0;
                        for (std::size_t j = begin; j < json.size();) {
                            if (json[j] == '"') {
                                j = SkipString(json, j);
                                continue;
                            }
                            depth += json[j] == '{' ? 1 : json[j] == '}' ? -1 : 0;
                            if (depth == 0) {
                                return JsonObject{json.substr(begin, j - begin + 1)};
                            }
                            j++;
                        }
                    }
                }
                i = end;
                continue;
            }
            if (c == '{') {
                openObjects.push_back(i);
            } else if (c == '}' && !openObjects.empty()) {
                openObjects.pop_back();
            }
            i++;
        }
        return std::nullopt;
    }

    // The text of a member of the object at its own level ("normal" for "border").
    std::string Member(const JsonObject& object, const std::string& key) {
        const std::string member = "\"" + key + "\"";
        int depth = 0;
        for (std::size_t i = 0; i < object.text.size();) {
            const char c = object.text[i];
            if (c == '"') {
                const std::size_t end = SkipString(object.text, i);
                if (depth == 1 && object.text.compare(i, end - i, member) == 0) {
                    std::size_t start = object.text.find_first_not_of(" :\n\t", end);
                    std::size_t stop = object.text[start] == '"'
                                           ? SkipString(object.text, start)
                                           : object.text.find_first_of(",}\n", start);
                    std::string raw = object.text.substr(start, stop - start);
                    if (!raw.empty() && raw.front() == '"') {
                        raw = raw.substr(1, raw.size() - 2);
                    }
                    return raw;
                }
                i = end;
                continue;
            }
            depth += c == '{' || c == '[' ? 1 : c == '}' || c == ']' ? -1 : 0;
            i++;
        }
        return {};
    }

    // True when the connection has something to read within the time.
    bool Readable(int timeoutMs) {
        wl_display_flush(Device::display);
        pollfd descriptor{wl_display_get_fd(Device::display), POLLIN, 0};
        return poll(&descriptor, 1, timeoutMs) == 1;
    }
} // namespace

class WindowHeadless : public testing::Test {
protected:
    std::unique_ptr<HeadlessCompositor> compositor;

    void SetUp() override {
        if (Device::display != nullptr) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
    }

    void Start(HeadlessCompositor::Kind kind) {
        compositor = std::make_unique<HeadlessCompositor>(kind);
        VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
    }

    void TearDown() override {
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
        if (HasFailure() && compositor) {
            std::printf("compositor output:\n%s\n", compositor->Log().c_str());
        }
    }
};

TEST_F(WindowHeadless, SwayShowsTheTitledWindowWithAServerSideTitleBarAndClosesIt) {
    Start(HeadlessCompositor::Kind::Sway);
    ASSERT_NE(Device::manager, nullptr);
    ASSERT_NE(Device::wpViewporter, nullptr);
    ASSERT_NE(Device::fractionalScaleManager, nullptr);

    Window window(1280, 720, "HelloVulkan");
    EXPECT_NE(window.decoration, nullptr);
    EXPECT_NE(window.wpViewport, nullptr);
    window.StartInit();
    window.FinishInit();
    // A toplevel shows once a buffer is committed.
    VelmoraTest::PresentOnce(window);

    // Sway settles the decoration once the window acknowledged its answer to set_mode: serve
    // the compositor until the view has its final border, with a limit meant only to end a
    // hang.
    int status = -1;
    std::string tree;
    std::optional<JsonObject> view;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        tree = compositor->Run("swaymsg -r -t get_tree", &status);
        ASSERT_EQ(status, 0) << tree;
        view = FindObjectWith(tree, "name", "HelloVulkan");
        if (view && Member(*view, "border") == "normal") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(view.has_value()) << tree;
    EXPECT_EQ(Member(*view, "type"), "con");
    EXPECT_EQ(Member(*view, "border"), "normal") << view->text;
    EXPECT_EQ(Member(*view, "focused"), "true") << view->text;

    compositor->Run("swaymsg kill", &status);
    ASSERT_EQ(status, 0);
    int beforeUpdates = 0;
    EventListener<void> listener(&window.onBeforeUpdate, [&] { beforeUpdates++; }, 0);
    // The close is on its way; without it StartSync would block for good.
    ASSERT_TRUE(Readable(120000));
    window.StartSync();
    EXPECT_FALSE(window.open);
    EXPECT_GE(beforeUpdates, 1);
}

TEST_F(WindowHeadless, SwayAcceptsWindowsCreatedAndDestroyedRepeatedly) {
    Start(HeadlessCompositor::Kind::Sway);
    for (int round = 0; round < 3; round++) {
        {
            Window window(1280, 720, "HelloVulkan");
            window.StartInit();
            window.FinishInit();
            VelmoraTest::PresentOnce(window);
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        }
        // A wrong destruction order would be a protocol error that ends the connection.
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        EXPECT_EQ(wl_display_get_error(Device::display), 0);
        EXPECT_TRUE(Device::windows.empty());
    }
    int status = -1;
    const std::string tree = compositor->Run("swaymsg -r -t get_tree", &status);
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(FindObjectWith(tree, "name", "HelloVulkan").has_value()) << tree;
}

TEST_F(WindowHeadless, WestonOpensTheWindowWithoutDecorationAndFractionalScale) {
    Start(HeadlessCompositor::Kind::Weston);
    EXPECT_EQ(Device::manager, nullptr);
    EXPECT_EQ(Device::fractionalScaleManager, nullptr);

    Window window(1280, 720, "HelloVulkan");
    EXPECT_TRUE(window.configured);
    EXPECT_EQ(window.decoration, nullptr);
    EXPECT_EQ(window.fractionalScale, nullptr);
    EXPECT_EQ(Window::wp_scale, nullptr);
    EXPECT_EQ(window.scale, 1.0f);
    EXPECT_EQ(window.wpViewport != nullptr, Device::wpViewporter != nullptr);
    EXPECT_NE(window.swapChain, VK_NULL_HANDLE);
    window.StartInit();
    window.FinishInit();
    VelmoraTest::PresentOnce(window);
    ASSERT_GE(wl_display_roundtrip(Device::display), 0);
    EXPECT_EQ(wl_display_get_error(Device::display), 0);
}
