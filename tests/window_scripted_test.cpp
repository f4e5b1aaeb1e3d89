// Window against the project's scripted Wayland compositor, with lavapipe presenting through
// wl_shm and the validation layer on: the exact requests of construction and destruction, the
// shell callbacks, the event loop, frame callbacks and the one-off recordings.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <poll.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/transition_spy.h"
#include "support/window_support.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::BarrierSpy;
using VelmoraTest::CompositorOptions;
using VelmoraTest::Message;
using VelmoraTest::ProxyId;
using VelmoraTest::ScriptedCompositor;

namespace {
    // The interfaces whose requests a window makes itself (the Vulkan driver's requests go to
    // wl_registry, wl_shm, wl_shm_pool and wl_buffer, and its surface requests come only with
    // a presentation).
    const std::set<std::string> windowInterfaces = {
        "wl_compositor",
        "xdg_wm_base",
        "xdg_surface",
        "xdg_toplevel",
        "wl_surface",
        "wp_fractional_scale_manager_v1",
        "wp_fractional_scale_v1",
        "zxdg_decoration_manager_v1",
        "zxdg_toplevel_decoration_v1",
        "wp_viewporter",
        "wp_viewport",
    };

    // Turns messages into "interface.name" strings in their given order, such as
    // "wl_surface.commit", so that a whole exchange can be compared in one assertion. Object ids
    // and arguments are dropped here; tests that need them index the message vector itself.
    std::vector<std::string> Names(const std::vector<Message>& messages) {
        std::vector<std::string> names;
        for (const Message& message : messages) {
            names.push_back(message.interface + "." + message.name);
        }
        return names;
    }

    // The number of the newest log entry, event or request, or 0 while the log is empty. Tests use
    // it as a mark and then look at entries with a greater number. Take it after a RoundTrip: a
    // request still on its way would be logged behind the mark and counted as new.
    std::uint64_t LastSequence(const ScriptedCompositor& compositor) {
        const std::vector<Message> log = compositor.Log();
        return log.empty() ? 0 : log.back().sequence;
    }

    // The window-side requests recorded after the given sequence number.
    std::vector<Message> WindowRequestsAfter(const ScriptedCompositor& compositor,
                                             std::uint64_t after) {
        std::vector<Message> requests;
        for (const Message& message : compositor.Requests()) {
            // Strictly greater, so the entry that supplied the mark is left out. An answer to a
            // ping is an xdg_wm_base request and would pass this filter too, so an exact
            // comparison must not span a ping.
            if (message.sequence > after && windowInterfaces.count(message.interface)) {
                requests.push_back(message);
            }
        }
        return requests;
    }

    // Not limited to windowInterfaces, so it also serves to count the driver's wl_buffer and
    // wl_shm_pool requests. It counts over the log of the whole connection unless a mark is given,
    // which mixes the requests of several windows.
    std::size_t CountRequests(const ScriptedCompositor& compositor, const std::string& interface,
                              const std::string& name, std::uint64_t after = 0) {
        std::size_t count = 0;
        for (const Message& message : compositor.Requests(interface, name)) {
            count += message.sequence > after ? 1 : 0;
        }
        return count;
    }

    // Compares addresses, so it tells whether this very object is registered, not an equal one.
    bool Contains(const std::vector<Window*>& windows, const Window* window) {
        return std::find(windows.begin(), windows.end(), window) != windows.end();
    }

    // Two roundtrips: the first delivers the compositor's events, the second carries the
    // requests their handlers made and returns once the compositor has recorded them.
    void RoundTrip() {
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body
        // carries on after the call.
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
    }

    // The order follows the xdg-shell rules. The first commit has no buffer and asks for the
    // initial configure, which must be acknowledged before a buffer may be attached; the second
    // commit applies the acknowledgement, and the third applies the viewport destination, which is
    // pending surface state. The first test addresses entries by position (3, 6 and 11 are the
    // commits, 5 the acknowledgement, 8 the decoration mode, 10 the destination), so a new entry
    // here shifts those indices as well.
    const std::vector<std::string> constructionRequests = {
        "wl_compositor.create_surface",
        "xdg_wm_base.get_xdg_surface",
        "xdg_surface.get_toplevel",
        "wl_surface.commit",
        "wp_fractional_scale_manager_v1.get_fractional_scale",
        "xdg_surface.ack_configure",
        "wl_surface.commit",
        "zxdg_decoration_manager_v1.get_toplevel_decoration",
        "zxdg_toplevel_decoration_v1.set_mode",
        "wp_viewporter.get_viewport",
        "wp_viewport.set_destination",
        "wl_surface.commit",
    };
} // namespace

// Each test starts its own compositor, and the process-wide Device connects to it once: run
// through ctest, every test has a process of its own.
class WindowScripted : public testing::Test {
protected:
    // Owned by the fixture, so it outlives the windows, which are locals of the test bodies and
    // still send their destroy requests when a body ends.
    std::unique_ptr<ScriptedCompositor> compositor;
    // The mark set at the end of Start: requests with a greater number come from what the test
    // body does, not from connecting the device.
    std::uint64_t afterInitialization = 0;

    // A display that is already set belongs to the compositor of an earlier test in the same
    // process, and the requests of this test would not reach a new one. Skipping in SetUp keeps
    // the body from running, while TearDown still runs.
    void SetUp() override {
        if (Device::display != nullptr) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
        BarrierSpy::Forward(true);
        BarrierSpy::Clear();
    }

    // Called from each body and not from SetUp, because the options decide what the compositor
    // offers while the device connects and have to be settled before that. The order inside
    // matters too: the compositor must be listening before Device::Initialize, and the mark is
    // taken last.
    void Start(CompositorOptions options = {}) {
        compositor = std::make_unique<ScriptedCompositor>(std::move(options));
        VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        // ADD_FAILURE does not stop the loop, so each problem found during initialization is
        // reported, not just the first.
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        // The seat's capabilities arrive in the dispatch after the initial roundtrip.
        RoundTrip();
        afterInitialization = LastSequence(*compositor);
    }

    // Runs after the body's locals are gone, so validation messages raised while a window is being
    // destroyed fail the test as well.
    void TearDown() override {
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
        BarrierSpy::Forward(false);
    }
};

TEST_F(WindowScripted, ConstructionSendsTheShellRequestsInOrder) {
    Start();
    Window window(1280, 720);
    RoundTrip();

    const std::vector<Message> requests = WindowRequestsAfter(*compositor, afterInitialization);
    EXPECT_EQ(Names(requests), constructionRequests);
    // The comparison above prints the differing lists and goes on; this assertion ends the test
    // before requests[11] could read past the end of a shorter vector.
    ASSERT_EQ(requests.size(), constructionRequests.size());

    const std::vector<Message> configures = compositor->Events("xdg_surface", "configure");
    ASSERT_EQ(configures.size(), 1u);
    // The acknowledgement has to carry the serial of the configure it answers. Exactly one
    // configure was logged, so there is no doubt which one that is.
    EXPECT_EQ(requests[5].Uint(0), configures[0].Uint(0)) << "ack_configure serial";
    EXPECT_EQ(requests[8].Uint(0), 2u) << "server-side decoration mode";
    EXPECT_EQ(requests[10].Int(0), 1280);
    EXPECT_EQ(requests[10].Int(1), 720);

    // Every request is on the window's own objects.
    const std::uint32_t surface = ProxyId(window.surface);
    // Positions 3, 6 and 11 are the three commits of constructionRequests.
    EXPECT_EQ(requests[3].object, surface);
    EXPECT_EQ(requests[6].object, surface);
    EXPECT_EQ(requests[11].object, surface);
    EXPECT_EQ(requests[5].object, ProxyId(window.xdgSurface));
    EXPECT_EQ(requests[8].object, ProxyId(window.decoration));
    EXPECT_EQ(requests[10].object, ProxyId(window.wpViewport));
    EXPECT_EQ(compositor->LatestToplevelSurface(), surface);

    EXPECT_TRUE(window.configured);
    EXPECT_TRUE(window.open);
    EXPECT_FALSE(window.updating);
    EXPECT_EQ(window.scale, 1.0f);
    EXPECT_EQ(window.width, 1280u);
    EXPECT_EQ(window.height, 720u);
    // wp_scale is shared by all windows and names the object of the one built last. The next check
    // rules out that both sides are equal merely because both are null.
    EXPECT_EQ(Window::wp_scale, window.fractionalScale);
    EXPECT_NE(window.fractionalScale, nullptr);
    EXPECT_TRUE(Contains(Device::windows, &window));
    EXPECT_EQ(window.currentBuffer, 0u);
    // The wait on the acquire semaphore holds back only the colour output stage, so earlier stages
    // of a frame may run before the image is available.
    EXPECT_EQ(window.submitPipelineStages,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
}

TEST_F(WindowScripted, FrameResourcesArePreparedForRendering) {
    Start();
    Window window(1280, 720);

    EXPECT_NE(window.vulkanSurface, VK_NULL_HANDLE);
    EXPECT_NE(window.swapChain, VK_NULL_HANDLE);
    EXPECT_TRUE(window.colorFormat == VK_FORMAT_B8G8R8A8_UNORM ||
                window.colorFormat == VK_FORMAT_R8G8B8A8_UNORM)
        << window.colorFormat;
    for (VkCommandBuffer buffer : window.drawCmdBuffers) {
        EXPECT_NE(buffer, VK_NULL_HANDLE);
    }
    EXPECT_NE(window.semaphores.acquireDone, VK_NULL_HANDLE);
    EXPECT_NE(window.semaphores.renderDone, VK_NULL_HANDLE);

    const VkSubmitInfo& submit = window.submitInfo;
    EXPECT_EQ(submit.sType, VK_STRUCTURE_TYPE_SUBMIT_INFO);
    EXPECT_EQ(submit.pNext, nullptr);
    EXPECT_EQ(submit.waitSemaphoreCount, 1u);
    // submitInfo points into the window itself, at its semaphores and its stage mask. A memberwise
    // copy of a window would therefore still refer to the members of the original, and these
    // members must stay alive while the structure is in use.
    EXPECT_EQ(submit.pWaitSemaphores, &window.semaphores.acquireDone);
    EXPECT_EQ(submit.pWaitDstStageMask, &window.submitPipelineStages);
    EXPECT_EQ(submit.signalSemaphoreCount, 1u);
    EXPECT_EQ(submit.pSignalSemaphores, &window.semaphores.renderDone);
    // No command buffer is set at construction, so the structure as it stands would submit nothing
    // but the semaphore wait and signal.
    EXPECT_EQ(submit.commandBufferCount, 0u);
    EXPECT_EQ(submit.pCommandBuffers, nullptr);

    // Every image the driver made is kept; the fixed slots mirror the first three.
    std::uint32_t count = 0;
    // With a null array the call reports just the number of images. A swapchain is created with a
    // minimum count and the driver may make more, hence the lower bound below and the comparison
    // with the real count, not with numFrames.
    vkGetSwapchainImagesKHR(Device::device, window.swapChain, &count, nullptr);
    EXPECT_GE(count, static_cast<std::uint32_t>(Window::numFrames));
    EXPECT_EQ(window.imageCount, count);
    ASSERT_EQ(window.swapchainImages.size(), count);
    ASSERT_EQ(window.swapchainImageViews.size(), count);
    for (std::uint32_t i = 0; i < count; i++) {
        EXPECT_EQ(window.swapchainImageViews[i].image, window.swapchainImages[i]);
        EXPECT_EQ(window.swapchainImageViews[i].format, window.colorFormat);
    }
    // The assertions on size above and count >= numFrames are what allow indexing the vectors up
    // to numFrames here.
    for (std::uint32_t i = 0; i < Window::numFrames; i++) {
        EXPECT_EQ(window.images[i], window.swapchainImages[i]);
        EXPECT_EQ(window.imageViews[i].image, window.images[i]);
        EXPECT_EQ(window.imageViews[i].sType, VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    }
}

TEST_F(WindowScripted, LaterConfigureIsAcknowledgedAndCommittedAndItsSizeIgnored) {
    Start();
    Window window(1280, 720);
    RoundTrip();
    // Taken after the construction exchange has settled, so the first acknowledgement and its
    // commit do not appear in the comparison below.
    const std::uint64_t before = LastSequence(*compositor);

    // The returned serial is the one the window must send back. The suggested 640x480 differs from
    // the window's 1280x720, so adopting it would show in the width and height checks.
    const std::uint32_t serial = compositor->Configure(0, 640, 480);
    RoundTrip();

    const std::vector<Message> requests = WindowRequestsAfter(*compositor, before);
    EXPECT_EQ(Names(requests),
              (std::vector<std::string>{"xdg_surface.ack_configure", "wl_surface.commit"}));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Uint(0), serial);
    EXPECT_EQ(window.width, 1280u);
    EXPECT_EQ(window.height, 720u);
}

TEST_F(WindowScripted, CloseInvokesOnCloseWhileTheWindowIsStillOpen) {
    Start();
    Window window(1280, 720);
    std::vector<bool> openDuringClose;
    // Stores what it sees instead of asserting, so that the single comparison with {true} proves
    // two things: the event fired exactly once, and open was still set at that moment. The
    // listener is declared after the window and the vector it refers to, so it is destroyed before
    // both.
    EventListener<void> listener(
        &window.onClose, [&] { openDuringClose.push_back(window.open); }, 0);

    compositor->Close();
    RoundTrip();

    EXPECT_EQ(openDuringClose, std::vector<bool>{true});
    EXPECT_FALSE(window.open);
}

TEST_F(WindowScripted, PreferredScaleOfOneEightyGivesAViewportOfTwoThirds) {
    CompositorOptions options;
    // The fractional-scale protocol counts in 120ths: 180 / 120 = 1.5.
    options.preferredScaleOnCreate = 180;
    Start(options);
    Window window(1280, 720);
    RoundTrip();

    EXPECT_EQ(window.scale, 1.5f);
    const std::vector<Message> destinations =
        compositor->Requests("wp_viewport", "set_destination");
    ASSERT_EQ(destinations.size(), 1u);
    // 1280 / 1.5 = 853.33 is rounded up to 854, while 720 / 1.5 = 480 comes out even. The single
    // request shows that the scale was known before the destination was set, as no 1280x720 was
    // sent first.
    EXPECT_EQ(destinations[0].Int(0), 854);
    EXPECT_EQ(destinations[0].Int(1), 480);
    // The swapchain keeps the pixel size.
    EXPECT_EQ(window.width, 1280u);
    EXPECT_EQ(window.height, 720u);
}

TEST_F(WindowScripted, ScaleIsOneUntilAPreferredScaleArrivesAndThenLeavesTheViewport) {
    CompositorOptions options;
    // No scale event is sent when the scale object is created, so the window has to go through
    // construction with its default of 1.
    options.preferredScaleOnCreate = std::nullopt;
    Start(options);
    Window window(1280, 720);
    RoundTrip();

    EXPECT_EQ(window.scale, 1.0f);
    std::vector<Message> destinations = compositor->Requests("wp_viewport", "set_destination");
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations[0].Int(0), 1280);
    EXPECT_EQ(destinations[0].Int(1), 720);

    // 240 / 120 = 2.0. The window records the new scale, but the count over the whole log stays at
    // 1: a scale arriving after construction does not send a new destination.
    compositor->PreferredScale(ProxyId(window.surface), 240);
    RoundTrip();
    EXPECT_EQ(window.scale, 2.0f);
    EXPECT_EQ(compositor->Requests("wp_viewport", "set_destination").size(), 1u);
}

// The static wp_scale follows the newest window, but scale events must reach the window whose
// surface they were sent for. Each event is therefore checked on both windows: 240 changes only
// the first to 2.0, then 180 changes only the second to 1.5.
TEST_F(WindowScripted, SecondWindowReplacesWpScaleButEachKeepsItsOwnScaleEvents) {
    Start();
    Window first(1280, 720);
    EXPECT_EQ(Window::wp_scale, first.fractionalScale);
    Window second(640, 480);
    EXPECT_EQ(Window::wp_scale, second.fractionalScale);
    EXPECT_NE(first.fractionalScale, second.fractionalScale);

    compositor->PreferredScale(ProxyId(first.surface), 240);
    RoundTrip();
    EXPECT_EQ(first.scale, 2.0f);
    EXPECT_EQ(second.scale, 1.0f);

    compositor->PreferredScale(ProxyId(second.surface), 180);
    RoundTrip();
    EXPECT_EQ(first.scale, 2.0f);
    EXPECT_EQ(second.scale, 1.5f);

    EXPECT_TRUE(Contains(Device::windows, &first));
    EXPECT_TRUE(Contains(Device::windows, &second));
}

TEST_F(WindowScripted, TitleConstructorAddsOneSetTitleRequestAndNoCommit) {
    Start();
    Window plain(1280, 720);
    RoundTrip();
    // Splits the log between the two windows, so that the second one's requests can be compared by
    // themselves.
    const std::uint64_t between = LastSequence(*compositor);
    Window titled(1280, 720, "HelloVulkan");
    RoundTrip();

    std::vector<std::string> expected = constructionRequests;
    // Two windows of 12 requests and one title make 25.
    EXPECT_EQ(Names(WindowRequestsAfter(*compositor, afterInitialization)).size(),
              constructionRequests.size() * 2 + 1);
    // The title comes last in the expected list, so a commit sent after it would make the
    // comparison below fail.
    expected.push_back("xdg_toplevel.set_title");
    const std::vector<Message> titledRequests = WindowRequestsAfter(*compositor, between);
    EXPECT_EQ(Names(titledRequests), expected);
    ASSERT_FALSE(titledRequests.empty());
    EXPECT_EQ(titledRequests.back().object, ProxyId(titled.xdgToplevel));
    EXPECT_EQ(titledRequests.back().String(0), "HelloVulkan");
    EXPECT_EQ(CountRequests(*compositor, "xdg_toplevel", "set_title"), 1u);
}

TEST_F(WindowScripted, SetTitleSendsExactlyTheCharactersOfTheView) {
    Start();
    Window window(1280, 720);
    const char text[] = "HelloVulkanAndMore";
    // The view covers 11 of the 18 characters, and the one after it is 'A', not a terminator. The
    // Wayland request takes a C string, so handing it the view's data pointer directly would send
    // "HelloVulkanAndMore".
    window.SetTitle(std::string_view(text, 11));
    window.SetTitle("");
    RoundTrip();

    const std::vector<Message> titles = compositor->Requests("xdg_toplevel", "set_title");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].String(0), "HelloVulkan");
    EXPECT_EQ(titles[1].String(0), "");
    // No commit follows a title.
    const std::vector<Message> after = WindowRequestsAfter(*compositor, titles[0].sequence);
    EXPECT_EQ(Names(after), std::vector<std::string>{"xdg_toplevel.set_title"});
}

TEST_F(WindowScripted, WindowOpensWithoutTheOptionalManagers) {
    CompositorOptions options;
    options.globals = VelmoraTest::RequiredGlobals();
    Start(options);
    // These stop the test if the restricted globals did not take effect; the list below would
    // otherwise be compared with a compositor that has the managers.
    ASSERT_EQ(Device::manager, nullptr);
    ASSERT_EQ(Device::wpViewporter, nullptr);
    ASSERT_EQ(Device::fractionalScaleManager, nullptr);

    Window window(1280, 720, "HelloVulkan");
    RoundTrip();

    // The construction list without the fractional scale request, the two decoration requests and
    // the two viewport requests: 12 - 5 = 7, plus the title. The last commit of construction is
    // sent even though there is no viewport state to apply.
    EXPECT_EQ(Names(WindowRequestsAfter(*compositor, afterInitialization)),
              (std::vector<std::string>{
                  "wl_compositor.create_surface", "xdg_wm_base.get_xdg_surface",
                  "xdg_surface.get_toplevel", "wl_surface.commit", "xdg_surface.ack_configure",
                  "wl_surface.commit", "wl_surface.commit", "xdg_toplevel.set_title"}));
    EXPECT_TRUE(window.configured);
    EXPECT_EQ(window.scale, 1.0f);
    EXPECT_EQ(window.decoration, nullptr);
    EXPECT_EQ(window.wpViewport, nullptr);
    EXPECT_EQ(window.fractionalScale, nullptr);
    EXPECT_EQ(Window::wp_scale, nullptr);
    EXPECT_NE(window.swapChain, VK_NULL_HANDLE);

    // Goes on to a real presentation, as a window without scale, decoration and viewport objects
    // must be able to draw as well.
    window.StartInit();
    window.FinishInit();
    VelmoraTest::PresentOnce(window);
}

TEST_F(WindowScripted, FrameCallbackChainStartsAndStops) {
    CompositorOptions options;
    // Done events are sent only when the test calls FrameDone, so the state can be checked while a
    // callback is outstanding.
    options.autoFrameDone = false;
    Start(options);
    Window window(1280, 720);
    RoundTrip();
    const std::uint64_t before = LastSequence(*compositor);

    window.StartUpdate();
    RoundTrip();
    EXPECT_TRUE(window.updating);
    ASSERT_NE(window.cb, nullptr);
    // The id is kept because window.cb is null by the time the done event is looked up in the log.
    const std::uint32_t callback = ProxyId(window.cb);
    EXPECT_EQ(window.frameCallbacks, std::vector<wl_callback*>{window.cb});
    // The request is surface state; StartUpdate commits nothing itself.
    EXPECT_EQ(Names(WindowRequestsAfter(*compositor, before)),
              std::vector<std::string>{"wl_surface.frame"});
    EXPECT_GT(window.lastFrameBegin.time_since_epoch().count(), 0);

    // A presentation would commit it; an empty commit applies it just as well.
    wl_surface_commit(window.surface);
    // Stopping clears the flag but leaves the outstanding callback in place. The chain ends when
    // that callback fires and finds updating unset, so the stop must come before FrameDone.
    window.StopUpdate();
    EXPECT_FALSE(window.updating);
    RoundTrip();
    const std::uint64_t beforeDone = LastSequence(*compositor);
    compositor->FrameDone();
    RoundTrip();

    // The outstanding callback ended the chain: it destroyed itself and asked for nothing.
    EXPECT_EQ(window.cb, nullptr);
    EXPECT_TRUE(window.frameCallbacks.empty());
    EXPECT_EQ(CountRequests(*compositor, "wl_surface", "frame", beforeDone), 0u);
    std::size_t done = 0;
    for (const Message& event : compositor->Events("wl_callback", "done")) {
        // Matches both the id and the mark, since Wayland reuses object ids and an earlier
        // callback may have had the same one.
        done += event.object == callback && event.sequence > beforeDone ? 1 : 0;
    }
    EXPECT_EQ(done, 1u);
}

// StartUpdate does not check whether a chain is running: each call requests another callback. cb
// names just the newest, while frameCallbacks holds both, so it is the list that tells what is
// outstanding.
TEST_F(WindowScripted, StartUpdateWhileChainedAddsASecondChain) {
    CompositorOptions options;
    options.autoFrameDone = false;
    Start(options);
    Window window(1280, 720);
    window.StartUpdate();
    window.StartUpdate();
    RoundTrip();
    EXPECT_EQ(CountRequests(*compositor, "wl_surface", "frame"), 2u);
    EXPECT_EQ(window.frameCallbacks.size(), 2u);
    EXPECT_EQ(window.cb, window.frameCallbacks.back());

    window.StopUpdate();
    // One commit applies both frame requests, and one FrameDone then answers both. Each callback
    // must take itself off the list, or an entry would remain.
    wl_surface_commit(window.surface);
    RoundTrip();
    compositor->FrameDone();
    RoundTrip();
    EXPECT_TRUE(window.frameCallbacks.empty());
    EXPECT_EQ(window.cb, nullptr);
}

TEST_F(WindowScripted, StartSyncReturnsAfterTheClosingDispatchWithOneMoreBeforeUpdate) {
    Start();
    Window window(1280, 720);
    RoundTrip();
    std::vector<bool> openAtBeforeUpdate;
    EventListener<void> listener(
        &window.onBeforeUpdate, [&] { openAtBeforeUpdate.push_back(window.open); }, 0);

    // The close is sent before the loop starts, so the loop handles it while dispatching.
    // onBeforeUpdate still fires once after that dispatch, with open already false, before the
    // loop ends; listeners must cope with a closed window.
    compositor->Close();
    window.StartSync();

    EXPECT_FALSE(window.open);
    EXPECT_EQ(openAtBeforeUpdate, std::vector<bool>{false});
}

TEST_F(WindowScripted, StartSyncServesEventsUntilTheClose) {
    Start();
    Window window(1280, 720);
    RoundTrip();
    int beforeUpdates = 0;
    // Each dispatch is followed by onBeforeUpdate; the first one asks the compositor to close.
    EventListener<void> listener(
        &window.onBeforeUpdate,
        [&] {
            // The ping wakes the loop, and the first onBeforeUpdate sends the close. The dispatch
            // that handles the close is followed by the second onBeforeUpdate, after which the
            // loop ends: two calls in total.
            if (++beforeUpdates == 1) {
                compositor->Close();
            }
        },
        0);
    compositor->Ping(41);
    window.StartSync();
    // Makes sure the compositor has recorded the pong before its log is read.
    RoundTrip();

    EXPECT_FALSE(window.open);
    EXPECT_EQ(beforeUpdates, 2);
    const std::vector<Message> pongs = compositor->Requests("xdg_wm_base", "pong");
    ASSERT_FALSE(pongs.empty());
    EXPECT_EQ(pongs.back().Uint(0), 41u);
}

TEST_F(WindowScripted, StartSyncOnAClosedWindowReturnsWithoutDispatching) {
    Start();
    Window window(1280, 720);
    RoundTrip();
    int beforeUpdates = 0;
    EventListener<void> listener(&window.onBeforeUpdate, [&] { beforeUpdates++; }, 0);
    window.open = false;
    compositor->Ping(7);
    pollfd descriptor{wl_display_get_fd(Device::display), POLLIN, 0};
    // Waits up to ten seconds for the ping to become readable on the socket. Without this, a
    // StartSync that wrongly dispatched could find nothing to read yet, and the test would depend
    // on timing.
    ASSERT_EQ(poll(&descriptor, 1, 10000), 1) << "the ping did not arrive";

    window.StartSync();

    EXPECT_EQ(beforeUpdates, 0);
    // The ping is still unread in the connection.
    EXPECT_EQ(poll(&descriptor, 1, 0), 1);
    EXPECT_EQ(wl_display_dispatch_pending(Device::display), 0);
    EXPECT_TRUE(compositor->Requests("xdg_wm_base", "pong").empty());
}

TEST_F(WindowScripted, StartSyncReturnsWhenTheConnectionFails) {
    Start();
    Window window(1280, 720);
    RoundTrip();
    int beforeUpdates = 0;
    EventListener<void> listener(&window.onBeforeUpdate, [&] { beforeUpdates++; }, 0);

    compositor->Disconnect();
    window.StartSync();

    // A lost connection ends the loop without closing the window and without a last
    // onBeforeUpdate, so open does not tell a caller why StartSync returned.
    EXPECT_TRUE(window.open);
    EXPECT_EQ(beforeUpdates, 0);
}

TEST_F(WindowScripted, StartInitLeavesTheUnacquiredImagesAlone) {
    Start();
    Window window(1280, 720);
    // One tracked layout per swapchain image, not per frame slot; PresentOnce returns an index
    // into this same vector.
    ASSERT_EQ(window.imageLayouts.size(), window.imageCount);
    for (VkImageLayout layout : window.imageLayouts) {
        EXPECT_EQ(layout, VK_IMAGE_LAYOUT_UNDEFINED);
    }
    // Drops the barriers recorded during construction, so that the check below sees only what
    // StartInit records.
    BarrierSpy::Clear();

    VkCommandBuffer cmd = window.StartInit();
    EXPECT_EQ(cmd, window.drawCmdBuffers[window.currentBuffer]);
    // A swapchain image may be used only once acquired; a barrier here would be invalid.
    EXPECT_TRUE(BarrierSpy::Recorded().empty());
    window.FinishInit();
    RoundTrip();
    const std::uint64_t beforeFrames = LastSequence(*compositor);

    // Each frame starts its image from the recorded layout: undefined the first time, the
    // present layout afterwards. The layer checks both against the real layouts.
    constexpr std::size_t frames = 6;
    std::set<std::uint32_t> presented;
    for (std::size_t frame = 0; frame < frames; frame++) {
        const std::uint32_t index = VelmoraTest::PresentOnce(window);
        presented.insert(index);
        EXPECT_EQ(window.imageLayouts[index], VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        RoundTrip();
    }
    // Every presentation reached the compositor as one buffer attached to the window's surface.
    std::size_t attached = 0;
    // Counts attaches to this window's surface that came after the mark and carry a buffer; an
    // attach with a null buffer removes the content and is no presentation.
    for (const Message& attach : compositor->Requests("wl_surface", "attach")) {
        attached += attach.sequence > beforeFrames && attach.object == ProxyId(window.surface) &&
                            !attach.args[0].null
                        ? 1
                        : 0;
    }
    EXPECT_EQ(attached, frames);
    // An upper bound only, as the driver chooses which image to hand out and need not go through
    // them all in six frames.
    EXPECT_LE(presented.size(), std::size_t{window.imageCount});
}

TEST_F(WindowScripted, OneOffRecordingAlwaysUsesTheCurrentCommandBuffer) {
    Start();
    Window window(1280, 720);
    window.StartInit();
    window.FinishInit();

    for (std::uint32_t frame = 0; frame < Window::numFrames; frame++) {
        // Set by hand to visit each frame slot without presenting; GetCmd must pick the command
        // buffer of this slot.
        window.currentFrame = frame;
        VkCommandBuffer cmd = window.GetCmd();
        EXPECT_EQ(cmd, window.drawCmdBuffers[frame]);
        // Whatever buffer is handed back, the current one is ended and submitted: a second
        // GetCmd would otherwise begin a buffer that is still recording.
        window.EndCmd(VK_NULL_HANDLE);
        // The second round hands back the real buffer, so both ways of calling EndCmd are covered
        // for each slot.
        cmd = window.GetCmd();
        window.EndCmd(cmd);
    }

    window.currentFrame = 0;
}

TEST_F(WindowScripted, RecreatedSwapchainIsPresentableAndAnnounced) {
    Start();
    Window window(1280, 720);
    int recreations = 0;
    // Attached after construction, so the window's first swapchain is not counted and the expected
    // number is 1.
    EventListener<void> listener(&window.onSwapchainRecreated, [&] { recreations++; }, 0);
    window.StartInit();
    window.FinishInit();
    VelmoraTest::PresentOnce(window);
    RoundTrip();
    // Re-created right after a presentation whose work still runs, as Render does: the old
    // swapchain is destroyed only once the device is done with its image.
    VelmoraTest::PresentOnce(window, false);

    const VkSwapchainKHR old = window.swapChain;
    // A copy, because CreateSwapchain replaces the contents of the window's own vector.
    const std::vector<VkImage> oldImages = window.swapchainImages;
    const std::size_t buffersBefore = CountRequests(*compositor, "wl_shm_pool", "create_buffer");
    window.CreateSwapchain();
    RoundTrip();

    EXPECT_EQ(recreations, 1);
    EXPECT_NE(window.swapChain, old);
    EXPECT_EQ(window.width, 1280u);
    EXPECT_EQ(window.height, 720u);
    ASSERT_EQ(window.swapchainImages.size(), window.imageCount);
    for (std::uint32_t i = 0; i < window.imageCount; i++) {
        EXPECT_EQ(std::count(oldImages.begin(), oldImages.end(), window.swapchainImages[i]), 0)
            << "image " << i << " is an old one";
        EXPECT_EQ(window.swapchainImageViews[i].image, window.swapchainImages[i]);
    }
    for (std::uint32_t i = 0; i < Window::numFrames; i++) {
        EXPECT_EQ(window.images[i], window.swapchainImages[i]);
        EXPECT_EQ(window.imageViews[i].image, window.images[i]);
    }
    ASSERT_EQ(window.imageLayouts.size(), window.imageCount);
    // New images start out undefined, so the tracked layouts must be reset along with them; the
    // present layout left by the two earlier frames would be wrong for the new images.
    for (VkImageLayout layout : window.imageLayouts) {
        EXPECT_EQ(layout, VK_IMAGE_LAYOUT_UNDEFINED);
    }
    // The old swapchain's buffers are gone; the new ones exist.
    EXPECT_GE(CountRequests(*compositor, "wl_buffer", "destroy"), buffersBefore);
    EXPECT_GT(CountRequests(*compositor, "wl_shm_pool", "create_buffer"), buffersBefore);

    // Had the old images' layouts been kept, the layer would report the mismatch here.
    for (std::uint32_t frame = 0; frame < 4; frame++) {
        VelmoraTest::PresentOnce(window);
        RoundTrip();
    }
}

TEST_F(WindowScripted, DestructionReleasesEveryObjectInAValidOrder) {
    Start();
    std::uint32_t surface = 0;
    std::uint64_t before = 0;
    std::size_t buffersCreated = 0;
    {
        Window window(1280, 720, "HelloVulkan");
        window.StartInit();
        window.FinishInit();
        VelmoraTest::PresentOnce(window);
        RoundTrip();
        // Ids and counts are copied out of the block, as the window no longer exists when they are
        // compared.
        surface = ProxyId(window.surface);
        buffersCreated = CountRequests(*compositor, "wl_shm_pool", "create_buffer");
        // A frame callback left outstanding, whose done event is already on its way when
        // the window goes: the event must not reach the freed window.
        window.StartUpdate();
        const std::uint32_t callback = ProxyId(window.cb);
        wl_surface_commit(window.surface);
        // Requests wait in a client-side buffer until flushed. The following wait watches the
        // compositor's log and does not dispatch, so without the flush it would wait for a commit
        // that was never sent, and with it the done event stays undelivered on the client side.
        wl_display_flush(Device::display);
        ASSERT_TRUE(compositor->WaitFor([callback](const std::vector<Message>& log) {
            return std::any_of(log.begin(), log.end(), [callback](const Message& message) {
                return !message.request && message.interface == "wl_callback" &&
                       message.name == "done" && message.object == callback;
            });
        }));
        before = LastSequence(*compositor);
    }
    // This is where the done event left waiting gets read, after the window is gone.
    RoundTrip();

    EXPECT_TRUE(Device::windows.empty());
    EXPECT_EQ(Window::wp_scale, nullptr);
    std::vector<Message> requests;
    for (const Message& message : WindowRequestsAfter(*compositor, before)) {
        if (message.name == "destroy") {
            requests.push_back(message);
        }
    }
    // Dependent objects go before what they were made from. The protocols demand it for the last
    // four: the decoration before its toplevel, the toplevel before its xdg_surface, and that
    // before the wl_surface.
    EXPECT_EQ(Names(requests), (std::vector<std::string>{
                                   "wp_viewport.destroy", "wp_fractional_scale_v1.destroy",
                                   "zxdg_toplevel_decoration_v1.destroy", "xdg_toplevel.destroy",
                                   "xdg_surface.destroy", "wl_surface.destroy"}));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().object, surface);
    // The swapchain went before the surface: all its buffers were destroyed first.
    std::size_t buffersDestroyedBeforeSurface = 0;
    for (const Message& message : compositor->Requests("wl_buffer", "destroy")) {
        buffersDestroyedBeforeSurface += message.sequence < requests.back().sequence ? 1 : 0;
    }
    EXPECT_EQ(buffersDestroyedBeforeSurface, buffersCreated);
}

TEST_F(WindowScripted, WindowsCanBeCreatedAndDestroyedRepeatedly) {
    Start();
    int filesAfterFirst = 0;
    constexpr int rounds = 5;
    for (int round = 0; round < rounds; round++) {
        {
            Window window(1280, 720, "HelloVulkan");
            EXPECT_EQ(Device::windows, std::vector<Window*>{&window});
            window.StartInit();
            window.FinishInit();
            VelmoraTest::PresentOnce(window);
            RoundTrip();
        }
        RoundTrip();
        EXPECT_TRUE(Device::windows.empty());
        if (round == 0) {
            // The baseline is taken after the first round, so files opened once and then kept for
            // the process do not count. A descriptor leaked per window would show up as four extra
            // after the remaining rounds.
            filesAfterFirst = VelmoraTest::OpenFileCount();
        }
    }
    EXPECT_EQ(VelmoraTest::OpenFileCount(), filesAfterFirst);
    EXPECT_EQ(CountRequests(*compositor, "wl_compositor", "create_surface"),
              static_cast<std::size_t>(rounds));
    EXPECT_EQ(CountRequests(*compositor, "wl_surface", "destroy"),
              static_cast<std::size_t>(rounds));
    // Equal totals over all rounds mean that each swapchain gave back as many buffers as it
    // created.
    EXPECT_EQ(CountRequests(*compositor, "wl_buffer", "destroy"),
              CountRequests(*compositor, "wl_shm_pool", "create_buffer"));
    EXPECT_EQ(compositor->ClientCount(), 1u);
}

TEST_F(WindowScripted, FailedConstructionReleasesWhatItBuiltAndLeavesTheWindowList) {
    Start();
    Window kept(640, 480);
    RoundTrip();
    const std::uint64_t before = LastSequence(*compositor);

    // The second semaphore is the last object of the constructor.
    VelmoraTest::FailSemaphoreCreation(2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    try {
        Window failing(1280, 720);
        ADD_FAILURE() << "the constructor did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "VK_ERROR_OUT_OF_DEVICE_MEMORY");
    }
    // Must be reset before the window built further down, which creates semaphores of its own.
    VelmoraTest::FailSemaphoreCreation(0, VK_SUCCESS);
    RoundTrip();

    EXPECT_EQ(Device::windows, std::vector<Window*>{&kept});
    // wp_scale named the failed window's object, which is gone.
    EXPECT_EQ(Window::wp_scale, nullptr);
    std::vector<std::string> destroyed;
    for (const Message& message : WindowRequestsAfter(*compositor, before)) {
        if (message.name == "destroy") {
            destroyed.push_back(message.interface + "." + message.name);
        }
    }
    EXPECT_EQ(destroyed, (std::vector<std::string>{
                             "wp_viewport.destroy", "wp_fractional_scale_v1.destroy",
                             "zxdg_toplevel_decoration_v1.destroy", "xdg_toplevel.destroy",
                             "xdg_surface.destroy", "wl_surface.destroy"}));
    // Counted from the mark, so the buffers of the surviving window, which are still in use, do
    // not upset the balance.
    EXPECT_EQ(CountRequests(*compositor, "wl_buffer", "destroy", before),
              CountRequests(*compositor, "wl_shm_pool", "create_buffer", before));

    // The surviving window still works, and a new one can be built.
    kept.StartInit();
    kept.FinishInit();
    VelmoraTest::PresentOnce(kept);
    Window next(1280, 720);
    EXPECT_EQ(Window::wp_scale, next.fractionalScale);
    EXPECT_EQ(Device::windows.size(), 2u);
}

TEST_F(WindowScripted, DestroyingAnOlderWindowKeepsTheNewerWpScale) {
    Start();
    // Held by pointer so that it can be destroyed before the newer window; two locals would go in
    // the opposite order.
    auto first = std::make_unique<Window>(1280, 720);
    Window second(1280, 720);
    first.reset();
    // Destruction may clear wp_scale only if it names the object being destroyed. Here it already
    // names the newer window's, which must also go on receiving scale events: 180 / 120 = 1.5.
    EXPECT_EQ(Window::wp_scale, second.fractionalScale);
    EXPECT_EQ(Device::windows, std::vector<Window*>{&second});
    compositor->PreferredScale(ProxyId(second.surface), 180);
    RoundTrip();
    EXPECT_EQ(second.scale, 1.5f);
}
