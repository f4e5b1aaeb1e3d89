// Requests a window makes beyond its construction, as the scripted compositor records them:
// the toplevel's application id and the standard cursor shapes of the cursor-shape protocol,
// with and without the compositor's cursor-shape manager. Presenting stays out of it; the
// windows are real (lavapipe, validation layer on).
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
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
            compositor = std::make_unique<ScriptedCompositor>(std::move(options));
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            Roundtrip(); // the seat's pointer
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
} // namespace
