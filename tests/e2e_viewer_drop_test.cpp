// SceneViewer on the scripted compositor, with files dragged onto its window from another
// client: a URI list of other schemes or hosts, a model that cannot be loaded (named with a
// percent escape), then a good model. The first two leave the model shown and say why in one
// line on standard error and in the title; the last is shown, named in the title, and frames
// go on. Each step waits for the viewer's requests, never for a time.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>
#include "support/ScriptedCompositor.h"
#include "support/e2e_image.h"
#include "support/e2e_support.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::CompositorOptions;
using VelmoraTest::GlobalKind;
using VelmoraTest::Message;
using VelmoraTest::NextSequence;
using VelmoraTest::ScriptedCompositor;
using VelmoraTest::SurfaceCommits;

namespace {
    constexpr auto patience = std::chrono::milliseconds(120s);

    void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    const char* const triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

    bool TitleSet(const std::vector<Message>& log, const std::string& part, std::size_t after = 0) {
        for (const Message& message : log) {
            if (message.sequence >= after && message.request &&
                message.interface == "xdg_toplevel" && message.name == "set_title" &&
                message.String(0).find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
} // namespace

TEST(ViewerDrop, ShowsADroppedModelAndKeepsTheModelForADropItCannotOpen) {
    CompositorOptions options;
    options.globals.push_back({GlobalKind::DataDeviceManager});
    ScriptedCompositor compositor(options);
    VelmoraTest::TempDirectory scratch;
    Write(scratch.path / "first.obj", triangle);
    Write(scratch.path / "broken model.obj", "v 0 0 0\n");
    Write(scratch.path / "second.obj", triangle);

    VelmoraTest::SampleOptions sample;
    sample.program = "SceneViewer";
    sample.arguments = {(scratch.path / "first.obj").string()};
    VelmoraTest::SampleProcess viewer(sample);
    ASSERT_TRUE(compositor.WaitFor(
        [](const std::vector<Message>& log) {
            return TitleSet(log, "first.obj - SceneViewer") && SurfaceCommits(log, 0) >= 3;
        },
        patience))
        << viewer.Stderr();
    ASSERT_TRUE(
        compositor.WaitForRequest("wl_data_device_manager", "get_data_device", 1, patience));
    // The viewer takes the size it is configured to and draws on for as long as it runs, each
    // frame traced on the CPU: a small window is room enough to see the models change.
    compositor.Configure(0, 320, 180);

    // Nothing here names a local file.
    std::size_t from = NextSequence(compositor);
    compositor.DropOffer({"text/uri-list"}, "http://example.org/a.obj\r\nfile://far/b.obj\r\n");
    EXPECT_TRUE(compositor.WaitFor(
        [&](const auto& log) { return TitleSet(log, "cannot open the dropped item", from); },
        patience))
        << viewer.Stderr();

    // A file that cannot be loaded: named in the title and on standard error.
    from = NextSequence(compositor);
    compositor.DropOffer({"text/uri-list"},
                         "file://" + (scratch.path / "broken%20model.obj").string() + "\r\n");
    EXPECT_TRUE(compositor.WaitFor(
        [&](const auto& log) {
            return TitleSet(log, "first.obj - SceneViewer - ", from) &&
                   TitleSet(log, "broken model.obj", from);
        },
        patience))
        << viewer.Stderr();
    const std::vector<std::string> said = Lines(viewer.Stderr());
    ASSERT_EQ(said.size(), 2u) << viewer.Stderr();
    EXPECT_EQ(said[0].rfind("SceneViewer: cannot open the dropped item: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("http://example.org/a.obj"), std::string::npos) << said[0];
    EXPECT_EQ(said[1].rfind("SceneViewer: ", 0), 0u) << said[1];
    EXPECT_NE(said[1].find("broken model.obj"), std::string::npos) << said[1];

    // A good model takes the window, and frames of it follow.
    from = NextSequence(compositor);
    compositor.DropOffer({"text/plain", "text/uri-list"},
                         "# dragged\r\nfile://localhost" + (scratch.path / "second.obj").string() +
                             "\r\n");
    EXPECT_TRUE(compositor.WaitFor(
        [&](const auto& log) {
            return TitleSet(log, "second.obj - SceneViewer", from) &&
                   SurfaceCommits(log, from) >= 3;
        },
        patience))
        << viewer.Stderr();
    EXPECT_EQ(compositor.Requests("wl_data_offer", "finish").size(), 3u);

    compositor.Close();
    const std::optional<int> ended = viewer.WaitForExit(60s);
    EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << viewer.Stderr();
    EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                  viewer.Stdout(), &VelmoraTest::IsLayerSettingNotice)),
              "");
    EXPECT_EQ(Lines(viewer.Stderr()), said) << "nothing more on standard error";
}
