// Compositors that misbehave, against a real window on lavapipe with the validation layer: one
// that goes away while the event loop runs, one that sends seat events for surfaces that are
// no window's (or that the client destroyed), one that sends keymaps of the wrong format or of
// sizes that cannot be mapped, and one that offers only the three required globals.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/soak_support.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::ScriptedCompositor;

namespace {
    constexpr std::uint32_t keyY = 21; // evdev; Z on the German layout
    constexpr std::uint32_t keyA = 30;
    constexpr std::uint32_t pressed = 1;
    constexpr std::uint32_t released = 0;

    std::uint32_t IdOf(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }

    void Roundtrip() {
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    }

    // Counts the invocations of the events it watches.
    struct Counter {
        int count = 0;
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        std::vector<std::unique_ptr<EventListener<VelmoraKeys>>> keyListeners;
        std::vector<VelmoraKeys> keys;

        void Watch(Event<void>& event) {
            listeners.push_back(
                std::make_unique<EventListener<void>>(&event, [this] { count++; }, 0));
        }
        void Watch(Event<VelmoraKeys>& event) {
            keyListeners.push_back(std::make_unique<EventListener<VelmoraKeys>>(
                &event,
                [this](VelmoraKeys key) {
                    count++;
                    keys.push_back(key);
                },
                0));
        }
    };

    // Each test has a process of its own (ctest runs them one by one): Device connects once.
    class Faults : public testing::Test {
    protected:
        void Start(CompositorOptions options = {}) {
            compositor = std::make_unique<ScriptedCompositor>(std::move(options));
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            // The binds reach the compositor; the seat's capabilities come back.
            Roundtrip();
            Roundtrip();
        }

        void OpenWindow(std::uint32_t width = 64, std::uint32_t height = 48) {
            window = std::make_unique<Window>(width, height, "HelloVulkan");
            surfaceId = IdOf(window->surface);
            Roundtrip();
        }

        // Pointer focus on the window and the given layout.
        void Focus(const char* layout) {
            compositor->SendKeymapLayout(layout);
            compositor->PointerEnter(surfaceId, 1, 1);
            Roundtrip();
            ASSERT_EQ(Device::focusedWindow, window.get());
        }

        void TearDown() override {
            window.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<Window> window;
        std::uint32_t surfaceId = 0;
    };

    // ---- The compositor goes away while the event loop runs ----

    enum class Departure { Disconnect, ProtocolError };

    class CompositorGone : public Faults, public testing::WithParamInterface<Departure> {};

    TEST_P(CompositorGone, EventLoopReturnsWithTheWindowStillOpen) {
        Start();
        OpenWindow();
        Counter beforeUpdate;
        beforeUpdate.Watch(window->onBeforeUpdate);
        Counter closes;
        closes.Watch(window->onClose);

        // The compositor leaves once the loop has answered a ping, so while StartSync waits
        // in its dispatch.
        const std::uint32_t surface = surfaceId;
        std::thread leaver([this, surface] {
            compositor->WaitForRequest("xdg_wm_base", "pong");
            if (GetParam() == Departure::Disconnect) {
                compositor->Disconnect();
            } else {
                compositor->PostError(surface, 0, "scripted fault");
            }
        });
        compositor->Ping(7);
        window->StartSync();
        leaver.join();

        EXPECT_TRUE(window->open);
        EXPECT_EQ(closes.count, 0);
        EXPECT_GE(beforeUpdate.count, 1);
        EXPECT_NE(wl_display_get_error(Device::display), 0);
        // Another loop on the dead connection returns at once as well.
        window->StartSync();
        EXPECT_TRUE(window->open);
        // The window releases its objects on the dead connection without a fault.
        window.reset();
    }

    INSTANTIATE_TEST_SUITE_P(Soak, CompositorGone,
                             testing::Values(Departure::Disconnect, Departure::ProtocolError),
                             [](const testing::TestParamInfo<Departure>& info) {
                                 return info.param == Departure::Disconnect ? "Disconnect"
                                                                            : "ProtocolError";
                             });

    // ---- Seat events for surfaces of no window ----

    TEST_F(Faults, EnterEventsForSurfacesOfNoWindowChangeNothingRoundAfterRound) {
        Start();
        OpenWindow();
        Focus("us");
        window->SetCusorImage(8, 8);
        wl_surface* stranger = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        const std::uint32_t strangerId = IdOf(stranger);
        const std::uint32_t cursorId = IdOf(window->cursorSurface);

        Counter enters, leaves, moves, downs, ups;
        enters.Watch(window->onMouseEnter);
        leaves.Watch(window->onMouseLeave);
        moves.Watch(window->onMouseMove);
        downs.Watch(window->onAnyKeyDown);
        ups.Watch(window->onAnyKeyUp);
        const int descriptors = VelmoraTest::OpenDescriptorCount();

        constexpr int rounds = 200;
        for (int round = 0; round < rounds; round++) {
            // Surfaces the client has but no window owns: the cursor's and a stranger.
            compositor->PointerEnter(strangerId, 3, 3);
            compositor->PointerEnter(cursorId, 3, 3);
            compositor->KeyboardEnter(strangerId);
            compositor->KeyboardEnter(cursorId);
            // A surface destroyed before the events are read: they carry a null surface.
            wl_surface* doomed = wl_compositor_create_surface(Device::compositor);
            Roundtrip();
            const std::uint32_t doomedId = IdOf(doomed);
            wl_surface_destroy(doomed);
            compositor->PointerEnter(doomedId, 4, 4);
            compositor->KeyboardEnter(doomedId);
            compositor->KeyboardLeave(doomedId);
            Roundtrip();
            ASSERT_EQ(Device::focusedWindow, window.get()) << "round " << round;
            ASSERT_EQ(Device::keyboardFocusedWindow, nullptr) << "round " << round;

            // The window keeps getting its input.
            compositor->PointerMotion(5, 6);
            compositor->Key(keyA, pressed);
            compositor->Key(keyA, released);
            // A leave names the stranger: the pointer leaves whatever it was on.
            compositor->PointerLeave(strangerId);
            compositor->PointerEnter(surfaceId, 1, 1);
            Roundtrip();
        }
        EXPECT_EQ(moves.count, rounds);
        EXPECT_EQ(downs.count, rounds);
        EXPECT_EQ(ups.count, rounds);
        EXPECT_EQ(leaves.count, rounds);
        EXPECT_EQ(enters.count, rounds);
        EXPECT_THAT(downs.keys, testing::Each(VelmoraKeys::A));
        EXPECT_FLOAT_EQ(window->currentMousePos.x, 5.0f);
        EXPECT_EQ(VelmoraTest::OpenDescriptorCount(), descriptors);
        wl_surface_destroy(stranger);
    }

    // ---- Keymaps that cannot be used ----

    enum class Content {
        Terminated,   // a compiled keymap followed by its NUL
        Unterminated, // the same text without NUL, padded with blanks to whole pages
        Garbage,      // text that does not compile
        Pipe,         // a descriptor that cannot be mapped
    };

    struct KeymapCase {
        const char* name;
        std::uint32_t format;
        Content content;
        // The size the event announces: the file's own size plus `extra`, or `fixed`.
        std::int64_t extra = 0;
        std::optional<std::uint32_t> fixed;
        bool accepted = false; // the keymap replaces the previous one
    };

    std::string PadToPages(std::string text) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        text.resize((text.size() / page + 1) * page, ' ');
        return text;
    }

    class BadKeymap : public Faults, public testing::WithParamInterface<KeymapCase> {
    protected:
        // A descriptor with the case's content (the caller closes it), its memfd name and
        // its size.
        struct File {
            int fd = -1;
            std::string name;
            std::uint32_t size = 0;
        };

        File Make(Content content) {
            File file;
            if (content == Content::Pipe) {
                int fds[2];
                EXPECT_EQ(pipe(fds), 0);
                pipeWriter = fds[1];
                file.fd = fds[0];
                file.size = 4096;
                return file;
            }
            std::string text = ScriptedCompositor::KeymapText("us");
            if (content == Content::Terminated) {
                text.push_back('\0');
            } else if (content == Content::Unterminated) {
                text = PadToPages(text);
            } else {
                text = "xkb_keymap { nothing that compiles";
            }
            file.name = std::string("velmora-soak-keymap-") + GetParam().name;
            file.fd = memfd_create(file.name.c_str(), MFD_CLOEXEC);
            EXPECT_GE(file.fd, 0);
            EXPECT_EQ(write(file.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            file.size = static_cast<std::uint32_t>(text.size());
            return file;
        }

        void TearDown() override {
            if (pipeWriter >= 0) {
                close(pipeWriter);
            }
            Faults::TearDown();
        }

        int pipeWriter = -1;
    };

    TEST_P(BadKeymap, NothingCrashesAndAnUnusableKeymapKeepsThePreviousOne) {
        const KeymapCase& c = GetParam();
        Start();
        OpenWindow();
        Focus("de");
        auto* keymapBefore = Device::xkb_keymap;
        auto* stateBefore = Device::xkb_state;
        const int descriptors = VelmoraTest::OpenDescriptorCount();

        File file = Make(c.content);
        const std::uint32_t size =
            c.fixed ? *c.fixed : static_cast<std::uint32_t>(std::int64_t{file.size} + c.extra);
        testing::internal::CaptureStderr(); // the diagnostics of the refusals
        compositor->SendKeymapFd(c.format, file.fd, size);
        close(file.fd);
        Roundtrip();
        const std::string diagnostics = testing::internal::GetCapturedStderr();

        // The descriptor the client received is closed again, whatever became of it.
        if (!file.name.empty()) {
            EXPECT_FALSE(ScriptedCompositor::FdIsOpen(file.name));
        }
        if (pipeWriter >= 0) {
            // No read end is left: writing would fail.
            pollfd writer{pipeWriter, POLLOUT, 0};
            ASSERT_EQ(poll(&writer, 1, 0), 1);
            EXPECT_TRUE(writer.revents & POLLERR);
            close(pipeWriter);
            pipeWriter = -1;
        }
        EXPECT_EQ(VelmoraTest::OpenDescriptorCount(), descriptors);
        if (c.accepted) {
            EXPECT_NE(Device::xkb_keymap, keymapBefore);
        } else {
            EXPECT_EQ(Device::xkb_keymap, keymapBefore) << diagnostics;
            EXPECT_EQ(Device::xkb_state, stateBefore);
        }
        ASSERT_NE(Device::xkb_state, nullptr);

        // Keys go on with the layout in use: Y of the US layout, or Z of the German one.
        Counter downs;
        downs.Watch(window->onAnyKeyDown);
        compositor->Key(keyY, pressed);
        compositor->Key(keyY, released);
        Roundtrip();
        EXPECT_THAT(downs.keys, testing::ElementsAre(c.accepted ? VelmoraKeys::Y : VelmoraKeys::Z));
    }

    constexpr std::uint32_t everything = 0xFFFFFFFFu;
    constexpr std::int64_t twoPages = 8192;

    INSTANTIATE_TEST_SUITE_P(
        Soak, BadKeymap,
        testing::Values(
            // Well-formed keymaps, as a reference for the rest.
            KeymapCase{"Valid", 1, Content::Terminated, 0, std::nullopt, true},
            KeymapCase{"ValidWithoutNul", 1, Content::Unterminated, 0, std::nullopt, true},
            // No XKB text at all, or a format that is not XKB.
            KeymapCase{"FormatNoKeymap", 0, Content::Terminated, 0, std::nullopt, false},
            KeymapCase{"FormatUnknown", 2, Content::Terminated, 0, std::nullopt, false},
            KeymapCase{"DoesNotCompile", 1, Content::Garbage, 0, std::nullopt, false},
            // Sizes that cannot be mapped.
            KeymapCase{"SizeZero", 1, Content::Terminated, 0, 0u, false},
            KeymapCase{"NotMappable", 1, Content::Pipe, 0, std::nullopt, false},
            // Sizes that reach past the end of the file, whose pages cannot be read (SIGBUS):
            // the client reads only what the file holds, which is a keymap here.
            KeymapCase{"SizeBeyondTheFile", 1, Content::Terminated, twoPages, std::nullopt, true},
            KeymapCase{"UnterminatedSizeBeyondTheFile", 1, Content::Unterminated, twoPages,
                       std::nullopt, true},
            KeymapCase{"HugeSize", 1, Content::Terminated, 0, everything, true},
            KeymapCase{"UnterminatedHugeSize", 1, Content::Unterminated, 0, everything, true}),
        [](const testing::TestParamInfo<KeymapCase>& info) { return info.param.name; });

    // ---- Only the three required globals ----

    // The sample's triangle scene: pipeline from the sample's shaders, one bottom-level
    // structure, three top-level ones and the descriptors of the window's images.
    class Scene {
    public:
        Scene(Window& window, const std::filesystem::path& dir) {
            VkCommandBuffer cmd = window.StartInit();
            descriptorHeap.Initialize(1, 1, 0);
            VkSpecializationMapEntry heapSlotEntry{0, 0, 2};
            VkSpecializationInfo heapSlot{1, &heapSlotEntry, 2,
                                          &DescriptorHeapVulkan::bufferStartElement};
            VulkanShader shaders[3] = {
                VulkanShader(dir / "raygen.spv", "main", VK_SHADER_STAGE_RAYGEN_BIT_KHR, &heapSlot),
                VulkanShader(dir / "miss.spv", "main", VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                VulkanShader(dir / "closesthit.spv", "main", VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR,
                             nullptr)};
            pipeline.Init(cmd, {.raygen = {&shaders[0]},
                                .miss = {&shaders[1]},
                                .hitGroups = {{.closestHit = &shaders[2]}}});

            Vector<float, 3, 3> vertices[] = {
                {-150.0f, -150.0f, 100.0f}, {0.0f, 150.0f, 100.0f}, {150.0f, -150.0f, 100.0f}};
            std::uint32_t indices[] = {2, 1, 0};
            mesh.Build(vertices, indices, cmd);
            element.instance.transform = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
            element.instance.mask = 0xFF;
            element.instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
            element.instance.accelerationStructureReference = mesh.blasAddr;
            RenderingElement3D::elements.push_back(&element);
            for (std::uint32_t i = 0; i < Window::numFrames; i++) {
                RenderingElement3D::BuildTLAS(cmd, i);
            }
            window.FinishInit();
            WriteDescriptors(window);
            rewrite.SetEvent(
                &window.onSwapchainRecreated, [&window] { WriteDescriptors(window); }, 0);
            follow.SetEvent(
                &window.onFrameImageChanged,
                [](const FrameImage& changed) {
                    VelmoraTest::WriteStorageImageDescriptor(changed.slot, changed.view);
                },
                0);
            window.pipeline = &pipeline;
            window.descriptorHeap = &descriptorHeap;
        }
        Scene(const Scene&) = delete;
        Scene& operator=(const Scene&) = delete;
        ~Scene() { std::erase(RenderingElement3D::elements, &element); }

    private:
        static void WriteDescriptors(const Window& window) {
            DescriptorWrites writes;
            for (std::uint32_t i = 0; i < Window::numFrames; i++) {
                writes.AccelerationStructure(i, 0, RenderingElement3D::tlases[i].address);
                if (i < window.imageViews.size()) {
                    writes.StorageImage(i, 0, window.imageViews[i]);
                }
            }
            writes.Write();
        }

        DescriptorHeapVulkan descriptorHeap;
        PipelineRTVulkan pipeline;
        Mesh mesh;
        RenderingElement3D element;
        EventListener<void> rewrite;
        EventListener<FrameImage> follow;
    };

    // Blue, green, red of a pixel of an ARGB8888 or XRGB8888 buffer.
    std::array<int, 3> Bgr(const VelmoraTest::ShmContent& content, int x, int y) {
        const std::uint8_t* p =
            content.bytes.data() + static_cast<std::size_t>(y) * content.stride + x * 4;
        return {p[0], p[1], p[2]};
    }

    TEST_F(Faults, RequiredGlobalsAloneOpenTheWindowAndShowAFrame) {
        CompositorOptions options;
        options.globals = VelmoraTest::RequiredGlobals();
        Start(options);
        ASSERT_EQ(Device::manager, nullptr);
        ASSERT_EQ(Device::wpViewporter, nullptr);
        ASSERT_EQ(Device::fractionalScaleManager, nullptr);
        OpenWindow(1280, 720);
        EXPECT_TRUE(window->configured);
        EXPECT_EQ(window->scale, 1.0f);
        const char* shaderDir = std::getenv("VELMORA_SHADER_DIR");
        ASSERT_NE(shaderDir, nullptr) << "VELMORA_SHADER_DIR names the sample's shaders";
        {
            Scene scene(*window, shaderDir);
            window->Render();
            Roundtrip();
            const auto content = compositor->CommittedContent(surfaceId);
            ASSERT_TRUE(content.has_value());
            ASSERT_EQ(content->width, 1280);
            ASSERT_EQ(content->height, 720);
            ASSERT_LE(content->format, 1u);
            // The miss colour in a corner, the triangle at the centre.
            const std::array<int, 3> miss = {102, 51, 26};
            const std::array<int, 3> corner = Bgr(*content, 10, 10);
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(corner[c], miss[c], 2) << "channel " << c;
            }
            const std::array<int, 3> centre = Bgr(*content, 640, 360);
            int difference = 0;
            for (int c = 0; c < 3; c++) {
                difference = std::max(difference, std::abs(centre[c] - miss[c]));
            }
            EXPECT_GT(difference, 40) << "the centre shows the miss colour";
            window->pipeline = nullptr;
        }
    }
} // namespace
