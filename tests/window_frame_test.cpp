// Frames of a window drawing the sample's scene on the scripted compositor, presenting
// through lavapipe with the validation layer: swapchain re-creation when the surface reports
// a changed swapchain, the frame-callback chain, and a swapchain of fewer images than frame
// slots, and windows drawing continuously that come and go. What the compositor receives is
// read back and compared with the scene.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/soak_support.h"
#include "support/swapchain_faults.h"
#include "support/vulkan_objects.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::Message;
using VelmoraTest::ScriptedCompositor;
using VelmoraTest::VulkanObject;
using VelmoraTest::VulkanObjects;

namespace {
    std::uint32_t IdOf(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }

    struct BufferSize {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const BufferSize&) const = default;
    };

    std::ostream& operator<<(std::ostream& out, const BufferSize& size) {
        return out << size.width << " x " << size.height;
    }

    // Each test runs in a process of its own (ctest), since the process-wide Device connects
    // to the compositor of the test once.
    class WindowFrames : public testing::Test {
    protected:
        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<VelmoraTest::SceneWindow> scene;

        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
        }

        void Connect(CompositorOptions options = {}) {
            compositor = std::make_unique<ScriptedCompositor>(std::move(options));
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
        }

        Window& Start(CompositorOptions options = {}, std::uint32_t width = 640,
                      std::uint32_t height = 480) {
            Connect(std::move(options));
            return Open(width, height);
        }

        // The sample's scene on a new window of the connected compositor.
        Window& Open(std::uint32_t width = 640, std::uint32_t height = 480) {
            scene = std::make_unique<VelmoraTest::SceneWindow>(width, height);
            RoundTrip();
            return scene->window;
        }

        void Close() {
            updateCounter.reset();
            scene.reset();
        }

        static CompositorOptions WaitingForFrameDone() {
            CompositorOptions options;
            options.autoFrameDone = false;
            return options;
        }

        // A window drawing continuously on a compositor whose frame callbacks wait for
        // FrameDone: StartUpdate and a first Render, after which `updates` counts onUpdate.
        Window& StartChained() {
            Start(WaitingForFrameDone());
            return Chain();
        }

        Window& Chain() {
            Window& window = scene->window;
            updateCounter = std::make_unique<EventListener<FrameTime>>(
                &window.onUpdate, [this](FrameTime) { updates++; }, 0);
            beforeChain = LastSequence();
            window.StartUpdate();
            window.Render();
            RoundTrip();
            updates = 0;
            return window;
        }

        int updates = 0;
        std::uint64_t beforeChain = 0;
        std::unique_ptr<EventListener<FrameTime>> updateCounter;

        void TearDown() override {
            Close();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        // The first roundtrip delivers the compositor's events, the second carries the
        // requests their handlers made.
        static void RoundTrip() {
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        }

        std::uint64_t LastSequence() const {
            const std::vector<Message> log = compositor->Log();
            return log.empty() ? 0 : log.back().sequence;
        }

        // Buffers attached to the window's surface after the given point.
        std::vector<Message> AttachedAfter(std::uint64_t after) const {
            std::vector<Message> attached;
            for (const Message& attach : compositor->Requests("wl_surface", "attach")) {
                if (attach.sequence > after && attach.object == IdOf(scene->window.surface) &&
                    !attach.args[0].null) {
                    attached.push_back(attach);
                }
            }
            return attached;
        }

        // The creation of an attach's buffer: the latest one of that id before the attach,
        // since ids are reused.
        std::optional<Message> CreationOf(const Message& attach) const {
            std::optional<Message> created;
            for (const Message& create : compositor->Requests("wl_shm_pool", "create_buffer")) {
                if (create.sequence < attach.sequence && create.Uint(0) == attach.Object(0)) {
                    created = create;
                }
            }
            return created;
        }

        bool CreatedAfter(const Message& attach, std::uint64_t after) const {
            const std::optional<Message> created = CreationOf(attach);
            return created && created->sequence > after;
        }

        BufferSize SizeOf(const Message& attach) const {
            const std::optional<Message> created = CreationOf(attach);
            return created ? BufferSize{created->Int(2), created->Int(3)} : BufferSize{};
        }

        // The window's requests on its own surface and shell objects after the given point.
        std::vector<std::string> WindowRequestsAfter(std::uint64_t after) const {
            const Window& window = scene->window;
            const std::vector<std::uint32_t> objects = {
                IdOf(window.surface), IdOf(window.xdgSurface), IdOf(window.xdgToplevel),
                window.wpViewport ? IdOf(window.wpViewport) : 0};
            std::vector<std::string> names;
            for (const Message& request : compositor->Requests()) {
                if (request.sequence > after &&
                    std::find(objects.begin(), objects.end(), request.object) != objects.end()) {
                    names.push_back(request.interface + "." + request.name);
                }
            }
            return names;
        }

        std::optional<BufferSize> LastViewportAfter(std::uint64_t after) const {
            std::optional<BufferSize> destination;
            for (const Message& set : compositor->Requests("wp_viewport", "set_destination")) {
                if (set.sequence > after) {
                    destination = BufferSize{set.Int(0), set.Int(1)};
                }
            }
            return destination;
        }

        BufferSize Committed() const {
            const std::optional<VelmoraTest::ShmContent> content =
                compositor->CommittedContent(IdOf(scene->window.surface));
            return content ? BufferSize{content->width, content->height} : BufferSize{};
        }

        // A command returns before the compositor flushes the events it sent; the next
        // command runs after that flush.
        void FlushedToTheClient() const { (void)compositor->Binds(); }

        std::string FrameProblems() const {
            return VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor));
        }
    };

    struct ReportedChange {
        const char* name;
        bool onAcquire;
        VkResult result;
    };

    // A swapchain the surface reports as suboptimal or out of date is replaced, and the frames
    // after it are drawn into the new swapchain's images and reach the compositor.
    TEST_F(WindowFrames, ReportedSwapchainChangesReplaceTheSwapchain) {
        Window& window = Start();
        window.Render();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");

        const ReportedChange changes[] = {
            {"present suboptimal", false, VK_SUBOPTIMAL_KHR},
            {"present out of date", false, VK_ERROR_OUT_OF_DATE_KHR},
            {"acquire suboptimal", true, VK_SUBOPTIMAL_KHR},
            {"acquire out of date", true, VK_ERROR_OUT_OF_DATE_KHR},
        };
        for (const ReportedChange& change : changes) {
            SCOPED_TRACE(change.name);
            RoundTrip();
            const VkSwapchainKHR before = window.swapChain;
            const std::uint64_t beforeChange = LastSequence();
            if (change.onAcquire) {
                VelmoraTest::ReportOnNextAcquire(change.result);
            } else {
                VelmoraTest::ReportOnNextPresent(change.result);
            }
            window.Render();
            EXPECT_NE(window.swapChain, before);
            // The frame after the change is presented from the new swapchain.
            window.Render();
            RoundTrip();
            const std::vector<Message> attached = AttachedAfter(beforeChange);
            ASSERT_FALSE(attached.empty());
            EXPECT_TRUE(CreatedAfter(attached.back(), beforeChange))
                << "the last frame was not drawn into an image of the new swapchain";
            EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");
        }
    }

    // StartUpdate and one Render begin the chain; every frame callback then renders the next
    // frame and asks for the one after it, until StopUpdate.
    TEST_F(WindowFrames, EachFrameCallbackRendersOneFrameUntilStopUpdate) {
        Window& window = StartChained();
        const std::uint64_t before = beforeChain;
        constexpr std::size_t callbacks = 5;
        for (std::size_t done = 0; done < callbacks; done++) {
            compositor->FrameDone();
            RoundTrip();
        }
        EXPECT_EQ(AttachedAfter(before).size(), callbacks + 1);
        EXPECT_EQ(updates, static_cast<int>(callbacks));
        EXPECT_EQ(window.frameCallbacks.size(), 1u) << "the next frame is asked for";
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");

        window.StopUpdate();
        compositor->FrameDone();
        RoundTrip();
        compositor->FrameDone();
        RoundTrip();
        EXPECT_EQ(AttachedAfter(before).size(), callbacks + 1);
        EXPECT_EQ(updates, static_cast<int>(callbacks));
        EXPECT_TRUE(window.frameCallbacks.empty());
    }

    // On a surface whose swapchain has fewer images than there are frame slots, the slot
    // without an image gets no storage-image descriptor (one for an image that does not exist
    // would be invalid), and frames still show the scene.
    TEST_F(WindowFrames, SlotsWithoutAnImageGetNoImageDescriptor) {
        Connect();
        VelmoraTest::InShaderDirectory inShaders;
        Window window(640, 480, "HelloVulkan");
        TriangleScene scene(window, window.StartInit());
        window.FinishInit();
        // As a swapchain of two images leaves them: lavapipe itself never makes fewer than four.
        window.images = window.images.first(2);
        window.imageViews = window.imageViews.first(2);
        const std::size_t size = Device::descriptorHeapProperties.imageDescriptorSize;
        std::uint8_t* spare = DescriptorHeapVulkan::resourceHeap[2].value;
        std::fill_n(spare, size, std::uint8_t{0xAB});

        scene.WriteDescriptors();
        EXPECT_TRUE(std::all_of(spare, spare + size, [](std::uint8_t b) { return b == 0xAB; }))
            << "an image descriptor was written into the slot that has no image";
        for (std::uint32_t slot = 0; slot < 2; slot++) {
            const std::uint8_t* written = DescriptorHeapVulkan::resourceHeap[slot].value;
            EXPECT_FALSE(
                std::all_of(written, written + size, [](std::uint8_t b) { return b == 0; }))
                << "slot " << slot;
        }
        window.pipeline = &scene.pipeline;
        window.descriptorHeap = &scene.descriptorHeap;
        for (int frame = 0; frame < 6; frame++) {
            window.Render();
            EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "")
                << "frame " << frame;
        }
        std::erase(RenderingElement3D::elements, &scene.element);
    }

    // Resize re-creates the swapchain at the new size, shows it at the matching logical size,
    // tells the program, and the next frame is drawn at that size into the new images.
    TEST_F(WindowFrames, ResizeDrawsTheNextFrameAtTheNewSize) {
        Window& window = Start();
        window.Render();
        std::vector<WindowSize> announced;
        EventListener<WindowSize> listener(
            &window.onResize, [&](const WindowSize& size) { announced.push_back(size); }, 0);
        RoundTrip();
        const VkSwapchainKHR before = window.swapChain;
        const std::uint64_t beforeResize = LastSequence();

        window.Resize(800, 600);
        EXPECT_EQ(window.width, 800u);
        EXPECT_EQ(window.height, 600u);
        EXPECT_NE(window.swapChain, before);
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0].width, 800u);
        EXPECT_EQ(announced[0].height, 600u);
        EXPECT_EQ(announced[0].logicalWidth, 800);
        EXPECT_EQ(announced[0].logicalHeight, 600);
        window.Render();
        RoundTrip();
        EXPECT_EQ(LastViewportAfter(beforeResize), (BufferSize{800, 600}));
        EXPECT_EQ(Committed(), (BufferSize{800, 600}));
        EXPECT_EQ(FrameProblems(), "");

        // Refused sizes change nothing at all.
        VkSurfaceCapabilitiesKHR caps{};
        ASSERT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(Device::physDevice,
                                                            window.vulkanSurface, &caps),
                  VK_SUCCESS);
        const VkSwapchainKHR resized = window.swapChain;
        RoundTrip();
        const std::uint64_t beforeRefusals = LastSequence();
        for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{0, 600},
                                     {800, 0},
                                     {caps.maxImageExtent.width + 1, 600},
                                     {800, caps.maxImageExtent.height + 1}}) {
            EXPECT_THROW(window.Resize(width, height), std::runtime_error)
                << width << " x " << height;
        }
        RoundTrip();
        EXPECT_EQ(window.swapChain, resized);
        EXPECT_EQ(window.width, 800u);
        EXPECT_EQ(window.height, 600u);
        EXPECT_EQ(announced.size(), 1u);
        EXPECT_TRUE(WindowRequestsAfter(beforeRefusals).empty());
        window.Render();
        EXPECT_EQ(Committed(), (BufferSize{800, 600}));
    }

    // Resize shows the new swapchain at the logical size of the scale the compositor prefers
    // now, whatever scale the viewport was set with before.
    TEST_F(WindowFrames, ResizeAfterAScaleChangeTakesTheCurrentScale) {
        Window& window = Start();
        window.Render();
        std::vector<WindowSize> announced;
        EventListener<WindowSize> listener(
            &window.onResize, [&](const WindowSize& size) { announced.push_back(size); }, 0);
        struct Case {
            std::uint32_t preferred; // 120ths
            std::uint32_t width, height;
            BufferSize logical;
        };
        const Case cases[] = {
            {240, 800, 600, {400, 300}},
            {180, 800, 600, {534, 400}}, // rounded up
            {120, 700, 500, {700, 500}},
        };
        for (const Case& c : cases) {
            compositor->PreferredScale(IdOf(window.surface), c.preferred);
            RoundTrip();
            const std::uint64_t before = LastSequence();
            announced.clear();
            window.Resize(c.width, c.height);
            window.Render();
            RoundTrip();
            const float scale = static_cast<float>(c.preferred) / 120.0f;
            EXPECT_EQ(window.viewportScale, scale) << c.preferred;
            EXPECT_EQ(LastViewportAfter(before), c.logical) << c.preferred;
            ASSERT_EQ(announced.size(), 1u) << c.preferred;
            EXPECT_EQ((BufferSize{announced[0].logicalWidth, announced[0].logicalHeight}),
                      c.logical)
                << c.preferred;
            EXPECT_EQ(announced[0].scale, scale) << c.preferred;
            EXPECT_EQ(Committed(), (BufferSize{static_cast<std::int32_t>(c.width),
                                               static_cast<std::int32_t>(c.height)}))
                << c.preferred;
        }
        EXPECT_EQ(FrameProblems(), "");
    }

    // What replaces the swapchain is refused while a frame is being recorded (from onUpdate):
    // the frame goes on with the swapchain it acquired from, and the operation is for later.
    TEST_F(WindowFrames, SwapchainChangesAreRefusedFromOnUpdate) {
        Window& window = Start();
        window.Render();
        struct Case {
            const char* name;
            std::function<void()> operation;
        };
        const Case cases[] = {
            {"Resize", [&] { window.Resize(800, 600); }},
            {"RequestPresentMode", [&] { window.RequestPresentMode(VK_PRESENT_MODE_MAILBOX_KHR); }},
        };
        for (const Case& c : cases) {
            std::optional<std::string> refusal;
            EventListener<FrameTime> during(
                &window.onUpdate,
                [&](FrameTime) {
                    try {
                        c.operation();
                        // Said before the frame goes on into a replaced swapchain.
                        ADD_FAILURE() << c.name << " was taken while a frame was recorded";
                    } catch (const std::runtime_error& error) {
                        refusal = error.what();
                    }
                },
                0);
            const VkSwapchainKHR before = window.swapChain;
            window.Render();
            ASSERT_TRUE(refusal.has_value()) << c.name;
            EXPECT_EQ(*refusal, std::string("Window::") + c.name +
                                    ": a frame is being recorded; call it between frames");
            EXPECT_EQ(window.swapChain, before) << c.name;
            EXPECT_EQ(window.width, 640u) << c.name;
            EXPECT_EQ(FrameProblems(), "") << c.name;
        }
        // Between frames the same calls are taken.
        window.Resize(800, 600);
        window.Render();
        EXPECT_EQ(Committed(), (BufferSize{800, 600}));
    }

    // A window that follows the compositor takes the configured size: the commit carrying the
    // acknowledgement carries a buffer of that size, drawn for it; 0 x 0 keeps the size; a
    // preferred scale makes the buffer that many times the logical size, which the viewport
    // keeps showing; pointer positions follow the viewport's scale.
    TEST_F(WindowFrames, FollowingTheCompositorCommitsEachAcknowledgementWithABufferOfItsSize) {
        Window& window = Start();
        window.Render();
        window.FollowCompositor(true);
        RoundTrip();
        EXPECT_EQ(window.width, 640u) << "the first configure left the size to the window";

        std::uint64_t before = LastSequence();
        const std::uint32_t serial = compositor->Configure(0, 800, 600);
        RoundTrip();
        EXPECT_EQ(window.width, 800u);
        EXPECT_EQ(window.height, 600u);
        // The acknowledgement, then no commit before the one that brings the new buffer.
        std::optional<Message> ack;
        std::optional<Message> attach;
        std::optional<Message> commit;
        for (const Message& request : compositor->Requests()) {
            if (request.sequence <= before) {
                continue;
            }
            if (request.interface == "xdg_surface" && request.name == "ack_configure") {
                EXPECT_EQ(request.Uint(0), serial);
                ack = request;
            } else if (ack && !commit && request.interface == "wl_surface" &&
                       request.object == IdOf(window.surface)) {
                if (request.name == "attach") {
                    attach = request;
                } else if (request.name == "commit") {
                    commit = request;
                }
            }
        }
        ASSERT_TRUE(ack && commit);
        ASSERT_TRUE(attach) << "the acknowledgement was committed without a new buffer";
        EXPECT_EQ(SizeOf(*attach), (BufferSize{800, 600}));
        EXPECT_TRUE(CreatedAfter(*attach, before));
        EXPECT_EQ(LastViewportAfter(before), (BufferSize{800, 600}));
        EXPECT_EQ(Committed(), (BufferSize{800, 600}));
        EXPECT_EQ(FrameProblems(), "");

        before = LastSequence();
        compositor->Configure(0, 0, 0);
        RoundTrip();
        EXPECT_EQ(window.width, 800u);
        EXPECT_EQ(window.height, 600u);
        EXPECT_EQ(WindowRequestsAfter(before),
                  (std::vector<std::string>{"xdg_surface.ack_configure", "wl_surface.commit"}));

        before = LastSequence();
        compositor->PreferredScale(IdOf(window.surface), 240);
        RoundTrip();
        EXPECT_EQ(window.width, 1600u);
        EXPECT_EQ(window.height, 1200u);
        EXPECT_EQ(window.viewportScale, 2.0f);
        EXPECT_EQ(LastViewportAfter(before), (BufferSize{800, 600}));
        EXPECT_EQ(Committed(), (BufferSize{1600, 1200}));
        EXPECT_EQ(FrameProblems(), "");

        compositor->PointerEnter(IdOf(window.surface), 10, 5);
        compositor->PointerMotion(10, 5);
        RoundTrip();
        EXPECT_FLOAT_EQ(window.currentMousePos.x, 20.0f);
        EXPECT_FLOAT_EQ(window.currentMousePos.y, 10.0f);
    }

    // A frame that a followed configure draws is timed like any other, from the frame before
    // it; the first measured frame has nothing before it to count from.
    TEST_F(WindowFrames, FramesAreTimedFromTheFrameBefore) {
        Window& window = Start();
        window.Render();
        window.FollowCompositor(true);
        RoundTrip();
        std::vector<FrameTime> times;
        EventListener<FrameTime> drawn(
            &window.onUpdate, [&](FrameTime time) { times.push_back(time); }, 0);
        window.Update();
        compositor->Configure(0, 700, 500);
        FlushedToTheClient();
        ASSERT_EQ(Device::Roundtrip(), 0);
        ASSERT_EQ(Device::Roundtrip(), 0);

        ASSERT_EQ(times.size(), 2u) << "the measured frame and the configure's";
        EXPECT_EQ(times[0].delta.count(), 0.0);
        EXPECT_GT(times[1].now, times[0].now);
        EXPECT_EQ(times[1].delta, std::chrono::duration<double>(times[1].now - times[0].now));
    }

    // Configures the compositor sends while a following window is slow to answer: a burst
    // queued at once, and one that arrives while the frame answering the burst is drawn. The
    // window applies only the newest it has received before each presentation: one swapchain
    // re-creation per size it presents, no frame of a replaced size presented, only the
    // newest configure acknowledged, and every commit after an acknowledgement carries a
    // buffer of the acknowledged size.
    struct ConfigureBurst {
        const char* name;
        std::vector<BufferSize> atOnce;
        std::optional<BufferSize> whileDrawn; // sent from the first frame's onUpdate
        int recreations;
        BufferSize settled;
    };

    void PrintTo(const ConfigureBurst& burst, std::ostream* out) {
        *out << burst.name;
    }

    class WindowConfigureBursts : public WindowFrames,
                                  public testing::WithParamInterface<ConfigureBurst> {};

    TEST_P(WindowConfigureBursts, AreFollowedAtTheNewestWithEachCommitOfTheAcknowledgedSize) {
        const ConfigureBurst& burst = GetParam();
        Window& window = Start();
        window.Render();
        window.FollowCompositor(true);
        RoundTrip();
        int recreations = 0;
        EventListener<void> recreated(&window.onSwapchainRecreated, [&] { recreations++; }, 0);
        std::map<std::uint32_t, BufferSize> sizeOfSerial;
        std::uint32_t newest = 0;
        bool sentWhileDrawn = !burst.whileDrawn;
        EventListener<FrameTime> drawn(
            &window.onUpdate,
            [&](FrameTime) {
                if (!sentWhileDrawn) {
                    sentWhileDrawn = true;
                    newest =
                        compositor->Configure(0, burst.whileDrawn->width, burst.whileDrawn->height);
                    sizeOfSerial[newest] = *burst.whileDrawn;
                    FlushedToTheClient();
                }
            },
            0);
        const std::uint64_t before = LastSequence();
        const std::uint64_t presentedBefore = Device::framesPresented;
        for (const BufferSize& size : burst.atOnce) {
            newest = compositor->Configure(0, size.width, size.height);
            sizeOfSerial[newest] = size;
        }
        FlushedToTheClient();
        ASSERT_EQ(Device::Roundtrip(), 0);
        ASSERT_EQ(Device::Roundtrip(), 0);

        EXPECT_EQ(recreations, burst.recreations);
        EXPECT_EQ(Device::framesPresented - presentedBefore, 1u) << "frames presented";
        EXPECT_EQ(window.framesDropped, burst.whileDrawn ? 1u : 0u);
        EXPECT_EQ(Committed(), burst.settled);
        std::vector<std::uint32_t> acknowledged;
        std::optional<BufferSize> ackedSize;
        std::optional<BufferSize> attached;
        for (const Message& request : compositor->Requests()) {
            if (request.sequence <= before) {
                continue;
            }
            if (request.interface == "xdg_surface" && request.name == "ack_configure") {
                acknowledged.push_back(request.Uint(0));
                ackedSize = sizeOfSerial.at(request.Uint(0));
            } else if (request.interface == "wl_surface" &&
                       request.object == IdOf(window.surface)) {
                if (request.name == "attach") {
                    attached = SizeOf(request);
                } else if (request.name == "commit" && ackedSize) {
                    EXPECT_EQ(attached, ackedSize) << "commit " << request.sequence;
                }
            }
        }
        EXPECT_EQ(acknowledged, std::vector<std::uint32_t>{newest});
        EXPECT_EQ(FrameProblems(), "");
    }

    INSTANTIATE_TEST_SUITE_P(Follow, WindowConfigureBursts,
                             testing::Values(ConfigureBurst{"ThirtyQueuedAtOnce",
                                                            [] {
                                                                std::vector<BufferSize> sizes;
                                                                for (int i = 0; i < 30; i++) {
                                                                    sizes.push_back(
                                                                        {700 + i * 4, 500 + i * 2});
                                                                }
                                                                return sizes;
                                                            }(),
                                                            std::nullopt, 1, BufferSize{816, 558}},
                                             ConfigureBurst{"OneMoreWhileTheFrameIsDrawn",
                                                            {{800, 600}, {760, 560}},
                                                            BufferSize{900, 700},
                                                            2,
                                                            {900, 700}}),
                             [](const testing::TestParamInfo<ConfigureBurst>& info) {
                                 return info.param.name;
                             });

    // Without FollowCompositor the window keeps its size, its viewport and the scale of its
    // pointer positions whatever the compositor configures; the states still reach the
    // program, in both modes.
    TEST_F(WindowFrames, FixedWindowsIgnoreConfiguredSizesAndScalesButHearTheStates) {
        Window& window = Start();
        window.Render();
        std::vector<ToplevelConfigure> configures;
        EventListener<ToplevelConfigure> listener(
            &window.onConfigure,
            [&](const ToplevelConfigure& configure) { configures.push_back(configure); }, 0);
        RoundTrip();
        const std::uint64_t before = LastSequence();

        compositor->Configure(0, 800, 600, {1, 4}); // maximized, activated
        compositor->PreferredScale(IdOf(window.surface), 240);
        RoundTrip();
        EXPECT_EQ(window.width, 640u);
        EXPECT_EQ(window.height, 480u);
        EXPECT_EQ(window.scale, 2.0f);
        EXPECT_EQ(window.viewportScale, 1.0f);
        EXPECT_EQ(WindowRequestsAfter(before),
                  (std::vector<std::string>{"xdg_surface.ack_configure", "wl_surface.commit"}));
        ASSERT_EQ(configures.size(), 1u);
        EXPECT_EQ(configures[0].width, 800);
        EXPECT_EQ(configures[0].height, 600);
        EXPECT_TRUE(configures[0].maximized);
        EXPECT_TRUE(configures[0].activated);
        EXPECT_FALSE(configures[0].fullscreen);
        EXPECT_FALSE(configures[0].resizing);

        compositor->PointerEnter(IdOf(window.surface), 10, 5);
        compositor->PointerMotion(10, 5);
        RoundTrip();
        EXPECT_FLOAT_EQ(window.currentMousePos.x, 10.0f);
        EXPECT_FLOAT_EQ(window.currentMousePos.y, 5.0f);

        // Switched to following, the window takes the last configure and the scale at once.
        window.FollowCompositor(true);
        RoundTrip();
        EXPECT_EQ(window.width, 1600u);
        EXPECT_EQ(window.height, 1200u);
        EXPECT_EQ(Committed(), (BufferSize{1600, 1200}));
        EXPECT_EQ(FrameProblems(), "");
    }

    // Every state and tiled edge of a configure reaches onConfigure, each on its own, and a
    // state the next configure no longer lists is unset there.
    TEST_F(WindowFrames, EveryConfigureStateReachesOnConfigureAndIsUnsetWhenNoLongerListed) {
        Window& window = Start();
        window.Render();
        std::vector<ToplevelConfigure> configures;
        EventListener<ToplevelConfigure> listener(
            &window.onConfigure,
            [&](const ToplevelConfigure& configure) { configures.push_back(configure); }, 0);
        const auto named = [](const ToplevelConfigure& c) {
            std::string names;
            for (auto [set, name] : {std::pair{c.maximized, "maximized"},
                                     {c.fullscreen, "fullscreen"},
                                     {c.resizing, "resizing"},
                                     {c.activated, "activated"},
                                     {c.tiledLeft, "tiled-left"},
                                     {c.tiledRight, "tiled-right"},
                                     {c.tiledTop, "tiled-top"},
                                     {c.tiledBottom, "tiled-bottom"}}) {
                if (set) {
                    names += names.empty() ? name : std::string(" ") + name;
                }
            }
            return names;
        };
        struct Case {
            std::vector<std::uint32_t> states; // xdg_toplevel.state values
            const char* expected;
        };
        // In this order: each configure follows the one before.
        const Case cases[] = {
            {{1}, "maximized"},
            {{2}, "fullscreen"},
            {{}, ""}, // fullscreen unset
            {{2, 4}, "fullscreen activated"},
            {{4}, "activated"},
            {{3}, "resizing"},
            {{5}, "tiled-left"},
            {{6}, "tiled-right"},
            {{7}, "tiled-top"},
            {{8}, "tiled-bottom"},
            {{8, 7, 6, 5, 4, 3, 2, 1},
             "maximized fullscreen resizing activated tiled-left tiled-right tiled-top "
             "tiled-bottom"},
            {{9, 10, 99}, ""}, // suspended, constrained and unknown states of later versions
        };
        for (const Case& c : cases) {
            configures.clear();
            compositor->Configure(0, 0, 0, c.states);
            RoundTrip();
            ASSERT_EQ(configures.size(), 1u) << c.expected;
            EXPECT_EQ(named(configures[0]), c.expected);
        }
    }

    // A frame callback draws one frame in the event loop; dispatches of other events (pings
    // here) draw none. Ends after a few frames, or at the first frame drawn without its
    // callback: that frame's presentation would wait for a frame callback for ever, so the
    // compositor lets it through and closes the window.
    TEST_F(WindowFrames, OnlyFrameCallbacksDrawFramesInTheEventLoop) {
        Window& window = StartChained();
        int frames = 0;
        int done = 0;
        int dispatches = 0;
        bool failed = false;
        EventListener<FrameTime> drawn(
            &window.onUpdate,
            [&](FrameTime) {
                if (++frames <= done) {
                    return;
                }
                if (!failed) {
                    ADD_FAILURE() << "frame " << frames << " drawn with " << done
                                  << " frame callbacks done, after " << dispatches << " dispatches";
                    compositor->Close();
                    failed = true;
                }
                compositor->FrameDone();
            },
            0);
        EventListener<void> between(
            &window.onBeforeUpdate,
            [&] {
                dispatches++;
                if (failed) {
                    return;
                }
                if (done == 5 && frames == done) {
                    compositor->Close();
                } else if (dispatches % 2 == 0 && frames == done) {
                    compositor->FrameDone();
                    done++;
                } else {
                    compositor->Ping(static_cast<std::uint32_t>(dispatches));
                }
            },
            0);
        compositor->Ping(0);
        window.StartSync();
        window.StopUpdate();
        EXPECT_FALSE(window.open);
        EXPECT_EQ(frames, 5);
        EXPECT_EQ(FrameProblems(), "");
    }

    // In the event loop, a frame callback's frame is drawn once the dispatch that delivered it
    // has ended: a presentation that waits for the compositor brings the next callback in (as
    // lavapipe's does on sway), and drawing it inside the same dispatch would keep that
    // dispatch going for ever. So every frame is followed by onBeforeUpdate, and a close ends
    // the loop while frames chain as fast as they can.
    TEST_F(WindowFrames, ChainedFramesInTheEventLoopLeaveEachDispatchToEnd) {
        Window& window = Start(); // frame callbacks are done as soon as they are committed
        int frames = 0;
        int framesSinceBeforeUpdate = 0;
        EventListener<FrameTime> drawn(
            &window.onUpdate,
            [&](FrameTime) {
                frames++;
                if (++framesSinceBeforeUpdate > 1) {
                    ADD_FAILURE() << "two frames in one dispatch, at frame " << frames;
                    window.StopUpdate();
                    window.open = false;
                }
            },
            0);
        EventListener<void> between(
            &window.onBeforeUpdate,
            [&] {
                framesSinceBeforeUpdate = 0;
                if (frames == 20) {
                    compositor->Close();
                }
            },
            0);
        window.StartUpdate();
        window.Render();
        framesSinceBeforeUpdate = 0;
        frames = 0;
        VelmoraTest::ReadEventsOnPresent(Device::display);
        window.StartSync();
        VelmoraTest::ReadEventsOnPresent(nullptr);
        window.StopUpdate();
        EXPECT_FALSE(window.open);
        EXPECT_GE(frames, 20);
        EXPECT_EQ(FrameProblems(), "");
    }

    // A configure's frame is presented inside the dispatch that delivered the configure. The
    // presentation reads the socket (as lavapipe's does), and whatever it brings in waits for
    // the next dispatch, as on sway the configure that answers a floating window's commit of a
    // new size must: otherwise each answer keeps the dispatch going, and the loop serves no
    // frame and no close again.
    TEST_F(WindowFrames, AConfiguresFrameEndsItsDispatch) {
        Window& window = Start();
        window.Render();
        window.FollowCompositor(true);
        RoundTrip();
        int presentsThisDispatch = 0;
        int mostPresentsInADispatch = 0;
        EventListener<FrameTime> drawn(
            &window.onUpdate,
            // StartSync defers frames only while it dispatches.
            [&](FrameTime) { presentsThisDispatch += Window::deferFrames ? 1 : 0; }, 0);
        EventListener<void> between(
            &window.onBeforeUpdate,
            [&] {
                mostPresentsInADispatch = std::max(mostPresentsInADispatch, presentsThisDispatch);
                presentsThisDispatch = 0;
                if (window.width == 700) {
                    compositor->Close();
                }
            },
            0);
        compositor->Configure(0, 800, 600);
        compositor->Configure(0, 700, 500);
        VelmoraTest::ReadEventsOnPresent(Device::display);
        window.StartSync();
        VelmoraTest::ReadEventsOnPresent(nullptr);
        EXPECT_FALSE(window.open);
        EXPECT_EQ(mostPresentsInADispatch, 1);
        EXPECT_EQ(window.width, 700u);
        EXPECT_EQ(window.height, 500u);
        EXPECT_EQ(FrameProblems(), "");
    }

    // A resize between continuous frames takes effect at the next frame; the chain goes on.
    TEST_F(WindowFrames, ContinuousFramesFollowAResize) {
        Window& window = StartChained();
        const std::uint64_t before = beforeChain;
        compositor->FrameDone();
        RoundTrip();
        window.Resize(800, 600);
        for (int done = 0; done < 2; done++) {
            compositor->FrameDone();
            RoundTrip();
        }
        const std::vector<Message> attached = AttachedAfter(before);
        ASSERT_EQ(attached.size(), 4u);
        EXPECT_EQ(SizeOf(attached[1]), (BufferSize{640, 480}));
        EXPECT_EQ(SizeOf(attached[2]), (BufferSize{800, 600}));
        EXPECT_EQ(SizeOf(attached[3]), (BufferSize{800, 600}));
        EXPECT_EQ(updates, 3);
        EXPECT_EQ(FrameProblems(), "");
        window.StopUpdate();
    }

    // Windows drawing continuously, each closed while its next frame is still asked for, come
    // and go without leaving Vulkan objects or file descriptors behind. The first round also
    // brings up what the process keeps for every scene (the heaps, the frame slots' top-level
    // structures, the build scratch, the driver's shader cache).
    TEST_F(WindowFrames, ContinuouslyDrawingWindowsComeAndGoWithoutGrowth) {
        Connect(WaitingForFrameDone());
        VulkanObjects::Watch();
        VulkanObjects::RecordBuilds(false);
        // Small windows: what a round leaves behind does not depend on their size.
        const auto round = [&] {
            Open(320, 240);
            Chain();
            EXPECT_EQ(VulkanObjects::Live(VulkanObject::Surface), 1);
            EXPECT_EQ(VulkanObjects::Live(VulkanObject::Swapchain), 1);
            for (int done = 0; done < 3; done++) {
                compositor->FrameDone();
                RoundTrip();
            }
            EXPECT_EQ(AttachedAfter(beforeChain).size(), 4u);
            EXPECT_EQ(updates, 3);
            EXPECT_EQ(scene->window.frameCallbacks.size(), 1u);
            EXPECT_EQ(FrameProblems(), "");
            Close();
            RoundTrip();
            EXPECT_TRUE(Device::windows.empty());
        };
        round();
        const VelmoraTest::LiveCounts first = VulkanObjects::LiveAll();
        const int descriptors = VelmoraTest::SettledDescriptorCount();
        for (VulkanObject kind :
             {VulkanObject::Surface, VulkanObject::Swapchain, VulkanObject::Semaphore,
              VulkanObject::Pipeline, VulkanObject::ShaderModule}) {
            EXPECT_EQ(VulkanObjects::Live(kind), 0) << VulkanObjects::Summary();
        }
        for (int i = 1; i < 20; i++) {
            SCOPED_TRACE(testing::Message() << "round " << i + 1);
            round();
            ASSERT_TRUE(VulkanObjects::LiveAll() == first) << VulkanObjects::Summary();
        }
        VulkanObjects::RecordBuilds(true);
        EXPECT_EQ(VelmoraTest::SettledDescriptorCount(descriptors), descriptors);
    }

    // The present mode asked for is taken when the surface offers it, FIFO otherwise; frames
    // go on in each.
    TEST_F(WindowFrames, RequestedPresentModesAreUsedWhereSupported) {
        Window& window = Start();
        std::uint32_t count = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(Device::physDevice, window.vulkanSurface, &count,
                                                  nullptr);
        std::vector<VkPresentModeKHR> supported(count);
        vkGetPhysicalDeviceSurfacePresentModesKHR(Device::physDevice, window.vulkanSurface, &count,
                                                  supported.data());
        EXPECT_EQ(window.presentMode, VK_PRESENT_MODE_FIFO_KHR);
        for (VkPresentModeKHR mode : {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                      VK_PRESENT_MODE_FIFO_KHR}) {
            const bool offered =
                std::find(supported.begin(), supported.end(), mode) != supported.end();
            window.RequestPresentMode(mode);
            EXPECT_EQ(window.presentMode, offered ? mode : VK_PRESENT_MODE_FIFO_KHR) << mode;
            for (int frame = 0; frame < 3; frame++) {
                window.Render();
            }
            EXPECT_EQ(FrameProblems(), "") << mode;
        }
    }

    // A mode given at construction is in the window's first swapchain: one swapchain per
    // window, none made in FIFO first and replaced.
    TEST_F(WindowFrames, PresentModeGivenAtConstructionIsInTheFirstSwapchain) {
        Connect();
        VulkanObjects::Watch();
        for (VkPresentModeKHR mode : {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR,
                                      VK_PRESENT_MODE_FIFO_KHR}) {
            const std::int64_t before = VulkanObjects::Made(VulkanObject::Swapchain);
            Window window(320, 240, "Present mode", mode);
            std::uint32_t count = 0;
            vkGetPhysicalDeviceSurfacePresentModesKHR(Device::physDevice, window.vulkanSurface,
                                                      &count, nullptr);
            std::vector<VkPresentModeKHR> supported(count);
            vkGetPhysicalDeviceSurfacePresentModesKHR(Device::physDevice, window.vulkanSurface,
                                                      &count, supported.data());
            const bool offered =
                std::find(supported.begin(), supported.end(), mode) != supported.end();
            EXPECT_EQ(window.presentMode, offered ? mode : VK_PRESENT_MODE_FIFO_KHR) << mode;
            EXPECT_EQ(window.presentModeRequest, mode);
            EXPECT_EQ(VulkanObjects::Made(VulkanObject::Swapchain) - before, 1) << mode;
        }
        EXPECT_EQ(VulkanObjects::Live(VulkanObject::Swapchain), 0);
    }
} // namespace
