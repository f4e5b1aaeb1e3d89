// The built HelloVulkan against the scripted compositor, which sees every request and holds
// the exact pixels of each committed buffer: the frame shows the scene with any set of
// optional globals, input after it draws no further frame, a close ends the program with
// status 0, and a compositor that goes away or reports a protocol error ends it with a message
// and a non-zero status.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <sys/wait.h>
#include "support/e2e_image.h"
#include "support/e2e_support.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::AnnouncedGlobal;
using VelmoraTest::GlobalKind;
using VelmoraTest::Message;
using VelmoraTest::SampleProcess;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::vector<std::string> ValidationProblems(const SampleProcess& sample) {
        return VelmoraTest::ValidationProblems(sample.Stdout(), &VelmoraTest::IsLayerSettingNotice);
    }

    bool AttachesABuffer(const Message& message) {
        return message.request && message.interface == "wl_surface" && message.name == "attach" &&
               !message.args.empty() && message.args[0].value != 0;
    }

    // Frames presented so far: commits of a surface that follow an attach of a buffer to it.
    std::size_t PresentedFrames(const std::vector<Message>& log) {
        std::size_t frames = 0;
        std::vector<std::uint32_t> attached;
        for (const Message& message : log) {
            if (AttachesABuffer(message)) {
                attached.push_back(message.object);
            } else if (message.request && message.interface == "wl_surface" &&
                       message.name == "commit" && std::erase(attached, message.object) > 0) {
                frames++;
            }
        }
        return frames;
    }

    // Waits for the sample's first frame and returns its pixels. The child runs in a process of
    // its own, so the test waits on the compositor's records; the limits only end a hang.
    std::optional<VelmoraTest::Image> WaitForFirstFrame(const ScriptedCompositor& compositor,
                                                        SampleProcess& sample) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (sample.Running() && std::chrono::steady_clock::now() < deadline) {
            if (compositor.WaitFor([](const auto& log) { return PresentedFrames(log) > 0; },
                                   200ms)) {
                break;
            }
        }
        // The commit is recorded as it is read; its copy of the pixels follows at once.
        const auto copied = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < copied) {
            if (PresentedFrames(compositor.Log()) > 0) {
                if (const std::optional<VelmoraTest::ShmContent> content =
                        compositor.CommittedContent(0)) {
                    return VelmoraTest::FromShm(content->width, content->height, content->stride,
                                                content->format, content->bytes);
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string Describe(const std::optional<int>& status) {
        return status ? VelmoraTest::DescribeStatus(*status) : "still running";
    }

    struct GlobalsCase {
        const char* name;
        std::vector<AnnouncedGlobal> globals;
    };

    std::vector<GlobalsCase> GlobalsCases() {
        return {
            {"AllSevenGlobals", VelmoraTest::AllGlobals()},
            {"NoDecorationFractionalScaleOrSeatAsWeston",
             {{GlobalKind::Compositor},
              {GlobalKind::Shm},
              {GlobalKind::XdgWmBase},
              {GlobalKind::Viewporter}}},
            {"TheRequiredThreeOnly", VelmoraTest::RequiredGlobals()},
        };
    }
} // namespace

class SampleOnScriptedCompositor : public testing::TestWithParam<GlobalsCase> {};

TEST_P(SampleOnScriptedCompositor, PresentsTheSceneAndEndsWithStatusZeroWhenClosed) {
    VelmoraTest::CompositorOptions options;
    options.globals = GetParam().globals;
    ScriptedCompositor compositor(options);
    SampleProcess sample;

    const std::optional<VelmoraTest::Image> frame = WaitForFirstFrame(compositor, sample);
    ASSERT_TRUE(frame.has_value()) << Describe(sample.WaitForExit(0ms)) << "\n" << sample.Stderr();
    EXPECT_EQ(frame->width, 1280);
    EXPECT_EQ(frame->height, 720);
    EXPECT_EQ(VelmoraTest::Lines(
                  VelmoraTest::TriangleProblems(*frame, 0, 0, frame->width, frame->height)),
              "");
    const std::vector<Message> titles = compositor.Requests("xdg_toplevel", "set_title");
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0].String(0), "HelloVulkan");

    compositor.Close();
    const std::optional<int> ended = sample.WaitForExit(60s);
    ASSERT_TRUE(ended.has_value()) << "the sample did not end after the close";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << Describe(ended) << "\n"
                                                               << sample.Stderr();
    EXPECT_EQ(PresentedFrames(compositor.Log()), 1u);
    EXPECT_EQ(VelmoraTest::Lines(ValidationProblems(sample)), "");
}

INSTANTIATE_TEST_SUITE_P(Globals, SampleOnScriptedCompositor, testing::ValuesIn(GlobalsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleOnScriptedCompositorInput, InputAfterTheFirstFrameDrawsNoFurtherFrame) {
    ScriptedCompositor compositor;
    SampleProcess sample;
    ASSERT_TRUE(WaitForFirstFrame(compositor, sample).has_value()) << sample.Stderr();
    const std::uint32_t surface = compositor.LatestToplevelSurface();

    // Keys of two layouts, shifted and unshifted, keys without a key value of their own
    // (Print), a key code beyond any layout, and pointer motion, buttons and scrolling.
    compositor.SendKeymapLayout("us");
    compositor.PointerEnter(surface, 100, 100);
    compositor.KeyboardEnter(surface);
    for (std::uint32_t key : {30u, 99u, 183u, 700u}) { // a, Print (SysRq), F13, unknown
        compositor.Key(key, 1);
        compositor.Key(key, 0);
    }
    compositor.Modifiers(1, 0, 0, 0); // shift held
    compositor.Key(30, 1);
    compositor.Key(30, 0);
    compositor.Modifiers(0, 0, 0, 0);
    compositor.SendKeymapLayout("ru");
    compositor.Key(39, 1); // ж
    compositor.Key(39, 0);
    compositor.PointerMotion(640, 360);
    for (std::uint32_t button : {272u, 273u, 274u}) {
        compositor.PointerButton(button, 1);
        compositor.PointerButton(button, 0);
    }
    compositor.PointerAxis(0, 10.0);
    compositor.KeyboardLeave(surface);
    compositor.PointerLeave(surface);
    compositor.Configure(surface, 800, 600, {4}); // activated, another size
    // The answer to a ping shows that everything sent before it has been handled.
    compositor.Ping(4711);
    ASSERT_TRUE(compositor.WaitFor(
        [](const std::vector<Message>& log) {
            for (const Message& message : log) {
                if (message.request && message.interface == "xdg_wm_base" &&
                    message.name == "pong" && message.Uint(0) == 4711) {
                    return true;
                }
            }
            return false;
        },
        60s))
        << Describe(sample.WaitForExit(0ms)) << "\n"
        << sample.Stderr();
    EXPECT_TRUE(sample.Running());
    EXPECT_EQ(PresentedFrames(compositor.Log()), 1u);

    compositor.Close();
    const std::optional<int> ended = sample.WaitForExit(60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << Describe(ended);
    EXPECT_EQ(VelmoraTest::Lines(ValidationProblems(sample)), "");
}

namespace {
    struct EndingCase {
        const char* name;
        std::function<void(ScriptedCompositor&)> end;
    };

    // The programs, each of which says so and fails when its compositor goes away: HelloVulkan
    // after its one frame, SceneViewer while it draws frame after frame.
    std::vector<std::string> Programs() {
        std::vector<std::string> programs{"HelloVulkan"};
#ifdef VELMORA_SCENE_VIEWER
        programs.push_back("SceneViewer");
#endif
        return programs;
    }
} // namespace

class SampleLosingTheCompositor
    : public testing::TestWithParam<std::tuple<std::string, EndingCase>> {};

TEST_P(SampleLosingTheCompositor, SaysSoAndExitsWithAFailureStatus) {
    const auto& [program, ending] = GetParam();
    ScriptedCompositor compositor;
    VelmoraTest::SampleOptions options;
    options.program = program;
    SampleProcess sample(options);
    ASSERT_TRUE(WaitForFirstFrame(compositor, sample).has_value()) << sample.Stderr();

    ending.end(compositor);
    const std::optional<int> ended = sample.WaitForExit(60s);
    ASSERT_TRUE(ended.has_value()) << program << " outlived its connection";
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) != 0) << Describe(ended);
    EXPECT_NE(
        sample.Stderr().find(program + ": the connection to the Wayland compositor was lost\n"),
        std::string::npos)
        << sample.Stderr();
    EXPECT_EQ(VelmoraTest::Lines(ValidationProblems(sample)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SampleLosingTheCompositor,
    testing::Combine(testing::ValuesIn(Programs()),
                     testing::Values(EndingCase{"Disconnected",
                                                [](ScriptedCompositor& c) { c.Disconnect(); }},
                                     EndingCase{"ProtocolError",
                                                [](ScriptedCompositor& c) {
                                                    c.PostError(c.LatestToplevelSurface(), 0,
                                                                "scripted protocol error");
                                                }})),
    [](const auto& info) { return std::get<0>(info.param) + std::get<1>(info.param).name; });
