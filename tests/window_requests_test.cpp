// Requests a window makes beyond its construction, as the scripted compositor records them:
// the toplevel's application id, the standard cursor shapes of the cursor-shape protocol
// (with and without the compositor's cursor-shape manager), the toplevel's state requests,
// and Close, which ends the event loop as the compositor's close does. Presenting stays out
// of it; the windows are real (lavapipe, validation layer on).
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"

using namespace Velmora;
using VelmoraTest::Message;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::uint32_t IdOf(void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
    }

    void Roundtrip() {
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    }

    // A compositor of the test's own, and the device on it.
    void Connect(std::unique_ptr<ScriptedCompositor>& compositor,
                 VelmoraTest::CompositorOptions options) {
        compositor = std::make_unique<ScriptedCompositor>(std::move(options));
        ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        // The binds reach the compositor; the seat's capabilities come back, and its pointer
        // and keyboard are created.
        Roundtrip();
        Roundtrip();
    }

    // Each test in a process of its own (ctest), with a compositor of its own, which offers the
    // cursor-shape manager when the parameter says so.
    class WindowRequests : public testing::TestWithParam<bool> {
    protected:
        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            VelmoraTest::CompositorOptions options;
            if (GetParam()) {
                options.globals.push_back({VelmoraTest::GlobalKind::CursorShapeManager});
            }
            ASSERT_NO_FATAL_FAILURE(Connect(compositor, std::move(options)));
            window = std::make_unique<Window>(32, 32);
            Roundtrip();
        }

        void TearDown() override {
            window.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        std::uint32_t Enter() {
            const std::uint32_t serial = compositor->PointerEnter(IdOf(window->surface), 1, 1);
            Roundtrip();
            Roundtrip(); // the requests the enter made are recorded
            return serial;
        }

        std::vector<Message> Shapes() const {
            return compositor->Requests("wp_cursor_shape_device_v1", "set_shape");
        }

        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<Window> window;
    };

    TEST_P(WindowRequests, TheAppIdIsSentAsGiven) {
        window->SetAppId("org.velmora.Example");
        Roundtrip();
        const std::vector<Message> ids = compositor->Requests("xdg_toplevel", "set_app_id");
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(ids[0].object, IdOf(window->xdgToplevel));
        EXPECT_EQ(ids[0].String(0), "org.velmora.Example");
    }

    TEST_P(WindowRequests, StandardShapesReplaceTheCursorImageWhereTheCompositorHasThem) {
        if (!GetParam()) {
            EXPECT_THAT([&] { window->SetCursorShape(CursorShape::Text); },
                        testing::ThrowsMessage<std::runtime_error>(
                            testing::HasSubstr("wp_cursor_shape_manager_v1")));
            EXPECT_FALSE(window->cursorShape.has_value());
            // The cursor image works as before.
            window->SetCusorImage(8, 8);
            const std::uint32_t serial = Enter();
            const auto cursors = compositor->Requests("wl_pointer", "set_cursor");
            ASSERT_EQ(cursors.size(), 1u);
            EXPECT_EQ(cursors[0].Uint(0), serial);
            EXPECT_THAT(compositor->Requests("wp_cursor_shape_manager_v1"), testing::IsEmpty());
            return;
        }
        ASSERT_NE(Device::cursorShapeManager, nullptr);
        window->SetCusorImage(8, 8);
        const std::uint32_t first = Enter();
        ASSERT_EQ(compositor->Requests("wl_pointer", "set_cursor").size(), 1u);
        EXPECT_THAT(Shapes(), testing::IsEmpty()); // none chosen: the image shows

        // Each shape at once, on the pointer's enter serial, with its protocol value.
        const std::pair<CursorShape, std::uint32_t> shapes[] = {
            {CursorShape::Default, 1},   {CursorShape::Pointer, 4},     {CursorShape::Text, 9},
            {CursorShape::Crosshair, 8}, {CursorShape::Grab, 16},       {CursorShape::Grabbing, 17},
            {CursorShape::Move, 13},     {CursorShape::NotAllowed, 15}, {CursorShape::NResize, 19},
            {CursorShape::SResize, 22},  {CursorShape::EResize, 18},    {CursorShape::WResize, 25},
            {CursorShape::NeResize, 20}, {CursorShape::NwResize, 21},   {CursorShape::SeResize, 23},
            {CursorShape::SwResize, 24}, {CursorShape::EwResize, 26},   {CursorShape::NsResize, 27},
        };
        for (const auto& [shape, value] : shapes) {
            window->SetCursorShape(shape);
            Roundtrip();
            const std::vector<Message> sent = Shapes();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().Uint(0), first);
            EXPECT_EQ(sent.back().Uint(1), value) << static_cast<int>(shape);
        }
        EXPECT_EQ(Shapes().size(), std::size(shapes));
        // One shape device for the pointer.
        EXPECT_EQ(compositor->Requests("wp_cursor_shape_manager_v1", "get_pointer").size(), 1u);

        // The next enter shows the shape again, not the image.
        window->SetCursorShape(CursorShape::Crosshair);
        compositor->PointerLeave(IdOf(window->surface));
        const std::uint32_t second = Enter();
        EXPECT_EQ(Shapes().back().Uint(0), second);
        EXPECT_EQ(Shapes().back().Uint(1), 8u);
        EXPECT_EQ(compositor->Requests("wl_pointer", "set_cursor").size(), 1u);

        // Cleared: the image is back at once.
        window->ClearCursorShape();
        Roundtrip();
        const auto cursors = compositor->Requests("wl_pointer", "set_cursor");
        ASSERT_EQ(cursors.size(), 2u);
        EXPECT_EQ(cursors[1].Uint(0), second);
        EXPECT_EQ(cursors[1].Object(1), IdOf(window->cursorSurface));
    }

    INSTANTIATE_TEST_SUITE_P(CursorShapeManager, WindowRequests, testing::Bool(),
                             [](const testing::TestParamInfo<bool>& info) {
                                 return info.param ? "Offered" : "Absent";
                             });

    // ---- The toplevel's state, and Close ----

    class WindowState : public testing::Test {
    protected:
        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            ASSERT_NO_FATAL_FAILURE(Connect(compositor, {}));
        }

        void TearDown() override {
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        std::unique_ptr<ScriptedCompositor> compositor;
    };

    struct StateRequest {
        const char* name;
        void (*request)(Window&);
        // What the toplevel sends; the fullscreen request's output is null, the compositor's
        // choice.
        const char* sent;
        std::size_t arguments;
    };

    TEST_F(WindowState, EachStateRequestReachesTheToplevelAsItsOwnRequest) {
        const StateRequest requests[] = {
            {"fullscreen on", [](Window& w) { w.SetFullscreen(true); }, "set_fullscreen", 1},
            {"fullscreen off", [](Window& w) { w.SetFullscreen(false); }, "unset_fullscreen", 0},
            {"maximise on", [](Window& w) { w.SetMaximized(true); }, "set_maximized", 0},
            {"maximise off", [](Window& w) { w.SetMaximized(false); }, "unset_maximized", 0},
            {"minimise", [](Window& w) { w.Minimize(); }, "set_minimized", 0},
        };
        Window window(32, 32);
        Roundtrip();
        for (const StateRequest& row : requests) {
            SCOPED_TRACE(row.name);
            const std::size_t before = compositor->Requests().size();
            row.request(window);
            Roundtrip();
            const std::vector<Message> all = compositor->Requests();
            ASSERT_GT(all.size(), before);
            // The request, then the roundtrip's own wl_display.sync: nothing else, no commit.
            const std::vector<Message> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end() - 1);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].interface, "xdg_toplevel");
            EXPECT_EQ(sent[0].object, IdOf(window.xdgToplevel));
            EXPECT_EQ(sent[0].name, row.sent);
            ASSERT_EQ(sent[0].args.size(), row.arguments);
            for (const VelmoraTest::Argument& argument : sent[0].args) {
                EXPECT_TRUE(argument.null);
            }
            EXPECT_TRUE(window.open);
        }
    }

    // Ends the event loop through the compositor if nothing else has within the limit, so that
    // a close that does not end it fails the test instead of hanging it.
    class CloseWatchdog {
    public:
        CloseWatchdog(ScriptedCompositor& compositor, std::uint32_t surface)
            : thread([this, &compositor, surface] {
                  std::unique_lock lock(mutex);
                  if (!done.wait_for(lock, std::chrono::seconds(60), [this] { return ended; })) {
                      fired = true;
                      compositor.Close(surface);
                  }
              }) {}
        ~CloseWatchdog() { Stop(); }
        CloseWatchdog(const CloseWatchdog&) = delete;
        CloseWatchdog& operator=(const CloseWatchdog&) = delete;

        // Whether the watchdog had to close the window.
        bool Stop() {
            {
                std::lock_guard lock(mutex);
                ended = true;
            }
            done.notify_one();
            if (thread.joinable()) {
                thread.join();
            }
            return fired;
        }

    private:
        std::mutex mutex;
        std::condition_variable done;
        bool ended = false;
        bool fired = false;
        std::thread thread;
    };

    struct CloseWay {
        const char* name;
        // Arranges for the window to close once StartSync runs (or before).
        std::function<void(Window&, ScriptedCompositor&, EventListener<void>&)> close;
        // Whether the compositor's own close event is the way (then it is expected).
        bool byCompositor;
    };

    TEST_F(WindowState, CloseEndsTheEventLoopAsTheCompositorsCloseDoes) {
        compositor->SendKeymapLayout("us");
        Roundtrip();
        const CloseWay ways[] = {
            {"the compositor's close event",
             [](Window& w, ScriptedCompositor& c, EventListener<void>&) {
                 c.Close(IdOf(w.surface));
             },
             true},
            {"Close from a key's listener",
             [](Window& w, ScriptedCompositor& c, EventListener<void>& listener) {
                 listener.SetEvent(
                     &w.onKeyDown[static_cast<int>(VelmoraKeys::Q)], [&w] { w.Close(); }, 0);
                 c.Key(16, 1); // evdev KEY_Q
             },
             false},
            {"Close from onBeforeUpdate",
             [](Window& w, ScriptedCompositor& c, EventListener<void>& listener) {
                 listener.SetEvent(&w.onBeforeUpdate, [&w] { w.Close(); }, 0);
                 c.Ping(7); // an event, so that a dispatch returns
             },
             false},
            {"Close before StartSync",
             [](Window& w, ScriptedCompositor&, EventListener<void>&) { w.Close(); }, false},
        };
        for (const CloseWay& way : ways) {
            SCOPED_TRACE(way.name);
            Window window(32, 32);
            const std::uint32_t surface = IdOf(window.surface);
            compositor->KeyboardEnter(surface);
            Roundtrip();
            std::vector<bool> openDuringClose;
            EventListener<void> closing(
                &window.onClose, [&] { openDuringClose.push_back(window.open); }, 0);
            EventListener<void> listener;
            const std::size_t closeEvents = compositor->Events("xdg_toplevel", "close").size();

            way.close(window, *compositor, listener);
            CloseWatchdog watchdog(*compositor, surface);
            window.StartSync();
            EXPECT_FALSE(watchdog.Stop()) << "StartSync ran on until the compositor closed";

            EXPECT_FALSE(window.open);
            EXPECT_EQ(openDuringClose, std::vector<bool>{true}) << "onClose once, before open";
            EXPECT_EQ(compositor->Events("xdg_toplevel", "close").size() - closeEvents,
                      way.byCompositor ? 1u : 0u);
        }
    }
} // namespace
