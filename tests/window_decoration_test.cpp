// Client-side decorations through libdecor's plugin on the scripted compositor, which offers
// no decoration manager: the decoration surfaces around the content, the close button, moving
// and resizing by the frame, and the content's size and pointer coordinates left alone.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_support.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::GlobalKind;
using VelmoraTest::Message;
using VelmoraTest::ProxyId;
using VelmoraTest::ScriptedCompositor;

namespace {
    constexpr std::uint32_t buttonLeft = 272;

    // A decoration surface: a subsurface of the content, where it lies relative to the
    // content and the size of the buffer it shows.
    struct DecorationSurface {
        std::uint32_t surface = 0;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    std::vector<DecorationSurface> DecorationSurfaces(const ScriptedCompositor& compositor,
                                                      std::uint32_t content) {
        std::map<std::uint32_t, DecorationSurface> bySubsurface;
        for (const Message& request : compositor.Requests("wl_subcompositor", "get_subsurface")) {
            if (request.Object(2) == content) {
                bySubsurface[request.Uint(0)].surface = request.Object(1);
            }
        }
        for (const Message& request : compositor.Requests("wl_subsurface", "set_position")) {
            if (auto found = bySubsurface.find(request.object); found != bySubsurface.end()) {
                found->second.x = request.Int(0);
                found->second.y = request.Int(1);
            }
        }
        std::vector<DecorationSurface> surfaces;
        for (auto& [subsurface, decoration] : bySubsurface) {
            if (const auto content = compositor.CommittedContent(decoration.surface)) {
                decoration.width = content->width;
                decoration.height = content->height;
            }
            surfaces.push_back(decoration);
        }
        return surfaces;
    }
} // namespace

// Each test starts its own compositor, and the process-wide Device connects to it once: run
// through ctest, every test has a process of its own.
class WindowDecoration : public testing::Test {
protected:
    std::unique_ptr<ScriptedCompositor> compositor;

    void SetUp() override {
        if (Device::display != nullptr) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
        CompositorOptions options;
        options.globals = VelmoraTest::RequiredGlobals();
        options.globals.push_back({GlobalKind::Subcompositor});
        options.globals.push_back({GlobalKind::Seat});
        compositor = std::make_unique<ScriptedCompositor>(std::move(options));
        VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        Window::clientSideDecorations = true;
    }

    void TearDown() override {
        Window::clientSideDecorations = false;
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
    }

    void RoundTrip() {
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
    }

    // The title bar: the decoration surface right above the content, as wide as it.
    std::optional<DecorationSurface> TitleBar(const Window& window) const {
        for (const DecorationSurface& surface :
             DecorationSurfaces(*compositor, ProxyId(window.surface))) {
            if (surface.x == 0 && surface.y < 0 && surface.y + surface.height == 0 &&
                surface.width == window.logicalWidth) {
                return surface;
            }
        }
        return std::nullopt;
    }

    // The border: the decoration surface that reaches past the content on every side.
    std::optional<DecorationSurface> Border(const Window& window) const {
        for (const DecorationSurface& surface :
             DecorationSurfaces(*compositor, ProxyId(window.surface))) {
            if (surface.x < 0 && surface.y < 0 && surface.x + surface.width > window.logicalWidth &&
                surface.y + surface.height > window.logicalHeight) {
                return surface;
            }
        }
        return std::nullopt;
    }

    // A left click at (x, y) of a surface, the pointer coming from outside.
    void Click(std::uint32_t surface, double x, double y) {
        compositor->PointerEnter(surface, x, y);
        compositor->PointerMotion(x, y);
        compositor->PointerButton(buttonLeft, 1);
        compositor->PointerButton(buttonLeft, 0);
    }
};

TEST_F(WindowDecoration, TitleBarAndBorderSurroundTheContentWhichKeepsItsSize) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    ASSERT_NE(window.decorFrame, nullptr);
    EXPECT_EQ(window.decoration, nullptr);
    EXPECT_TRUE(window.configured);

    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title) << "no title bar above the content";
    EXPECT_GT(title->height, 0);
    EXPECT_TRUE(Border(window)) << "no border around the content";
    // The content is what the program draws, at its own size.
    EXPECT_EQ(window.width, 640u);
    EXPECT_EQ(window.height, 480u);
    EXPECT_EQ(window.logicalWidth, 640);
    EXPECT_EQ(window.logicalHeight, 480);
    // The window's geometry is the content with its title bar.
    const std::vector<Message> geometry =
        compositor->Requests("xdg_surface", "set_window_geometry");
    ASSERT_FALSE(geometry.empty());
    EXPECT_EQ(geometry.back().Int(0), 0);
    EXPECT_EQ(geometry.back().Int(1), -title->height);
    EXPECT_EQ(geometry.back().Int(2), 640);
    EXPECT_EQ(geometry.back().Int(3), 480 + title->height);
    const std::vector<Message> titles = compositor->Requests("xdg_toplevel", "set_title");
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back().String(0), "Decorated");

    window.StartInit();
    window.FinishInit();
    VelmoraTest::PresentOnce(window);
}

TEST_F(WindowDecoration, CloseButtonClosesLikeTheCompositor) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title);
    std::vector<bool> openAtClose;
    EventListener<void> listener(&window.onClose, [&] { openAtClose.push_back(window.open); }, 0);

    // The close button is the rightmost one of the title bar.
    Click(title->surface, title->width - 8.0, title->height / 2.0);
    window.StartSync();

    EXPECT_FALSE(window.open);
    EXPECT_EQ(openAtClose, std::vector<bool>{true});
    EXPECT_TRUE(compositor->Requests("xdg_toplevel", "move").empty());
}

TEST_F(WindowDecoration, PressOnTheTitleBarMovesTheWindow) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title);
    bool clicked = false;
    EventListener<void> listener(&window.onMouseLeftClick, [&] { clicked = true; }, 0);

    compositor->PointerEnter(title->surface, 100.0, title->height / 2.0);
    compositor->PointerMotion(100.0, title->height / 2.0);
    // Far from time 0, from which the plugin would otherwise take it for a double click.
    const std::uint32_t press = compositor->PointerButton(buttonLeft, 1, 10000);
    RoundTrip();

    const std::vector<Message> moves = compositor->Requests("xdg_toplevel", "move");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].Uint(1), press);
    EXPECT_TRUE(window.open);
    // The press belongs to the decorations, not to the content.
    EXPECT_FALSE(clicked);
}

TEST_F(WindowDecoration, DoubleClickOnTheTitleBarMaximisesAFollowingWindow) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    window.FollowCompositor(true);
    RoundTrip();
    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title);

    compositor->PointerEnter(title->surface, 100.0, title->height / 2.0);
    compositor->PointerMotion(100.0, title->height / 2.0, 10000);
    for (std::uint32_t time : {10010u, 10150u}) {
        compositor->PointerButton(buttonLeft, 1, time);
        compositor->PointerButton(buttonLeft, 0, time + 20);
    }
    RoundTrip();

    EXPECT_EQ(compositor->Requests("xdg_toplevel", "set_maximized").size(), 1u);
}

// Where a press on the border of a window that follows the compositor resizes it from: the
// point in content coordinates and the xdg_toplevel resize edge expected.
struct EdgeCase {
    const char* name;
    double x;
    double y;
    std::uint32_t edge;
};

class WindowDecorationEdge : public WindowDecoration,
                             public testing::WithParamInterface<EdgeCase> {};

TEST_P(WindowDecorationEdge, PressOnTheBorderResizesFromThatEdge) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    window.FollowCompositor(true);
    RoundTrip();
    const std::optional<DecorationSurface> border = Border(window);
    ASSERT_TRUE(border);

    compositor->PointerEnter(border->surface, GetParam().x - border->x, GetParam().y - border->y);
    const std::uint32_t press = compositor->PointerButton(buttonLeft, 1);
    RoundTrip();

    const std::vector<Message> resizes = compositor->Requests("xdg_toplevel", "resize");
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].Uint(1), press);
    EXPECT_EQ(resizes[0].Uint(2), GetParam().edge);
}

// The title bar lies above the content (y < 0); the border reaches 5 pixels past the window.
INSTANTIATE_TEST_SUITE_P(
    Edges, WindowDecorationEdge,
    testing::Values(EdgeCase{"Left", -5.0, 240.0, 4}, EdgeCase{"Right", 644.0, 240.0, 8},
                    EdgeCase{"Bottom", 320.0, 484.0, 2}, EdgeCase{"BottomRight", 644.0, 484.0, 10}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST_F(WindowDecoration, FixedSizeWindowIsNotResizedByItsBorder) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    const std::optional<DecorationSurface> border = Border(window);
    ASSERT_TRUE(border);

    compositor->PointerEnter(border->surface, -5.0 - border->x, 240.0 - border->y);
    compositor->PointerButton(buttonLeft, 1);
    RoundTrip();

    EXPECT_TRUE(compositor->Requests("xdg_toplevel", "resize").empty());
}

TEST_F(WindowDecoration, FollowingWindowTakesTheContentSizeOfAConfigure) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    window.FollowCompositor(true);
    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title);

    // The compositor sizes the whole window; the title bar comes off the content.
    compositor->Configure(0, 800, 600);
    RoundTrip();

    EXPECT_EQ(window.width, 800u);
    EXPECT_EQ(window.height, static_cast<std::uint32_t>(600 - title->height));
    const std::optional<DecorationSurface> resizedTitle = TitleBar(window);
    ASSERT_TRUE(resizedTitle) << "the title bar did not follow the content";
    EXPECT_EQ(resizedTitle->width, 800);
}

TEST_F(WindowDecoration, PointerOnTheContentKeepsItsCoordinates) {
    Window window(640, 480, "Decorated");
    RoundTrip();
    const std::optional<DecorationSurface> title = TitleBar(window);
    ASSERT_TRUE(title);
    int moves = 0;
    EventListener<void> listener(&window.onMouseMove, [&] { moves++; }, 0);

    compositor->PointerEnter(ProxyId(window.surface), 100.5, 50.25);
    compositor->PointerMotion(120.5, 60.25);
    RoundTrip();
    EXPECT_EQ(window.currentMousePos.x, 120.5f);
    EXPECT_EQ(window.currentMousePos.y, 60.25f);
    const int movesOnContent = moves;

    // Over the title bar the content hears of no motion.
    compositor->PointerLeave(ProxyId(window.surface));
    compositor->PointerEnter(title->surface, 10.0, 10.0);
    compositor->PointerMotion(20.0, 12.0);
    RoundTrip();
    EXPECT_EQ(moves, movesOnContent);
    EXPECT_EQ(window.currentMousePos.x, 120.5f);
    EXPECT_EQ(window.currentMousePos.y, 60.25f);
}

TEST_F(WindowDecoration, NothingOfTheDecorationsStaysAfterTheWindow) {
    RoundTrip();
    const int filesBefore = VelmoraTest::OpenFileCount();
    {
        Window window(640, 480, "Decorated");
        RoundTrip();
        ASSERT_TRUE(TitleBar(window));
        window.Release();
        Device::ReleaseDecorationContext();
        RoundTrip();
    }
    EXPECT_EQ(VelmoraTest::OpenFileCount(), filesBefore);
    EXPECT_EQ(compositor->Requests("wl_buffer", "destroy").size(),
              compositor->Requests("wl_shm_pool", "create_buffer").size());
    EXPECT_EQ(compositor->Requests("wl_surface", "destroy").size(),
              compositor->Requests("wl_compositor", "create_surface").size());
}
