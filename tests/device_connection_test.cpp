// The compositor half of Device start-up against the scripted compositor: which globals are
// bound, at which versions, what is required, pings and global removal.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::AnnouncedGlobal;
using VelmoraTest::Bind;
using VelmoraTest::CompositorOptions;
using VelmoraTest::GlobalKind;
using VelmoraTest::ScriptedCompositor;

namespace {
    // Takes void* so that each of the Wayland object types passes without a cast at the call. The
    // result is the id the object has on the wire, so it can be compared with the ids the
    // compositor records in Bind::id and in a request's object. The pointer must not be null,
    // because libwayland reads the id from the proxy itself.
    std::uint32_t IdOf(void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
    }

    // Replaces just the list of announced globals and leaves the other options at their defaults.
    // Order counts: the duplicate tests below depend on which entry comes first.
    CompositorOptions WithGlobals(std::vector<AnnouncedGlobal> globals) {
        CompositorOptions options;
        options.globals = std::move(globals);
        return options;
    }

    // Keeps the compositor's order, so at(0) is the earliest bind of that interface and at(1) the
    // next. An interface that was never bound gives an empty result, and at(0) on it throws and
    // fails the test.
    std::vector<Bind> BindsOf(const ScriptedCompositor& compositor, const std::string& interface) {
        std::vector<Bind> result;
        for (const Bind& bind : compositor.Binds()) {
            if (bind.interface == interface) {
                result.push_back(bind);
            }
        }
        return result;
    }

    // The compositor half, then one more roundtrip: the binds made while the first roundtrip
    // ran are only sent with the next flush.
    void Connect() {
        Device::InitializeCompositor();
        // A failed assertion leaves this helper alone, not the calling test, which carries on with
        // its own checks.
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    }

    // Device keeps process-wide state; every test starts from the state before main.
    class DeviceConnection : public testing::Test {
    protected:
        // Drops the pointers without releasing what they refer to, so it may run only when no
        // connection is open. Tests that expect a member to stay null, such as an optional global
        // that is not announced, depend on this reset. Tests that loop over several compositors
        // call it again for each round.
        void SetUp() override {
            Device::display = nullptr;
            Device::compositor = nullptr;
            Device::shm = nullptr;
            Device::xdgWmBase = nullptr;
            Device::manager = nullptr;
            Device::wpViewporter = nullptr;
            Device::fractionalScaleManager = nullptr;
        }
        // Also runs after failed start-ups, and once more after tests that already called it in a
        // loop, so DisconnectCompositor has to cope with having nothing to close. In the other
        // tests the local compositor is already destroyed by this point.
        void TearDown() override { Device::DisconnectCompositor(); }
    };

    TEST_F(DeviceConnection, BindsEveryGlobalAtTheFrameworkVersions) {
        ScriptedCompositor compositor;
        Connect();

        ASSERT_NE(Device::display, nullptr);
        EXPECT_NE(Device::compositor, nullptr);
        EXPECT_NE(Device::shm, nullptr);
        EXPECT_NE(Device::xdgWmBase, nullptr);
        EXPECT_NE(Device::manager, nullptr);
        EXPECT_NE(Device::wpViewporter, nullptr);
        EXPECT_NE(Device::fractionalScaleManager, nullptr);

        // The scripted globals announce their highest versions; the framework asks for less.
        const std::vector<std::pair<std::string, std::uint32_t>> expected = {
            {"wl_shm", 1},
            {"wl_compositor", 3},
            {"xdg_wm_base", 1},
            {"wl_seat", 9},
            {"zxdg_decoration_manager_v1", 1},
            {"wp_viewporter", 1},
            {"wp_fractional_scale_manager_v1", 1}};
        // The size is asserted first to keep binds[i] in range. Comparing by position checks the
        // order too, and an additional or repeated bind changes the size.
        const std::vector<Bind> binds = compositor.Binds();
        ASSERT_EQ(binds.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(binds[i].interface, expected[i].first);
            EXPECT_EQ(binds[i].version, expected[i].second) << expected[i].first;
        }
        // Matching ids show that the stored pointer is the very object the compositor saw being
        // bound, not just some non-null proxy.
        EXPECT_EQ(IdOf(Device::compositor), BindsOf(compositor, "wl_compositor").at(0).id);
        EXPECT_EQ(IdOf(Device::fractionalScaleManager),
                  BindsOf(compositor, "wp_fractional_scale_manager_v1").at(0).id);
    }

    TEST_F(DeviceConnection, RequiredGlobalsAloneAreEnough) {
        ScriptedCompositor compositor(WithGlobals(VelmoraTest::RequiredGlobals()));
        // Called directly instead of through Connect: a bind returns its proxy on the client at
        // once, so the pointers can be checked before the requests are sent.
        EXPECT_NO_THROW(Device::InitializeCompositor());
        EXPECT_NE(Device::compositor, nullptr);
        EXPECT_NE(Device::shm, nullptr);
        EXPECT_NE(Device::xdgWmBase, nullptr);
        EXPECT_EQ(Device::manager, nullptr);
        EXPECT_EQ(Device::wpViewporter, nullptr);
        EXPECT_EQ(Device::fractionalScaleManager, nullptr);
    }

    // Each round announces every global but one of the three required ones, so the error can only
    // come from that gap. The same message is expected in all three cases.
    TEST_F(DeviceConnection, EachRequiredGlobalIsChecked) {
        for (GlobalKind missing :
             {GlobalKind::Shm, GlobalKind::Compositor, GlobalKind::XdgWmBase}) {
            SetUp();
            std::vector<AnnouncedGlobal> globals;
            for (const AnnouncedGlobal& global : VelmoraTest::AllGlobals()) {
                if (global.kind != missing) {
                    globals.push_back(global);
                }
            }
            ScriptedCompositor compositor(WithGlobals(globals));
            try {
                Device::InitializeCompositor();
                // Reached only if start-up returns normally; the failure is recorded and the loop
                // goes on to the next kind.
                ADD_FAILURE() << "no error without global " << static_cast<int>(missing);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "No wl_shm, wl_compositor or xdg_wm_base support");
            }
            // The throw is handled inside the round, so this runs in either case. It closes the
            // connection while this round's compositor still exists, and the next SetUp then has
            // nothing open to lose.
            TearDown();
        }
    }

    TEST_F(DeviceConnection, FirstCompositorIsKeptAndTheSecondNotBound) {
        ScriptedCompositor compositor(WithGlobals({{GlobalKind::Compositor, 4},
                                                   {GlobalKind::Shm},
                                                   {GlobalKind::Compositor, 5},
                                                   {GlobalKind::XdgWmBase}}));
        Connect();
        const std::vector<Bind> binds = BindsOf(compositor, "wl_compositor");
        ASSERT_EQ(binds.size(), 1u);
        // The two compositors stand at 0 and 2 in the list. Index 0 means the first was taken
        // although the second offers the higher version, 5 against 4.
        EXPECT_EQ(binds[0].index, 0u);
        EXPECT_EQ(IdOf(Device::compositor), binds[0].id);
    }

    TEST_F(DeviceConnection, RepeatedGlobalsOfOtherKindsReplaceTheStoredOne) {
        ScriptedCompositor compositor(WithGlobals({{GlobalKind::Shm},
                                                   {GlobalKind::Compositor},
                                                   {GlobalKind::XdgWmBase},
                                                   {GlobalKind::Shm},
                                                   {GlobalKind::XdgWmBase},
                                                   {GlobalKind::Viewporter},
                                                   {GlobalKind::Viewporter}}));
        Connect();
        for (const char* interface : {"wl_shm", "xdg_wm_base", "wp_viewporter"}) {
            EXPECT_EQ(BindsOf(compositor, interface).size(), 2u) << interface;
        }
        // Unlike wl_compositor, these kinds are bound each time they are announced, and the member
        // ends up holding the later object, hence at(1).
        EXPECT_EQ(IdOf(Device::shm), BindsOf(compositor, "wl_shm").at(1).id);
        EXPECT_EQ(IdOf(Device::xdgWmBase), BindsOf(compositor, "xdg_wm_base").at(1).id);
        EXPECT_EQ(IdOf(Device::wpViewporter), BindsOf(compositor, "wp_viewporter").at(1).id);

        // Both shells keep their ping listener.
        compositor.Ping(7);
        // A single Ping call has to bring two pongs, one from each bound shell, including the one
        // Device::xdgWmBase no longer points to. The first roundtrip reads the pings and the
        // second delivers the answers.
        wl_display_roundtrip(Device::display);
        wl_display_roundtrip(Device::display);
        EXPECT_EQ(compositor.Requests("xdg_wm_base", "pong").size(), 2u);
    }

    TEST_F(DeviceConnection, BindsAtTheLowerOfBothVersions) {
        struct Case {
            std::uint32_t announced;
            std::uint32_t bound;
        };
        // Covers versions below, equal to and above the framework's 3 for wl_compositor: 2 stays
        // 2, 3 stays 3, and 6 is cut to 3.
        for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{6, 3}}) {
            SetUp();
            ScriptedCompositor compositor(WithGlobals({{GlobalKind::Shm},
                                                       {GlobalKind::Compositor, c.announced},
                                                       {GlobalKind::XdgWmBase}}));
            Connect();
            EXPECT_EQ(BindsOf(compositor, "wl_compositor").at(0).version, c.bound)
                << "announced " << c.announced;
            // The line above checks the version sent to the compositor; this checks the one
            // libwayland keeps in the client's proxy. Both must agree.
            EXPECT_EQ(wl_proxy_get_version(reinterpret_cast<wl_proxy*>(Device::compositor)),
                      c.bound);
            TearDown();
        }
        // The smaller number wins on either side: 1 from (1, 9) and 2 from (3, 2).
        EXPECT_EQ(Device::BindVersion(1, 9), 1u);
        EXPECT_EQ(Device::BindVersion(3, 2), 2u);
        EXPECT_EQ(Device::BindVersion(3, 3), 3u);
    }

    TEST_F(DeviceConnection, EverySeatIsBoundWithItsOwnListener) {
        CompositorOptions options = WithGlobals({{GlobalKind::Shm},
                                                 {GlobalKind::Compositor},
                                                 {GlobalKind::XdgWmBase},
                                                 {GlobalKind::Seat},
                                                 {GlobalKind::Seat}});
        // With no capabilities at first, the pointer and keyboard requests counted below can only
        // come from the two explicit changes.
        options.seatCapabilities = 0;
        ScriptedCompositor compositor(options);
        Connect();
        ASSERT_EQ(BindsOf(compositor, "wl_seat").size(), 2u);

        compositor.SeatCapabilities(1, 0); // pointer on the first seat
        compositor.SeatCapabilities(2, 1); // keyboard on the second
        wl_display_roundtrip(Device::display);
        wl_display_roundtrip(Device::display);
        const auto pointers = compositor.Requests("wl_seat", "get_pointer");
        const auto keyboards = compositor.Requests("wl_seat", "get_keyboard");
        ASSERT_EQ(pointers.size(), 1u);
        ASSERT_EQ(keyboards.size(), 1u);
        // The object of each request is the seat it was made on. Had both seats shared one
        // listener state, the pointer or the keyboard could have been requested from the wrong
        // seat.
        EXPECT_EQ(pointers[0].object, BindsOf(compositor, "wl_seat")[0].id);
        EXPECT_EQ(keyboards[0].object, BindsOf(compositor, "wl_seat")[1].id);
    }

    TEST_F(DeviceConnection, RepeatedCapabilitiesKeepOnePointerAndKeyboardPerSeat) {
        CompositorOptions options = WithGlobals(VelmoraTest::AllGlobals());
        // The value is a bit mask: 1 is the pointer and 2 the keyboard, so 3 means both.
        options.seatCapabilities = 3;
        ScriptedCompositor compositor(options);
        Connect();
        wl_display_roundtrip(Device::display); // capabilities arrive after the seat's bind
        // Repeats the value already in force, which must not lead to a second request of either
        // kind.
        compositor.SeatCapabilities(3);
        wl_display_roundtrip(Device::display);
        wl_display_roundtrip(Device::display);
        EXPECT_EQ(compositor.Requests("wl_seat", "get_pointer").size(), 1u);
        EXPECT_EQ(compositor.Requests("wl_seat", "get_keyboard").size(), 1u);

        // A capability that goes away and comes back gives a new object.
        compositor.SeatCapabilities(2);
        wl_display_roundtrip(Device::display);
        compositor.SeatCapabilities(3);
        wl_display_roundtrip(Device::display);
        wl_display_roundtrip(Device::display);
        // The counts cover the whole test. Going from 3 to 2 and back to 3 clears and restores
        // only the pointer bit, so the pointer is requested a second time while the keyboard stays
        // at one.
        EXPECT_EQ(compositor.Requests("wl_seat", "get_pointer").size(), 2u);
        EXPECT_EQ(compositor.Requests("wl_seat", "get_keyboard").size(), 1u);
    }

    TEST_F(DeviceConnection, PingIsAnsweredWithItsSerial) {
        ScriptedCompositor compositor(WithGlobals(VelmoraTest::RequiredGlobals()));
        Connect();
        compositor.Ping(42);
        wl_display_roundtrip(Device::display); // reads the ping, queues the pong
        wl_display_roundtrip(Device::display); // delivers the pong
        const auto pongs = compositor.Requests("xdg_wm_base", "pong");
        ASSERT_EQ(pongs.size(), 1u);
        EXPECT_EQ(pongs[0].Uint(0), 42u);
        EXPECT_EQ(pongs[0].object, IdOf(Device::xdgWmBase));
    }

    TEST_F(DeviceConnection, GlobalRemovalLeavesEveryMemberUnchanged) {
        ScriptedCompositor compositor;
        Connect();
        const std::vector<void*> before = {Device::compositor,   Device::shm,
                                           Device::xdgWmBase,    Device::manager,
                                           Device::wpViewporter, Device::fractionalScaleManager};
        for (std::size_t i = 0; i < VelmoraTest::AllGlobals().size(); i++) {
            compositor.RemoveGlobal(i);
        }
        // The sync reply comes after the removal events sent before it, so all of them have been
        // dispatched when this returns. The event count below proves they were sent; otherwise the
        // unchanged pointers would show nothing.
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
        EXPECT_EQ(compositor.Events("wl_registry", "global_remove").size(),
                  VelmoraTest::AllGlobals().size());
        const std::vector<void*> after = {Device::compositor,   Device::shm,
                                          Device::xdgWmBase,    Device::manager,
                                          Device::wpViewporter, Device::fractionalScaleManager};
        // Compares addresses only, so a member set to null or bound anew would be noticed.
        EXPECT_EQ(before, after);
    }

    TEST_F(DeviceConnection, LaterGlobalsAreBoundWhenAnnounced) {
        CompositorOptions options = WithGlobals(VelmoraTest::RequiredGlobals());
        options.seatCapabilities = 2;
        ScriptedCompositor compositor(options);
        Connect();
        // Makes sure the decoration manager found later comes from AddGlobal and not from
        // start-up.
        ASSERT_EQ(Device::manager, nullptr);
        compositor.AddGlobal({GlobalKind::DecorationManager});
        // Version 5 is below the 9 the framework uses for wl_seat, so the bind is expected at 5.
        compositor.AddGlobal({GlobalKind::Seat, 5});
        wl_display_roundtrip(Device::display); // announcements; the binds are queued
        wl_display_roundtrip(Device::display); // binds; the seat's capabilities come back
        wl_display_roundtrip(Device::display); // get_keyboard
        EXPECT_NE(Device::manager, nullptr);
        ASSERT_EQ(BindsOf(compositor, "wl_seat").size(), 1u);
        // No higher than the compositor offers.
        EXPECT_EQ(BindsOf(compositor, "wl_seat")[0].version, 5u);
        EXPECT_EQ(compositor.Requests("wl_seat", "get_keyboard").size(), 1u);
    }

    TEST_F(DeviceConnection, ACompositorThatGoesAwayFailsTheNextDispatch) {
        ScriptedCompositor compositor(WithGlobals(VelmoraTest::RequiredGlobals()));
        Connect();
        EXPECT_EQ(compositor.ClientCount(), 1u);
        compositor.Disconnect();
        // The roundtrip has to report the lost connection as -1 rather than wait for a reply that
        // cannot come.
        EXPECT_EQ(wl_display_roundtrip(Device::display), -1);
        EXPECT_EQ(compositor.ClientCount(), 0u);
    }

    TEST_F(DeviceConnection, NoCompositorIsAnError) {
        const char* saved = std::getenv("WAYLAND_DISPLAY");
        // Copied because setenv may invalidate the text that getenv returned. Afterwards saved
        // serves only to tell whether the variable was set.
        const std::string restore = saved ? saved : "";
        // An absolute path is used by libwayland as it stands, so the runtime directory plays no
        // part in the lookup.
        setenv("WAYLAND_DISPLAY", "/nonexistent-velmora-runtime/wayland-404", 1);
        try {
            Device::InitializeCompositor();
            ADD_FAILURE() << "connected without a compositor";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not connect to wayland display");
        }
        EXPECT_EQ(Device::display, nullptr);
        EXPECT_EQ(Device::compositor, nullptr);
        // Other tests in this process read the same environment, so a variable that was unset
        // before is removed again rather than left with a value.
        if (saved) {
            setenv("WAYLAND_DISPLAY", restore.c_str(), 1);
        } else {
            unsetenv("WAYLAND_DISPLAY");
        }
    }

    TEST_F(DeviceConnection, FailedFirstRoundtripExitsWithStatusOneSilently) {
        // In this style the child process starts the test program afresh and runs up to the
        // statement, instead of continuing from a fork of the current process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The compositor is created inside the statement so that it lives in the child that exits.
        // The child must end by a normal exit with status 1, and the pattern matches only empty
        // error output. Returning from InitializeCompositor or throwing from it would fail the
        // test.
        EXPECT_EXIT(
            {
                CompositorOptions options;
                options.rejectClients = true;
                ScriptedCompositor compositor(options);
                Device::InitializeCompositor();
            },
            testing::ExitedWithCode(1), "^$");
    }
} // namespace
