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
#include "support/sway_view.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::ContentOf;
using VelmoraTest::FindView;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Json;
using VelmoraTest::SampleProcess;
using VelmoraTest::ScreenProblems;

namespace {
    std::vector<std::string> ValidationProblems(const SampleProcess& sample) {
        return VelmoraTest::ValidationProblems(sample.Stdout(), &VelmoraTest::IsLayerSettingNotice);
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

    const VelmoraTest::Rect content = ContentOf(*view);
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
