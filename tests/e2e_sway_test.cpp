// The built HelloVulkan on headless sway, run as a user runs it: the toplevel with its title
// and server-side title bar, the traced triangle on the screen, keyboard and pointer input
// from virtual devices, and the two ways it ends: closed by the compositor (status 0) and
// cut off from it (a message and a non-zero status).
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include "support/e2e_image.h"
#include "support/e2e_json.h"
#include "support/e2e_support.h"
#include "support/HeadlessSway.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Json;
using VelmoraTest::SampleProcess;

namespace {
    std::vector<std::string> ValidationProblems(const SampleProcess& sample) {
        return VelmoraTest::ValidationProblems(sample.Stdout(), &VelmoraTest::IsLayerSettingNotice);
    }

    // The sample's toplevel in sway's tree, or nullopt.
    std::optional<Json> FindView(const HeadlessCompositor& sway, std::string* tree = nullptr) {
        int status = -1;
        const std::string reply = sway.Run("swaymsg -r -t get_tree", &status);
        if (tree) {
            *tree = reply;
        }
        const std::optional<Json> root = VelmoraTest::ParseJson(reply);
        if (status != 0 || !root) {
            return std::nullopt;
        }
        const Json* view = VelmoraTest::FindNode(*root, [](const Json& node) {
            return node.String("type") == "con" && node.String("name") == "HelloVulkan";
        });
        return view ? std::optional<Json>(*view) : std::nullopt;
    }

    // Waits until sway shows the sample's toplevel with its decoration settled (the border
    // becomes "normal" once the window has acknowledged the server-side mode); returns the
    // last view seen. Gives up when the sample ends or after a limit meant only to end a hang.
    std::optional<Json> WaitForView(const HeadlessCompositor& sway, SampleProcess& sample,
                                    std::string& tree) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::optional<Json> view;
        while (sample.Running() && std::chrono::steady_clock::now() < deadline) {
            view = FindView(sway, &tree);
            if (view && view->String("border") == "normal") {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return view;
    }

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    Rect RectOf(const Json& node, const char* key) {
        const Json* rect = node.Get(key);
        if (!rect) {
            return {};
        }
        return {static_cast<int>(rect->Number("x")), static_cast<int>(rect->Number("y")),
                static_cast<int>(rect->Number("width")), static_cast<int>(rect->Number("height"))};
    }

    // The window's content on the output: window_rect lies inside the container's rect.
    Rect ContentOf(const Json& view) {
        const Rect outer = RectOf(view, "rect");
        const Rect inner = RectOf(view, "window_rect");
        return {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
    }

    // What a screenshot of the window's content shows, compared with the scene. Sway draws
    // the frame once it has it; the comparison is repeated until it matches or a limit passes.
    std::vector<std::string> ScreenProblems(const HeadlessCompositor& sway, const Rect& content) {
        const std::string shot = sway.RuntimeDir() + "/screen.ppm";
        std::vector<std::string> problems{"no screenshot taken"};
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = -1;
            const std::string output = sway.Run("grim -t ppm '" + shot + "' 2>&1", &status);
            const std::optional<VelmoraTest::Image> image = VelmoraTest::ReadPpm(shot);
            if (status != 0 || !image) {
                problems = {"grim failed: " + output};
            } else {
                problems = VelmoraTest::TriangleProblems(*image, content.x, content.y,
                                                         content.width, content.height);
                if (problems.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return problems;
    }

    std::string Describe(const std::optional<int>& status) {
        return status ? VelmoraTest::DescribeStatus(*status) : "still running";
    }
} // namespace

TEST(SampleOnSway, ShowsTheTitledTriangleTakesInputAndEndsWithStatusZeroWhenClosed) {
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway);
    SampleProcess sample;

    std::string tree;
    const std::optional<Json> view = WaitForView(sway, sample, tree);
    ASSERT_TRUE(view.has_value()) << "the sample " << (sample.Running() ? "runs" : "ended")
                                  << " without a window\n"
                                  << tree << "\nstderr:\n"
                                  << sample.Stderr();
    EXPECT_EQ(view->String("name"), "HelloVulkan");
    EXPECT_EQ(view->String("border"), "normal");

    const Rect content = ContentOf(*view);
    EXPECT_EQ(VelmoraTest::Lines(ScreenProblems(sway, content)), "")
        << "content at " << content.x << "," << content.y << " " << content.width << "x"
        << content.height;

    // Keys with and without a key of their own, shifted ones and characters that are on no
    // key of the current layout (wtype then sends a keymap of its own), and pointer motion,
    // buttons and scrolling in and out of the window.
    const std::vector<std::string> inputs = {
        "wlrctl pointer move 640 400",
        "wtype a",
        "wtype -k Print",
        "wtype A",
        "wtype ж",
        "wtype é",
        "wtype -M ctrl x -m ctrl",
        "wtype -k F24",
        "wlrctl pointer click left",
        "wlrctl pointer click right",
        "wlrctl pointer click middle",
        "wlrctl pointer scroll 5 -2",
        "wlrctl pointer move 20 10",
        "wlrctl pointer move -900 -600",
    };
    for (const std::string& input : inputs) {
        int status = -1;
        const std::string output = sway.Run(input + " 2>&1", &status);
        EXPECT_EQ(status, 0) << input << ": " << output;
        EXPECT_TRUE(sample.Running()) << "after " << input << "\nstderr:\n" << sample.Stderr();
    }
    // The window is still there once sway has passed the input on.
    EXPECT_TRUE(FindView(sway).has_value());
    EXPECT_TRUE(sample.Running()) << sample.Stderr();

    int status = -1;
    sway.Run("swaymsg '[title=\"HelloVulkan\"] kill'", &status);
    EXPECT_EQ(status, 0);
    const std::optional<int> ended = sample.WaitForExit(60s);
    ASSERT_TRUE(ended.has_value()) << "the sample did not end after the close";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << Describe(ended) << "\nstderr:\n"
                                                               << sample.Stderr();
    EXPECT_EQ(VelmoraTest::Lines(ValidationProblems(sample)), "");
    EXPECT_EQ(sample.Stderr().find("HelloVulkan:"), std::string::npos) << sample.Stderr();
}

TEST(SampleOnSway, SaysSoAndFailsWhenTheCompositorGoesAway) {
    auto sway = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Sway);
    SampleProcess sample;
    std::string tree;
    ASSERT_TRUE(WaitForView(*sway, sample, tree).has_value()) << tree << sample.Stderr();

    sway.reset(); // sway stops: the sample's connection ends
    const std::optional<int> ended = sample.WaitForExit(60s);
    ASSERT_TRUE(ended.has_value()) << "the sample outlived its compositor";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << Describe(ended);
    EXPECT_NE(
        sample.Stderr().find("HelloVulkan: the connection to the Wayland compositor was lost\n"),
        std::string::npos)
        << sample.Stderr();
    EXPECT_EQ(VelmoraTest::Lines(ValidationProblems(sample)), "");
}
