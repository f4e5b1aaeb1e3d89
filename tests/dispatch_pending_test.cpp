// Device::DispatchPending on the scripted compositor, for a program busy between two frames:
// it returns at once when nothing has arrived, handles a close and serves a ready descriptor
// watch, and draws nothing: a frame callback that arrives only marks its frame due, for the
// event loop's next round.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

TEST(DispatchPending, HandlesWhatArrivedWithoutWaitingOrDrawing) {
    if (Device::display != nullptr) {
        GTEST_SKIP() << "needs a process of its own (run it through ctest)";
    }
    ScriptedCompositor compositor;
    ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
    for (const std::string& problem : VelmoraTest::InitializationProblems()) {
        ADD_FAILURE() << problem;
    }
    auto window = std::make_unique<Window>(32, 32);
    ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    EXPECT_EQ(Device::DispatchPending(), 0) << "nothing has arrived";

    // The frame request is committed and answered at once; the window has no pipeline, so a
    // frame drawn here would fail.
    window->StartUpdate();
    wl_surface_commit(window->surface);
    ASSERT_NE(wl_display_flush(Device::display), -1);
    ASSERT_TRUE(compositor.WaitFor(
        [](const auto& log) {
            for (const VelmoraTest::Message& message : log) {
                if (!message.request && message.interface == "wl_callback" &&
                    message.name == "done") {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60)));
    int closes = 0;
    EventListener<void> closed(&window->onClose, [&] { closes++; }, 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    int served = 0;
    DescriptorWatch watch(pipe[0], [&] {
        char byte;
        served += static_cast<int>(read(pipe[0], &byte, 1));
    });
    ASSERT_EQ(write(pipe[1], "x", 1), 1);
    // Close returns once the event is on the client's socket.
    compositor.Close();
    EXPECT_GT(Device::DispatchPending(), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->open);
    EXPECT_EQ(served, 1);
    EXPECT_TRUE(window->frameDue) << "the frame waits for the event loop";
    EXPECT_FALSE(Window::deferFrames) << "frames drawn at once again outside it";

    window->StopUpdate();
    window.reset();
    close(pipe[0]);
    close(pipe[1]);
    for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
        ADD_FAILURE() << "Vulkan validation " << message;
    }
}
