// Seat input routed by Device to real windows (Vulkan on lavapipe, validation layer on),
// driven by the scripted compositor's pointer and keyboard events.
#include <gtest/gtest.h>
#include <algorithm>
#include <sys/mman.h>
#include <gmock/gmock.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using testing::ElementsAre;
using testing::IsEmpty;
using VelmoraTest::ScriptedCompositor;

namespace {
    // These are the raw codes that a wl_keyboard key event carries. Which key they mean is settled
    // by the keymap in force: keyY is Z on the German layout, and keyA has no VelmoraKeys value on
    // the Russian one.
    constexpr std::uint32_t keyEscape = 1; // evdev codes
    constexpr std::uint32_t keyA = 30;
    constexpr std::uint32_t key1 = 2;
    constexpr std::uint32_t keyEqual = 13; // dead_acute on the German layout
    constexpr std::uint32_t keyE = 18;
    constexpr std::uint32_t keyY = 21;
    constexpr std::uint32_t keyEnter = 28;
    constexpr std::uint32_t keySemicolon = 39; // Cyrillic zhe on the Russian layout
    constexpr std::uint32_t keyLeftShift = 42;
    constexpr std::uint32_t buttonLeft = 272;
    constexpr std::uint32_t buttonRight = 273;
    constexpr std::uint32_t buttonMiddle = 274;
    constexpr std::uint32_t pressed = 1;
    constexpr std::uint32_t released = 0;

    // A wl_surface is a wl_proxy underneath, which makes the cast valid. The id is the number by
    // which the scripted events name a surface.
    std::uint32_t IdOf(void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
    }

    // Returns once the compositor has handled what was sent so far, with the events that arrived
    // meanwhile dispatched, so the tests script events, call this and then check. It calls
    // libwayland directly; the tests on exceptions use Device::Roundtrip, which throws a
    // listener's failure again. A failed ASSERT here leaves this helper, not the calling test.
    void Roundtrip() {
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    }

    // The number serves as the index into the per-key arrays of a window, such as heldkeys and
    // onKeyDown, and as the text in the journal's key entries.
    int Key(VelmoraKeys key) {
        return static_cast<int>(key);
    }

    std::string Name(VelmoraKeys key) {
        return std::to_string(Key(key));
    }

    // The modifier mask of the current keymap for the named modifiers.
    std::uint32_t Mask(std::initializer_list<const char*> names) {
        // Modifier indices belong to a keymap, so a layout has to be in place before this is
        // called, and a mask should not be carried over to another layout. Indices 0 and 2, for
        // instance, give 1 | 4 = 5.
        std::uint32_t mask = 0;
        for (const char* name : names) {
            const xkb_mod_index_t index = xkb_keymap_mod_get_index(Device::xkb_keymap, name);
            EXPECT_NE(index, XKB_MOD_INVALID) << name;
            mask |= 1u << index;
        }
        return mask;
    }

    // A clock the key repeats follow, moved by the tests alone.
    std::chrono::steady_clock::time_point fakeNow =
        std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    // It has the signature of steady_clock::now, so Device::inputClock can be pointed at either.
    // fakeNow keeps its value from one test to the next, which is why the tests work from its
    // value at the key press and not from a fixed moment.
    std::chrono::steady_clock::time_point FakeClock() {
        return fakeNow;
    }

    // Sets an environment variable for one scope.
    class ScopedEnvironment {
    public:
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not survive the change. The name is kept as a bare pointer and must outlive the
        // object, as a string literal does.
        ScopedEnvironment(const char* name, const char* value) : name(name) {
            const char* old = std::getenv(name);
            if (old) {
                previous = old;
            }
            setenv(name, value, 1);
        }
        ~ScopedEnvironment() {
            // The optional tells a variable that was unset from one that was empty, so the former
            // is removed again and not left behind as an empty string.
            if (previous) {
                setenv(name, previous->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
        // A copy would restore the variable a second time, possibly after someone else has set it,
        // so copying is ruled out.
        ScopedEnvironment(const ScopedEnvironment&) = delete;
        ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    private:
        const char* name;
        std::optional<std::string> previous;
    };

    // Names of the events invoked, in order.
    struct Journal {
        // The callbacks capture the address of this Journal, so one that already watches something
        // must stay where it is. Assigning a fresh, empty Journal to it is fine: that drops the
        // old listeners and brings in none with a foreign address.
        std::vector<std::string> entries;
        // Held by pointer so that the listener objects keep their addresses when the vector grows.
        // They listen for as long as the Journal lives.
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        std::vector<std::unique_ptr<EventListener<VelmoraKeys>>> keyListeners;
        std::vector<std::unique_ptr<EventListener<TextInput>>> textListeners;

        void Watch(Event<void>& event, std::string name) {
            listeners.push_back(std::make_unique<EventListener<void>>(
                &event, [this, name] { entries.push_back(name); }, 0));
        }
        // The entry shows the key's number, not its letter, as in "any.down(" + Name(key) + ")";
        // the tests build their expected entries in the same way.
        void Watch(Event<VelmoraKeys>& event, std::string name) {
            keyListeners.push_back(std::make_unique<EventListener<VelmoraKeys>>(
                &event,
                [this, name](VelmoraKeys key) {
                    entries.push_back(name + "(" + std::to_string(static_cast<int>(key)) + ")");
                },
                0));
        }
        // The text is copied into the entry during the callback. Typed text reads "text(a)", and
        // text that comes from a held key reads "text(a,repeat)", so the two can be told apart in
        // one list.
        void Watch(Event<TextInput>& event, std::string name) {
            textListeners.push_back(std::make_unique<EventListener<TextInput>>(
                &event,
                [this, name](TextInput input) {
                    entries.push_back(name + "(" + std::string(input.text) +
                                      (input.repeat ? ",repeat" : "") + ")");
                },
                0));
        }
        void WatchPointer(Window& window) {
            Watch(window.onMouseEnter, "enter");
            Watch(window.onMouseLeave, "leave");
            Watch(window.onMouseMove, "move");
            Watch(window.onMouseLeftClick, "left");
            Watch(window.onMouseLeftRelease, "left-release");
            Watch(window.onMouseRightClick, "right");
            Watch(window.onMouseRightRelease, "right-release");
        }
        // Window and element events land in the same list, so an expected list also fixes the
        // order between a window's listeners and those of its elements.
        void WatchElement(MouseElement& element, const std::string& name) {
            Watch(element.onMouseMove, name + ".move");
            Watch(element.onMouseEnter, name + ".enter");
            Watch(element.onMouseLeave, name + ".leave");
            Watch(element.onMouseLeftClick, name + ".left");
            Watch(element.onMouseLeftRelease, name + ".left-release");
            Watch(element.onMouseRightClick, name + ".right");
            Watch(element.onMouseRightRelease, name + ".right-release");
        }
        void WatchKey(Window& window, VelmoraKeys key, const std::string& name) {
            Watch(window.onKeyDown[Key(key)], name + ".down");
            Watch(window.onKeyHold[Key(key)], name + ".hold");
            Watch(window.onKeyUp[Key(key)], name + ".up");
        }
        void WatchAnyKey(Window& window) {
            Watch(window.onAnyKeyDown, "any.down");
            Watch(window.onAnyKeyHold, "any.hold");
            Watch(window.onAnyKeyUp, "any.up");
        }
        // Any-key events, repeats and text.
        void WatchTyping(Window& window) {
            WatchAnyKey(window);
            Watch(window.onAnyKeyRepeat, "any.repeat");
            Watch(window.onText, "text");
        }
        // The swap leaves the journal empty, so each check sees just what came since the previous
        // Take. Tests also call it and drop the result, to get rid of events that their set-up
        // caused.
        std::vector<std::string> Take() {
            std::vector<std::string> taken;
            taken.swap(entries);
            return taken;
        }
    };

    // A second window, with a journal of its any-key events.
    struct OtherWindow {
        // The window is declared before the journal, so the listeners are destroyed before the
        // events they listen to. The round trip in the constructor makes sure the compositor knows
        // the surface before a test names its id.
        Window window{32, 32};
        Journal journal;
        OtherWindow() {
            journal.WatchAnyKey(window);
            Roundtrip();
        }
    };

    struct Element : MouseElement {
        // Fills scaled directly, the rectangle the pointer is compared with. The numbers are
        // therefore swapchain pixels, the same unit as the window's currentMousePos.
        Element(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
            scaled = ScaleData2D{x, y, width, height};
        }
    };

    // The compositor, the connection and the seat are shared by the tests of this suite, while the
    // window and the journal are new for each. A test must therefore hand the seat back with both
    // capabilities, and with Device's shared state as it found it.
    class Seat : public VelmoraTest::VulkanTest {
    protected:
        // Brought up in the first test rather than in SetUpTestSuite: a failure there would
        // only mark the tests skipped.
        static void StartSession() {
            // The compositor has to be there before Device::Initialize connects to it. The two
            // conditions are separate because ready is set last: if the start throws, the next
            // test tries again with the compositor that already exists.
            if (!compositor) {
                compositor = new ScriptedCompositor();
            }
            if (ready) {
                return;
            }
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            // The binds reach the compositor; the seat's capabilities come back and its
            // pointer and keyboard are created.
            Roundtrip();
            // The first round trip brings the capabilities, upon which the client asks for its
            // pointer and keyboard. This one makes sure those requests were handled; without it a
            // scripted event could find no pointer or keyboard to go to.
            Roundtrip();
            ready = true;
        }
        // Replaces the device-only start-up of VulkanTest: the compositor half comes first.
        static void SetUpTestSuite() {}
        static void TearDownTestSuite() {
            delete compositor;
            compositor = nullptr;
        }

        void SetUp() override {
            StartSession();
            VulkanTest::SetUp();
            window = std::make_unique<Window>(64, 48);
            surfaceId = IdOf(window->surface);
            // Lets the compositor learn of the new surface before a test sends an event that names
            // surfaceId.
            Roundtrip();
        }

        void TearDown() override {
            // The window goes first because its destruction has to end a repeat that is still
            // running, which the check after it confirms: -1 means that no repeat is waiting.
            // After that, the rate of 0 switches repeats off for the next test.
            window.reset();
            // Nothing may repeat into the next test, and repeats follow the real clock again.
            EXPECT_EQ(Device::KeyRepeatTimeout(), -1);
            compositor->RepeatInfo(0, 0);
            Roundtrip();
            Device::inputClock = &std::chrono::steady_clock::now;
            VulkanTest::TearDown();
        }

        // The keyboard focus on the window, with a layout and no modifier.
        void KeyboardFocus(const char* layout) {
            // The layout is sent first because key names, text and the modifier masks are all
            // taken from the keymap in force when they are needed.
            UseLayout(layout);
            compositor->KeyboardEnter(surfaceId);
            Roundtrip();
            ASSERT_EQ(Device::keyboardFocusedWindow, window.get());
        }

        // Key repeat at the rate and delay, on the fake clock.
        void RepeatOnTheFakeClock(std::int32_t rate, std::int32_t delay) {
            // Call this before the key press under test. The moment of the press and the moments
            // of its repeats must come from the same clock, or the held time between them would
            // mean nothing.
            compositor->RepeatInfo(rate, delay);
            Roundtrip();
            Device::inputClock = &FakeClock;
        }

        // Pointer focus on the window, and a keymap.
        void Focus() {
            // This sends the pointer's enter and nothing else, so a test that depends on a layout
            // calls UseLayout as well. The keyboard focus stays unset, and keys then go to the
            // window that has the pointer.
            compositor->PointerEnter(surfaceId, 0, 0);
            Roundtrip();
            ASSERT_EQ(Device::focusedWindow, window.get());
        }

        static void UseLayout(const char* layout) {
            compositor->SendKeymapLayout(layout);
            Roundtrip();
        }

        static inline ScriptedCompositor* compositor = nullptr;
        static inline bool ready = false;
        std::unique_ptr<Window> window;
        // Belongs to the current window: a test that replaces the window has to read the id again,
        // or its events would name the old surface.
        std::uint32_t surfaceId = 0;
        // TearDown destroys the window while this still exists, so here the listeners outlive the
        // events they were attached to.
        Journal journal;
    };

    // ---- Pointer focus ----

    TEST_F(Seat, EnterFocusesTheWindowOfTheSurfaceAndLeaveForgetsIt) {
        journal.WatchPointer(*window);
        compositor->PointerEnter(surfaceId, 5, 5);
        Roundtrip();
        EXPECT_EQ(Device::focusedWindow, window.get());
        EXPECT_NE(Device::wlPointer, nullptr);
        // The enter position is not a motion.
        EXPECT_FLOAT_EQ(window->currentMousePos.x, 0.0f);
        EXPECT_THAT(journal.Take(), ElementsAre("enter"));
        // Without a cursor image no cursor is set.
        EXPECT_THAT(compositor->Requests("wl_pointer", "set_cursor"), IsEmpty());

        compositor->PointerLeave(surfaceId);
        Roundtrip();
        EXPECT_EQ(Device::focusedWindow, nullptr);
        EXPECT_THAT(journal.Take(), ElementsAre("leave"));
    }

    TEST_F(Seat, EnterSetsTheCursorImageWithTheEnterSerial) {
        window->SetCusorImage(16, 16);
        Roundtrip();
        const std::uint32_t serial = compositor->PointerEnter(surfaceId, 1, 1);
        // The first round trip delivers the enter, and its handler sends set_cursor. The second
        // makes sure the compositor has received that request before the test looks for it.
        Roundtrip();
        Roundtrip();
        const auto requests = compositor->Requests("wl_pointer", "set_cursor");
        ASSERT_EQ(requests.size(), 1u);
        // The protocol ties set_cursor to the serial of the latest enter, so the value must be the
        // one the compositor has just sent. The arguments after it are the cursor's surface and
        // the x and y of its hotspot.
        EXPECT_EQ(requests[0].Uint(0), serial);
        EXPECT_EQ(requests[0].Object(1), IdOf(window->cursorSurface));
        EXPECT_EQ(requests[0].Int(2), 0);
        EXPECT_EQ(requests[0].Int(3), 0);
    }

    TEST_F(Seat, EnterOnASurfaceOfNoWindowKeepsTheFocus) {
        Focus();
        wl_surface* other = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        // The surface is the client's own, but no Window has it, so the search for a window finds
        // none and the earlier focus stays. The keyboard differs here: its enter on such a surface
        // clears the keyboard focus.
        compositor->PointerEnter(IdOf(other), 1, 1);
        Roundtrip();
        EXPECT_EQ(Device::focusedWindow, window.get());
        wl_surface_destroy(other);
    }

    TEST_F(Seat, EnterWithANullSurfaceChangesNothing) {
        journal.WatchPointer(*window);
        wl_surface* doomed = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        const std::uint32_t id = IdOf(doomed);
        // Destroyed on the client side before the enter is read: the event carries null.
        wl_surface_destroy(doomed);
        wl_pointer* pointerBefore = Device::wlPointer;
        compositor->PointerEnter(id, 1, 1);
        Roundtrip();
        EXPECT_EQ(Device::focusedWindow, nullptr);
        EXPECT_EQ(Device::wlPointer, pointerBefore);
        EXPECT_THAT(journal.Take(), IsEmpty());
    }

    TEST_F(Seat, PointerEventsWithoutAFocusedWindowAreDropped) {
        journal.WatchPointer(*window);
        // Without an enter there is no focused window, so the motion, button and leave handlers
        // each have to cope with a null focusedWindow.
        ASSERT_EQ(Device::focusedWindow, nullptr);
        compositor->PointerMotion(10, 10);
        compositor->PointerButton(buttonLeft, pressed);
        compositor->PointerLeave(surfaceId);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        EXPECT_FLOAT_EQ(window->currentMousePos.x, 0.0f);
        EXPECT_FALSE(window->mouseLeftHeld);
    }

    // ---- Motion and hit test ----

    // Positions are scaled with the scale the viewport was set with: a later preferred scale
    // changes them only once the viewport follows it (here through Resize).
    TEST_F(Seat, MotionIsScaledToSwapchainPixels) {
        // The preferred scale is counted in 120ths, so 180 means 180 / 120 = 1.5.
        compositor->PreferredScale(surfaceId, 180);
        Roundtrip();
        ASSERT_FLOAT_EQ(window->scale, 1.5f);
        Focus();
        journal.WatchPointer(*window);
        compositor->PointerMotion(100.5, 20);
        Roundtrip();
        EXPECT_FLOAT_EQ(window->currentMousePos.x, 100.5f);
        EXPECT_FLOAT_EQ(window->currentMousePos.y, 20.0f);

        // Up to here the position was passed on unscaled, although window->scale was already 1.5.
        // Resize takes the scale over into viewportScale, and the same motion now gives 100.5 *
        // 1.5 = 150.75 and 20 * 1.5 = 30.
        window->Resize(window->width, window->height);
        compositor->PointerMotion(100.5, 20);
        Roundtrip();
        EXPECT_FLOAT_EQ(window->viewportScale, 1.5f);
        EXPECT_FLOAT_EQ(window->currentMousePos.x, 150.75f);
        EXPECT_FLOAT_EQ(window->currentMousePos.y, 30.0f);
        EXPECT_THAT(journal.Take(), ElementsAre("move", "move"));
    }

    // HitTest works on plain values and needs no window, hence TEST and a suite name of its own:
    // GoogleTest does not let TEST and TEST_F share one suite.
    TEST(SeatHitTest, EdgesAndSums) {
        struct Case {
            ScaleData2D rect;
            float x, y;
            bool hit;
        };
        // The rectangle spans x from 10 to 10 + 30 = 40 and y from 20 to 20 + 40 = 60. Its
        // vertical edges count as inside and its horizontal ones do not, so two elements stacked
        // without a gap both miss a pointer exactly on their common line.
        const ScaleData2D r{10, 20, 30, 40};
        const Case cases[] = {
            {r, 10, 30, true},  // left edge belongs to the element
            {r, 40, 30, true},  // right edge too
            {r, 20, 20, false}, // top edge does not
            {r, 20, 60, false}, // nor the bottom edge
            {r, 9.99f, 30, false},
            {r, 40.01f, 30, false},
            {r, 20, 20.01f, true},
            {r, 20, 59.99f, true},
            // 65500 + 100 exceeds 16 bits: the sum must not wrap to 64.
            {{65500, 65500, 100, 100}, 65590, 65590, true},
            {{65500, 65500, 100, 100}, 30, 30, false},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(Device::HitTest(c.rect, c.x, c.y), c.hit)
                << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height
                << " at " << c.x << "," << c.y;
        }
    }

    TEST_F(Seat, ElementsAreHitAtTheirEdgesThroughMotion) {
        Element element(10, 20, 30, 40);
        window->mouseElements.push_back(&element);
        Focus();
        journal.WatchElement(element, "e");
        struct Probe {
            double x, y;
            bool hit;
        };
        for (const Probe& probe : {Probe{10, 30, true}, Probe{40, 30, true}, Probe{20, 20, false},
                                   Probe{20, 60, false}}) {
            // Clears the hover state left by the previous probe. Otherwise the second hit would
            // bring no enter, and the first miss would add a leave to a list that should be empty.
            element.mouseInside = false;
            compositor->PointerMotion(probe.x, probe.y);
            Roundtrip();
            const std::vector<std::string> entries = journal.Take();
            if (probe.hit) {
                EXPECT_THAT(entries, ElementsAre("e.move", "e.enter")) << probe.x << "," << probe.y;
            } else {
                EXPECT_THAT(entries, IsEmpty()) << probe.x << "," << probe.y;
            }
        }
    }

    TEST_F(Seat, HoverSequenceOnAnElement) {
        Element element(10, 20, 30, 40);
        window->mouseElements.push_back(&element);
        Focus();
        journal.WatchElement(element, "e");
        journal.Watch(window->onMouseMove, "window.move");

        compositor->PointerMotion(20, 30);
        Roundtrip();
        // The window hears of the motion before its elements do, and an element gets its move
        // before its enter. The enter comes with the first motion inside, the leave with the first
        // one outside.
        EXPECT_THAT(journal.Take(), ElementsAre("window.move", "e.move", "e.enter"));
        EXPECT_TRUE(element.mouseInside);
        compositor->PointerMotion(21, 31);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("window.move", "e.move"));
        compositor->PointerMotion(100, 100);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("window.move", "e.leave"));
        EXPECT_FALSE(element.mouseInside);
        compositor->PointerMotion(101, 100);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("window.move"));

        // A leave of the window does not change the hover state.
        compositor->PointerMotion(20, 30);
        compositor->PointerLeave(surfaceId);
        Roundtrip();
        journal.Take();
        // As the element still counts as hovered, coming back to the window over it brings a move
        // and no second enter. The test on buttons held at a leave relies on this as well.
        EXPECT_TRUE(element.mouseInside);
    }

    TEST_F(Seat, WithdrawnElementsAreSkippedAndCompacted) {
        Element first(0, 0, 50, 40), second(0, 0, 50, 40);
        // A null entry is how an element is withdrawn while the list is being walked: setting the
        // slot to null moves no other entry, as erasing would. The walk must look at the slot
        // again after the element's move has run, and the list is compacted afterwards, here from
        // {first, null, second} to {second}.
        window->mouseElements = {&first, nullptr, &second};
        Focus();
        journal.WatchElement(first, "first");
        journal.WatchElement(second, "second");
        // The first element withdraws itself while its move runs: it gets no enter.
        EventListener<void> withdraw(
            &first.onMouseMove, [this] { window->mouseElements[0] = nullptr; }, 0);
        compositor->PointerMotion(5, 5);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("first.move", "second.move", "second.enter"));
        EXPECT_FALSE(first.mouseInside);
        EXPECT_THAT(window->mouseElements, ElementsAre(&second));
    }

    // ---- Buttons ----

    TEST_F(Seat, ButtonsSetTheirFlagAndInvokeWindowThenHitElements) {
        Element hit(0, 0, 50, 40), missed(60, 0, 4, 4);
        window->mouseElements = {&hit, nullptr, &missed};
        Focus();
        // A button event carries no position, so what a click hits is decided by the last motion.
        // The motion comes before the watching so that its own events stay out of the journal.
        compositor->PointerMotion(5, 5);
        Roundtrip();
        journal.WatchPointer(*window);
        journal.WatchElement(hit, "hit");
        journal.WatchElement(missed, "missed");

        struct Case {
            std::uint32_t button, state;
            bool left, right;
            std::vector<std::string> events;
        };
        // The rows build on one another, because the flags carry over: right is pressed while left
        // is held and stays held when left goes up. The state 7 in the fourth row shows that a
        // value other than pressed counts as a release. The middle button touches neither flag and
        // invokes nothing.
        const Case cases[] = {
            {buttonLeft, pressed, true, false, {"left", "hit.left"}},
            {buttonRight, pressed, true, true, {"right", "hit.right"}},
            {buttonLeft, released, false, true, {"left-release", "hit.left-release"}},
            {buttonRight, 7, false, false, {"right-release", "hit.right-release"}},
            {buttonMiddle, pressed, false, false, {}},
        };
        for (const Case& c : cases) {
            compositor->PointerButton(c.button, c.state);
            Roundtrip();
            EXPECT_EQ(window->mouseLeftHeld, c.left) << c.button << "/" << c.state;
            EXPECT_EQ(window->mouseRightHeld, c.right) << c.button << "/" << c.state;
            EXPECT_EQ(journal.Take(), c.events) << c.button << "/" << c.state;
        }
    }

    TEST_F(Seat, LeftPressWithNoElementHitStillReachesTheWindow) {
        Focus();
        journal.WatchPointer(*window);
        compositor->PointerButton(buttonLeft, pressed);
        Roundtrip();
        EXPECT_TRUE(window->mouseLeftHeld);
        EXPECT_THAT(journal.Take(), ElementsAre("left"));
    }

    TEST_F(Seat, MiddleButtonOnlyCompactsAndMovesPendingElements) {
        Element first(0, 0, 10, 10), pending(0, 0, 10, 10);
        // The list is tidied after a button event even if that button invokes nothing. The empty
        // slots go and the pending elements are appended behind the rest, so {null, first, null}
        // with {pending} becomes {first, pending}.
        window->mouseElements = {nullptr, &first, nullptr};
        window->pendingMouseElements = {&pending};
        Focus();
        journal.WatchPointer(*window);
        compositor->PointerButton(buttonMiddle, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        EXPECT_FALSE(window->mouseLeftHeld);
        EXPECT_FALSE(window->mouseRightHeld);
        EXPECT_THAT(window->mouseElements, ElementsAre(&first, &pending));
        EXPECT_THAT(window->pendingMouseElements, IsEmpty());
    }

    TEST_F(Seat, PendingElementsJoinAfterAButtonEventAndNotDuringIt) {
        Element pending(0, 0, 50, 40);
        // An element waiting here is not in the list yet, so it sees neither the motion nor the
        // press. It joins once the press has been handed out, in time for the release, which hits
        // it at the position of the earlier motion. The next motion brings its enter, as it is the
        // first one it sees.
        window->pendingMouseElements = {&pending};
        Focus();
        journal.WatchElement(pending, "p");
        compositor->PointerMotion(5, 5);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        compositor->PointerButton(buttonLeft, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        EXPECT_THAT(window->mouseElements, ElementsAre(&pending));
        compositor->PointerButton(buttonLeft, released);
        compositor->PointerMotion(6, 6);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("p.left-release", "p.move", "p.enter"));
    }

    TEST_F(Seat, AWindowDestroyedByItsOwnClickIsLeftAlone) {
        Element element(0, 0, 50, 40);
        window->mouseElements = {&element};
        Focus();
        journal.WatchElement(element, "e");
        // The window's listener runs before those of its elements, so when the window is gone the
        // click must not go on to the element. The journal confirms it: there is no "e.left". The
        // motion and the key sent afterwards find no focus and have to be dropped.
        EventListener<void> closer(&window->onMouseLeftClick, [this] { window.reset(); }, 0);
        compositor->PointerMotion(5, 5);
        compositor->PointerButton(buttonLeft, pressed);
        Roundtrip();
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(Device::focusedWindow, nullptr);
        EXPECT_THAT(journal.Take(), ElementsAre("e.move", "e.enter"));
        compositor->PointerMotion(6, 6);
        compositor->Key(keyA, pressed);
        Roundtrip();
    }

    // The compositor sends no release for a button held when the pointer leaves: the window
    // releases it itself, before the leave, so that plain motion after the next enter finds
    // no button held. The element under the pointer gets no release: the pointer left it.
    TEST_F(Seat, ButtonsHeldWhenThePointerLeavesAreReleasedWithTheirReleaseEvents) {
        Element element(0, 0, 50, 40);
        window->mouseElements = {&element};
        journal.WatchPointer(*window);
        journal.WatchElement(element, "e");
        struct Case {
            const char* name;
            std::vector<std::uint32_t> held;
            std::vector<std::string> atLeave;
        };
        // The releases come in a fixed order, left before right, whichever was pressed first: the
        // "both held" row presses right first. The leave comes last, so its listeners already find
        // both flags cleared. A held middle button has no flag and so no release.
        const Case cases[] = {
            {"none held", {}, {"leave"}},
            {"left held", {buttonLeft}, {"left-release", "leave"}},
            {"right held", {buttonRight}, {"right-release", "leave"}},
            {"both held", {buttonRight, buttonLeft}, {"left-release", "right-release", "leave"}},
            {"middle held", {buttonMiddle}, {"leave"}},
        };
        for (const Case& c : cases) {
            Focus();
            compositor->PointerMotion(5, 5);
            for (std::uint32_t button : c.held) {
                compositor->PointerButton(button, pressed);
            }
            Roundtrip();
            // Drops the events of the enter, the motion and the presses, so that the next Take
            // holds what the leave alone has caused.
            journal.Take();
            compositor->PointerLeave(surfaceId);
            Roundtrip();
            EXPECT_EQ(journal.Take(), c.atLeave) << c.name;
            EXPECT_FALSE(window->mouseLeftHeld) << c.name;
            EXPECT_FALSE(window->mouseRightHeld) << c.name;

            // Back without the button, the motion is plain motion.
            compositor->PointerEnter(surfaceId, 6, 6);
            compositor->PointerMotion(6, 6);
            Roundtrip();
            // There is no "e.enter" in this list, since the element still counts as hovered from
            // before the leave.
            EXPECT_THAT(journal.Take(), ElementsAre("enter", "move", "e.move")) << c.name;
            EXPECT_FALSE(window->mouseLeftHeld) << c.name;
            EXPECT_FALSE(window->mouseRightHeld) << c.name;
            compositor->PointerLeave(surfaceId);
            Roundtrip();
            journal.Take();
        }
    }

    TEST_F(Seat, AWindowClosedByAButtonReleasedAtTheLeaveIsLeftAlone) {
        Focus();
        compositor->PointerButton(buttonLeft, pressed);
        compositor->PointerButton(buttonRight, pressed);
        Roundtrip();
        int releases = 0;
        // Left is released first, so this runs while the right release and the leave are still to
        // come. Both have to be given up once the window is gone, and releases == 1 shows that the
        // listener was not called again.
        EventListener<void> closer(
            &window->onMouseLeftRelease,
            [this, &releases] {
                releases++;
                window.reset();
            },
            0);
        compositor->PointerLeave(surfaceId);
        Roundtrip();
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(releases, 1);
        EXPECT_EQ(Device::focusedWindow, nullptr);
    }

    TEST_F(Seat, APointerThatGoesAwayLeavesItsWindowAndReleasesItsButtons) {
        Focus();
        journal.WatchPointer(*window);
        compositor->PointerButton(buttonLeft, pressed);
        Roundtrip();
        journal.Take();
        // The capabilities are a bit mask with 1 for the pointer and 2 for the keyboard. No leave
        // event comes when the pointer bit goes, so the client has to do by itself what a leave
        // does: release the buttons, tell the window and forget the focus.
        compositor->SeatCapabilities(2); // the keyboard only
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("left-release", "leave"));
        EXPECT_FALSE(window->mouseLeftHeld);
        EXPECT_EQ(Device::focusedWindow, nullptr);
        EXPECT_EQ(Device::wlPointer, nullptr);
        // The seat is shared with the tests that follow, so both devices have to be back before
        // this one ends.
        compositor->SeatCapabilities(3);
        Roundtrip();
        Roundtrip(); // the new pointer exists on both sides
    }

    // ---- Keys ----

    TEST_F(Seat, KeyDownHoldAndUp) {
        UseLayout("us");
        // The pointer's focus is enough for the keys here: while no window has the keyboard focus,
        // they go to the one that has the pointer.
        Focus();
        journal.WatchKey(*window, VelmoraKeys::A, "A");
        journal.WatchAnyKey(*window);
        const std::string a = std::to_string(Key(VelmoraKeys::A));

        compositor->Key(keyA, pressed);
        Roundtrip();
        EXPECT_TRUE(window->heldkeys[Key(VelmoraKeys::A)]);
        EXPECT_THAT(journal.Take(), ElementsAre("A.down", "any.down(" + a + ")"));
        // A second press with no release between is taken as a hold, because heldkeys already has
        // the key. As with the down, the key's own event comes before the any-key event.
        compositor->Key(keyA, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("A.hold", "any.hold(" + a + ")"));
        compositor->Key(keyA, released);
        Roundtrip();
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::A)]);
        EXPECT_THAT(journal.Take(), ElementsAre("A.up", "any.up(" + a + ")"));
    }

    // A program measures how long a key was held from the compositor's stamps, however late
    // it reads the events: each key event's listeners see the stamp of their own event.
    TEST_F(Seat, KeyListenersSeeTheirEventsTimeStamp) {
        UseLayout("us");
        Focus();
        std::vector<std::uint32_t> seen;
        const int a = Key(VelmoraKeys::A);
        EventListener<void> down(
            &window->onKeyDown[a], [&] { seen.push_back(window->keyTime); }, 0);
        EventListener<void> up(&window->onKeyUp[a], [&] { seen.push_back(window->keyTime); }, 0);
        // The three events are read in a single round trip, so keyTime has to be set for each
        // event and not once per dispatch. The last stamp lies close to the end of the 32-bit
        // range and must come through unchanged.
        compositor->Key(keyA, pressed, 1000);
        compositor->Key(keyA, released, 1750);
        compositor->Key(keyA, pressed, 0xFFFFFFF0u);
        Roundtrip();
        EXPECT_THAT(seen, ElementsAre(1000u, 1750u, 0xFFFFFFF0u));
    }

    TEST_F(Seat, RepeatedCapabilitiesDoNotDoubleTheEvents) {
        UseLayout("us");
        // Announces what the seat already has. The client must keep its pointer and keyboard: with
        // a second keyboard, one press would arrive twice, and the journal would show a hold after
        // the down.
        compositor->SeatCapabilities(3);
        Roundtrip();
        Roundtrip();
        Focus();
        journal.WatchKey(*window, VelmoraKeys::A, "A");
        journal.WatchPointer(*window);
        compositor->Key(keyA, pressed);
        compositor->PointerMotion(3, 3);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("A.down", "move"));
        compositor->Key(keyA, released);
        Roundtrip();
    }

    TEST_F(Seat, KeysWithoutAVelmoraKeyAreIgnored) {
        UseLayout("ru"); // KEY_A is Cyrillic ef there
        Focus();
        journal.WatchAnyKey(*window);
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        // Escape has a VelmoraKeys value on the Russian layout too, so its down proves that the
        // silence before it came from the unnamed key and not from a missing focus.
        compositor->Key(keyEscape, pressed);
        Roundtrip();
        const std::string escape = std::to_string(Key(VelmoraKeys::Escape));
        EXPECT_THAT(journal.Take(), ElementsAre("any.down(" + escape + ")"));
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::A)]);
        compositor->Key(keyEscape, released);
        Roundtrip();
    }

    TEST_F(Seat, KeysFollowTheKeyboardFocusWhenNoWindowHasThePointer) {
        UseLayout("us");
        journal.WatchAnyKey(*window);
        const std::string a = std::to_string(Key(VelmoraKeys::A));

        compositor->Key(keyA, pressed); // no focus at all: dropped
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());

        compositor->KeyboardEnter(surfaceId);
        Roundtrip();
        EXPECT_EQ(Device::keyboardFocusedWindow, window.get());
        // The window had no share in the press, which was dropped for want of a focus, yet the
        // release still reaches it as an up: an up does not need a down before it.
        compositor->Key(keyA, released);
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("any.up(" + a + ")"));

        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
        EXPECT_EQ(Device::keyboardFocusedWindow, nullptr);
        compositor->Key(keyA, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());

        // A keyboard enter on a surface of no window forgets the focus.
        compositor->KeyboardEnter(surfaceId);
        wl_surface* other = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        // The pointer's enter on such a surface keeps the old focus. For the keyboard the focus
        // must go, or keys meant for the other surface would reach this window.
        compositor->KeyboardEnter(IdOf(other));
        Roundtrip();
        EXPECT_EQ(Device::keyboardFocusedWindow, nullptr);
        wl_surface_destroy(other);
    }

    TEST_F(Seat, KeyboardLeaveReleasesTheHeldKeysWithTheirUpEvents) {
        UseLayout("us");
        compositor->KeyboardEnter(surfaceId);
        journal.WatchKey(*window, VelmoraKeys::A, "A");
        journal.WatchAnyKey(*window);
        const std::string a = std::to_string(Key(VelmoraKeys::A));
        const std::string escape = std::to_string(Key(VelmoraKeys::Escape));
        // Escape is pressed first although its up is expected last, which shows that the order of
        // the ups follows the key numbers and not the presses. Escape appears as "any.up" alone,
        // since the per-key events are watched for A only.
        compositor->Key(keyEscape, pressed);
        compositor->Key(keyA, pressed);
        Roundtrip();
        journal.Take();

        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
        // In key order; the keys went away with the focus, so each goes up.
        EXPECT_THAT(journal.Take(),
                    ElementsAre("A.up", "any.up(" + a + ")", "any.up(" + escape + ")"));
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::A)]);
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::Escape)]);

        // Released elsewhere meanwhile, pressed again here: a new press, not a hold.
        compositor->KeyboardEnter(surfaceId);
        // All four events are read in one round trip: the second leave finds A released already
        // and adds no further up for it.
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
        EXPECT_THAT(journal.Take(),
                    ElementsAre("A.down", "any.down(" + a + ")", "A.up", "any.up(" + a + ")"));
    }

    TEST_F(Seat, TheWindowThatLosesTheKeysToAnotherReleasesThem) {
        UseLayout("us");
        OtherWindow other;
        journal.WatchAnyKey(*window);
        const std::string a = std::to_string(Key(VelmoraKeys::A));
        compositor->KeyboardEnter(surfaceId);
        compositor->Key(keyA, pressed);
        Roundtrip();
        journal.Take();
        // An enter on another surface without a leave first still moves the keys.
        compositor->KeyboardEnter(IdOf(other.window.surface));
        Roundtrip();
        EXPECT_THAT(journal.Take(), ElementsAre("any.up(" + a + ")"));
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::A)]);
        // The enter named no held keys, so the window that gains the focus gets no event for the A
        // that is still down.
        EXPECT_THAT(other.journal.Take(), IsEmpty());
    }

    TEST_F(Seat, AWindowClosedByTheUpOfAReleasedKeyIsLeftAlone) {
        UseLayout("us");
        compositor->KeyboardEnter(surfaceId);
        compositor->Key(keyA, pressed);
        compositor->Key(keyEscape, pressed);
        Roundtrip();
        int ups = 0;
        // Two keys are held, so a second up would be due after this one. Once the listener has
        // closed the window, the walk over its held keys must stop, and ups == 1 shows that it
        // did.
        EventListener<VelmoraKeys> closer(
            &window->onAnyKeyUp,
            [this, &ups](VelmoraKeys) {
                ups++;
                window.reset();
            },
            0);
        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(ups, 1);
    }

    // ---- Exceptions inside compositor callbacks ----

    // A listener's exception must not unwind through libwayland: it leaves the framework call
    // that dispatched, and the events behind it wait for the next dispatch.
    TEST_F(Seat, AListenersExceptionLeavesTheDispatchingCallAndTheEventsBehindItWait) {
        UseLayout("us");
        Focus();
        struct Case {
            const char* call;
            std::function<void(Window&)> dispatch;
        };
        // These are the framework calls that dispatch events. Each of them must hand the failure
        // on to its caller.
        const Case cases[] = {
            {"StartSync", [](Window& w) { w.StartSync(); }},
            {"Device::Dispatch", [](Window&) { Device::Dispatch(); }},
            {"Device::Roundtrip", [](Window&) { Device::Roundtrip(); }},
        };
        // Attached to the key's own down event, which runs before the any-key event. That is why
        // the journal has no "any.down" for A at all, not even after the later dispatch.
        EventListener<void> thrower(
            &window->onKeyDown[Key(VelmoraKeys::A)],
            [] { throw std::runtime_error("key listener failed"); }, 0);
        journal.WatchAnyKey(*window);
        const std::string escape = std::to_string(Key(VelmoraKeys::Escape));
        for (const Case& c : cases) {
            // Both presses are sent before anything is dispatched, so Escape is queued right
            // behind the event whose listener throws.
            compositor->Key(keyA, pressed);
            compositor->Key(keyEscape, pressed);
            EXPECT_THAT([&] { c.dispatch(*window); },
                        testing::ThrowsMessage<std::runtime_error>("key listener failed"))
                << c.call;
            // callbackFailure keeps the exception from the callback until the dispatching call
            // throws it again. It must be null afterwards, or the next dispatch would report the
            // same failure once more.
            EXPECT_EQ(Device::callbackFailure, nullptr) << c.call;
            EXPECT_THAT(journal.Take(), IsEmpty()) << c.call;
            EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::Escape)]) << c.call;
            Device::Roundtrip();
            EXPECT_THAT(journal.Take(), ElementsAre("any.down(" + escape + ")")) << c.call;
            // Without these releases Escape would still be held in the next row, so its press
            // would count as a hold and the "any.down" expected there would not come.
            compositor->Key(keyA, released);
            compositor->Key(keyEscape, released);
            Roundtrip();
            journal.Take();
        }
    }

    TEST_F(Seat, AListenersExceptionDuringTheConfigureWaitLeavesTheConstructor) {
        UseLayout("us");
        Focus();
        EventListener<void> thrower(
            &window->onKeyDown[Key(VelmoraKeys::A)],
            [] { throw std::runtime_error("key listener failed"); }, 0);
        compositor->Key(keyA, pressed);
        std::unique_ptr<Window> second;
        // The constructor waits for the compositor's configure and dispatches events meanwhile.
        // The press of A sent before is read in that wait, so the listener of the first window
        // makes the construction of the second one fail.
        EXPECT_THAT([&] { second = std::make_unique<Window>(32, 32); },
                    testing::ThrowsMessage<std::runtime_error>("key listener failed"));
        EXPECT_EQ(second, nullptr);
        // Only the fixture's window may be left: an entry for the one whose constructor threw
        // would point to an object that does not exist.
        EXPECT_EQ(Device::windows.size(), 1u);
        compositor->Key(keyA, released);
        Roundtrip();
    }

    TEST_F(Seat, KeyboardEnterWithANullSurfaceChangesNothing) {
        compositor->KeyboardEnter(surfaceId);
        wl_surface* doomed = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        const std::uint32_t id = IdOf(doomed);
        wl_surface_destroy(doomed); // gone before the enter is read: it arrives as null
        compositor->KeyboardEnter(id);
        Roundtrip();
        // A null surface says nothing about where the keys went, so the focus stays. A surface
        // that exists but has no Window clears it.
        EXPECT_EQ(Device::keyboardFocusedWindow, window.get());
    }

    TEST_F(Seat, KeysGoToTheKeyboardFocusWhereverThePointerIs) {
        UseLayout("us");
        OtherWindow other;
        journal.WatchAnyKey(*window);
        compositor->KeyboardEnter(IdOf(other.window.surface));
        // Pointer and keyboard are now on different windows. The pointer's window receives keys
        // only as a stand-by for a missing keyboard focus, so both key events have to go to the
        // other window.
        Focus(); // the pointer on the first window
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        EXPECT_EQ(other.journal.Take().size(), 2u);

        // The keyboard focus moves; the pointer stays where it is.
        compositor->KeyboardLeave(IdOf(other.window.surface));
        compositor->KeyboardEnter(surfaceId);
        compositor->PointerLeave(surfaceId);
        compositor->PointerEnter(IdOf(other.window.surface), 1, 1);
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        Roundtrip();
        // Two entries are one "any.down" and one "any.up". This time the roles are swapped: the
        // keyboard is on the first window and the pointer on the other.
        EXPECT_EQ(journal.Take().size(), 2u);
        EXPECT_THAT(other.journal.Take(), IsEmpty());
    }

    TEST_F(Seat, ADestroyedWindowIsForgotten) {
        UseLayout("us");
        Focus();
        compositor->KeyboardEnter(surfaceId);
        Roundtrip();
        // Kept just to look for the address in Device::windows; the window behind it is gone by
        // then, so it must not be dereferenced.
        Window* gone = window.get();
        window.reset();
        EXPECT_EQ(Device::focusedWindow, nullptr);
        EXPECT_EQ(Device::keyboardFocusedWindow, nullptr);
        EXPECT_THAT(Device::windows, testing::Not(testing::Contains(gone)));
        compositor->Key(keyA, pressed);
        compositor->PointerMotion(1, 1);
        compositor->PointerButton(buttonLeft, pressed);
        Roundtrip();
    }

    // ---- Modifiers, text and compose ----

    TEST_F(Seat, ModifiersReachTheKeyboardStateAndTheWindow) {
        KeyboardFocus("us");
        struct Case {
            std::initializer_list<const char*> depressed, latched, locked;
            KeyModifiers expected;
        };
        // A modifier counts whether it is depressed, latched or locked, so Shift has a row for the
        // first two and the locks are sent as locked. The keymap's names Mod1, Mod4, Lock and Mod2
        // stand for alt, super, caps lock and num lock; the last row sets all six at once.
        const Case cases[] = {
            {{}, {}, {}, {}},
            {{"Shift"}, {}, {}, {.shift = true}},
            {{}, {"Shift"}, {}, {.shift = true}},
            {{"Control"}, {}, {}, {.ctrl = true}},
            {{"Mod1"}, {}, {}, {.alt = true}},
            {{"Mod4"}, {}, {}, {.super = true}},
            {{}, {}, {"Lock"}, {.capsLock = true}},
            {{}, {}, {"Mod2"}, {.numLock = true}},
            {{"Shift", "Control", "Mod1", "Mod4"},
             {},
             {"Lock", "Mod2"},
             {true, true, true, true, true, true}},
        };
        for (const Case& c : cases) {
            compositor->Modifiers(Mask(c.depressed), Mask(c.latched), Mask(c.locked), 0);
            Roundtrip();
            EXPECT_EQ(window->modifiers, c.expected);
            EXPECT_EQ(Device::ModifiersOf(Device::xkb_state), c.expected);
            // xkbcommon answers 1 for active, 0 for inactive and -1 for a name it does not know.
            // The comparison with 0 keeps -1 from counting as active.
            EXPECT_EQ(xkb_state_mod_name_is_active(Device::xkb_state, XKB_MOD_NAME_SHIFT,
                                                   XKB_STATE_MODS_EFFECTIVE) > 0,
                      c.expected.shift);
        }
        // The modifiers leave with the keyboard focus.
        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
        EXPECT_EQ(window->modifiers, KeyModifiers{});
        // The keyboard state belongs to Device and not to the window, so it is cleared here for
        // the tests that follow.
        compositor->Modifiers(0, 0, 0, 0);
        Roundtrip();
    }

    // The key events name the key by its unshifted keysym, as without modifiers; the text is
    // what the layout and the modifiers make of it.
    TEST_F(Seat, KeysKeepTheirNamesWhileTheTextFollowsLayoutAndModifiers) {
        struct Case {
            const char* layout;
            std::initializer_list<const char*> depressed, locked;
            std::uint32_t key;
            const char* text; // "" for none
            std::optional<VelmoraKeys> named;
        };
        // Shift and caps lock change the text of keyA but not its name, and Shift+1 gives "!"
        // while the key stays _1. Name and text are independent: Enter has a name and no text, and
        // the Russian keys have text and no name. The expected list is built from these two
        // columns, in the order down, text, up.
        const Case cases[] = {
            {"us", {}, {}, keyA, "a", VelmoraKeys::A},
            {"us", {"Shift"}, {}, keyA, "A", VelmoraKeys::A},
            {"us", {"Shift"}, {}, key1, "!", VelmoraKeys::_1},
            {"us", {}, {"Lock"}, keyA, "A", VelmoraKeys::A},
            {"us", {"Control"}, {}, keyA, "", VelmoraKeys::A}, // a control character
            {"us", {}, {}, keyEnter, "", VelmoraKeys::Enter},
            {"us", {}, {}, keyLeftShift, "", VelmoraKeys::LeftShift},
            {"de", {}, {}, keyY, "z", VelmoraKeys::Z},
            {"de", {"Mod5"}, {}, keyE, "€", VelmoraKeys::E}, // AltGr+E; the key is still E
            {"ru", {}, {}, keySemicolon, "ж", std::nullopt},
            {"ru", {"Shift"}, {}, keySemicolon, "Ж", std::nullopt},
        };
        journal.WatchTyping(*window);
        for (const Case& c : cases) {
            KeyboardFocus(c.layout);
            compositor->Modifiers(Mask(c.depressed), 0, Mask(c.locked), 0);
            compositor->Key(c.key, pressed);
            compositor->Key(c.key, released);
            Roundtrip();
            std::vector<std::string> expected;
            if (c.named) {
                expected.push_back("any.down(" + Name(*c.named) + ")");
            }
            if (*c.text) {
                expected.push_back(std::string("text(") + c.text + ")");
            }
            if (c.named) {
                expected.push_back("any.up(" + Name(*c.named) + ")");
            }
            EXPECT_EQ(journal.Take(), expected) << c.layout << " key " << c.key;
            compositor->Modifiers(0, 0, 0, 0);
            compositor->KeyboardLeave(surfaceId);
            Roundtrip();
        }
    }

    TEST_F(Seat, ADeadKeyComposesWithTheNextKeyWhereTheLocaleHasAComposeTable) {
        struct Case {
            const char* locale;
            const char* text;
        };
        const Case cases[] = {
            {"en_US.UTF-8", "é"},
            {"velmora_NOWHERE.UTF-8", "e"}, // no compose table: every key its own text
        };
        journal.WatchTyping(*window);
        const std::string e = Name(VelmoraKeys::E);
        for (const Case& c : cases) {
            // LC_ALL outranks the other locale variables, so the row does not depend on the
            // machine's settings. It has to be set before the layout is sent, and at the end of
            // the row the old value returns.
            ScopedEnvironment locale("LC_ALL", c.locale);
            KeyboardFocus("de");                // the keymap brings the locale's compose table
            compositor->Key(keyEqual, pressed); // dead_acute: no key of its own, no text
            compositor->Key(keyEqual, released);
            compositor->Key(keyE, pressed);
            compositor->Key(keyE, released);
            Roundtrip();
            // The dead key leaves no entry. The key after it keeps its own name E even when its
            // text has become "é".
            EXPECT_THAT(journal.Take(),
                        ElementsAre("any.down(" + e + ")", std::string("text(") + c.text + ")",
                                    "any.up(" + e + ")"))
                << c.locale;
            compositor->KeyboardLeave(surfaceId);
            Roundtrip();
        }
    }

    TEST_F(Seat, KeysHeldAtKeyboardEnterAreHeldWithoutADown) {
        UseLayout("us");
        journal.WatchKey(*window, VelmoraKeys::A, "A");
        journal.WatchTyping(*window);
        // The enter event lists the keys that are already down. They only set the held flags: a
        // down or a text would make the window act on keys that were typed elsewhere.
        compositor->KeyboardEnter(surfaceId, {keyA, keySemicolon});
        Roundtrip();
        EXPECT_TRUE(window->heldkeys[Key(VelmoraKeys::A)]);
        EXPECT_TRUE(window->heldkeys[Key(VelmoraKeys::semicolon)]);
        EXPECT_THAT(journal.Take(), IsEmpty());
        // The flag set by the enter makes this release an ordinary up. The press after it finds
        // the key no longer held, so it is a new down, with its text.
        compositor->Key(keyA, released);
        compositor->Key(keyA, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(),
                    ElementsAre("A.up", "any.up(" + Name(VelmoraKeys::A) + ")", "A.down",
                                "any.down(" + Name(VelmoraKeys::A) + ")", "text(a)"));
        compositor->Key(keyA, released);
        compositor->KeyboardLeave(surfaceId);
        Roundtrip();
    }

    TEST_F(Seat, AKeyboardEnterOnASurfaceOfNoWindowGivesItsKeysToNoWindow) {
        UseLayout("us");
        Focus(); // the pointer's window would take keys sent without a keyboard focus
        wl_surface* other = wl_compositor_create_surface(Device::compositor);
        Roundtrip();
        compositor->KeyboardEnter(IdOf(other), {keyA});
        Roundtrip();
        // The keys listed in the enter belong to that surface alone. They must not fall back to
        // the pointer's window, as keys sent without a keyboard focus do.
        EXPECT_FALSE(window->heldkeys[Key(VelmoraKeys::A)]);
        compositor->KeyboardLeave(IdOf(other));
        Roundtrip();
        wl_surface_destroy(other);
    }

    TEST_F(Seat, AKeyboardThatGoesAwayTakesItsKeysAndRepeatsWithIt) {
        KeyboardFocus("us");
        RepeatOnTheFakeClock(25, 100);
        journal.WatchAnyKey(*window);
        compositor->Key(keyA, pressed);
        Roundtrip();
        journal.Take();
        compositor->SeatCapabilities(1); // the pointer only
        Roundtrip();
        // No release and no leave was sent: the up comes from losing the keyboard itself, and the
        // repeat that was waiting ends with it.
        EXPECT_THAT(journal.Take(), ElementsAre("any.up(" + Name(VelmoraKeys::A) + ")"));
        EXPECT_EQ(Device::keyboardFocusedWindow, nullptr);
        EXPECT_EQ(Device::KeyRepeatTimeout(), -1);
        compositor->SeatCapabilities(3);
        Roundtrip();
        Roundtrip(); // the new keyboard exists on both sides
    }

    // ---- Key repeat ----

    TEST(KeyRepeatRules, RatesAndDelaysAreClampedAndRepeatsCounted) {
        struct Clamp {
            std::int32_t rate, delay, clampedRate, clampedDelay;
        };
        // The rate is kept between 0 and 100 per second and the delay between 0 and 10000 ms, so
        // -4 and -1 both become 0. A rate of 0 passes unchanged, as it means that keys do not
        // repeat.
        for (const Clamp& c : {Clamp{25, 600, 25, 600}, Clamp{0, 300, 0, 300}, Clamp{-4, -1, 0, 0},
                               Clamp{1000000, 1000000, 100, 10000}}) {
            const KeyRepeatSettings clamped = Device::ClampKeyRepeat(c.rate, c.delay);
            EXPECT_EQ(clamped.rate, c.clampedRate) << c.rate;
            EXPECT_EQ(clamped.delay, c.clampedDelay) << c.delay;
        }
        using std::chrono::milliseconds;
        struct Due {
            KeyRepeatSettings settings;
            milliseconds held;
            std::uint64_t repeats;
        };
        // The first repeat falls due exactly at the delay, and one more with each full period
        // after it: 1 + (held - delay) * rate / 1000, cut to a whole number. At 10/s after 500 ms,
        // 599 ms gives 1 + 0 and 600 ms gives 1 + 1. At 25/s with no delay, 1000 ms gives 1 + 25 =
        // 26. A rate of 0 gives none.
        for (const Due& d :
             {Due{{10, 500}, milliseconds(499), 0}, Due{{10, 500}, milliseconds(500), 1},
              Due{{10, 500}, milliseconds(599), 1}, Due{{10, 500}, milliseconds(600), 2},
              Due{{25, 0}, milliseconds(1000), 26}, Due{{0, 0}, milliseconds(5000), 0}}) {
            EXPECT_EQ(Device::KeyRepeatsDue(d.held, d.settings), d.repeats)
                << d.settings.rate << "/s after " << d.settings.delay << " ms, held "
                << d.held.count() << " ms";
        }
    }

    // The repeats between two moments of the fake clock, fired by the dispatch itself.
    TEST_F(Seat, AHeldKeyRepeatsItsTextAtTheCompositorsDelayAndRate) {
        KeyboardFocus("us");
        RepeatOnTheFakeClock(10, 500);
        journal.WatchTyping(*window);
        // The fake clock stands still during the press, so this is the exact moment from which the
        // delay and the steps below are counted.
        const auto pressedAt = fakeNow;
        compositor->Key(keyA, pressed);
        Roundtrip();
        EXPECT_THAT(journal.Take(),
                    ElementsAre("any.down(" + Name(VelmoraKeys::A) + ")", "text(a)"));
        const std::vector<std::string> oneRepeat = {"any.repeat(" + Name(VelmoraKeys::A) + ")",
                                                    "text(a,repeat)"};
        struct Step {
            int us;              // since the press, in microseconds
            int timeout;         // what the dispatch waits for, at most, in milliseconds
            std::size_t repeats; // in the dispatch at that moment
        };
        // The clock moves in steps under a millisecond as well: the timeout is rounded up, since
        // a wake-up before the repeat is due would find nothing to do.
        for (const Step& step :
             {Step{0, 500, 0}, Step{250, 500, 0}, Step{499'000, 1, 0}, Step{499'999, 1, 0},
              Step{500'000, 0, 1}, Step{500'400, 100, 0}, Step{599'000, 1, 0}, Step{599'500, 1, 0},
              Step{600'000, 0, 1}, Step{1'250'000, 0, 6}}) {
            // The period is 100 ms after a delay of 500 ms. At 250 us, 499.75 ms remain and are
            // rounded up to 500; at 500.4 ms the next repeat is due at 600, so 99.6 becomes 100.
            // By 1250 ms, 1 + 7 = 8 repeats are due in total; two have been fired before, so this
            // dispatch fires the other six.
            fakeNow = pressedAt + std::chrono::microseconds(step.us);
            EXPECT_EQ(Device::KeyRepeatTimeout(), step.timeout) << step.us << " us";
            Device::Dispatch();
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < step.repeats; i++) {
                expected.insert(expected.end(), oneRepeat.begin(), oneRepeat.end());
            }
            EXPECT_EQ(journal.Take(), expected) << step.us << " us";
        }
        // Released: no more repeats, and nothing to wake up for.
        compositor->Key(keyA, released);
        Roundtrip();
        journal.Take();
        EXPECT_EQ(Device::KeyRepeatTimeout(), -1);
        // Far beyond the next repeat, so one that had survived the release would be fired by the
        // call below.
        fakeNow += std::chrono::seconds(10);
        Device::FireDueKeyRepeats();
        EXPECT_THAT(journal.Take(), IsEmpty());
    }

    TEST_F(Seat, RepeatStopsOnLeaveOnWindowDestructionAndNeverStartsWithoutRate) {
        struct Case {
            const char* name;
            std::int32_t rate;
            std::uint32_t key;
            std::function<void()> then;
        };
        // The first two rows end a repeat that is already waiting, by the leave and by the end of
        // the window. In the last two none starts: the rate is 0, or the key is a modifier that
        // does not repeat.
        const Case cases[] = {
            {"keyboard leave", 25, keyA,
             [this] {
                 compositor->KeyboardLeave(surfaceId);
                 Roundtrip();
             }},
            {"window destroyed", 25, keyA, [this] { window.reset(); }},
            {"rate 0", 0, keyA, [] {}},
            {"a key that does not repeat", 25, keyLeftShift, [] {}},
        };
        for (const Case& c : cases) {
            // The row that destroys the window leaves none for the rows after it, so a new one is
            // made here and its surface id is read again.
            if (!window) {
                window = std::make_unique<Window>(64, 48);
                surfaceId = IdOf(window->surface);
                Roundtrip();
            }
            KeyboardFocus("us");
            RepeatOnTheFakeClock(c.rate, 100);
            compositor->Key(c.key, pressed);
            Roundtrip();
            c.then();
            EXPECT_EQ(Device::KeyRepeatTimeout(), -1) << c.name;
            // Moves well past the delay of 100 ms, so a repeat that was still waiting would be
            // overdue and would be fired, in one row into a window that no longer exists.
            fakeNow += std::chrono::seconds(5);
            Device::FireDueKeyRepeats(); // nothing left to fire into
            compositor->Key(c.key, released);
            Roundtrip();
        }
    }

    // Only the release of the repeating key ends its repeat: other keys may go up meanwhile.
    TEST_F(Seat, ReleasingAnotherKeyKeepsTheHeldKeyRepeating) {
        struct Case {
            const char* name;
            std::vector<std::uint32_t> pressedBefore;                   // before A
            std::vector<std::pair<std::uint32_t, std::uint32_t>> after; // key, state
        };
        // In the first row E is held when A goes down, so A has taken the repeat over from it. The
        // release of E, of Shift or of a key that was not down must leave the repeat of A alone.
        const Case cases[] = {
            {"a key pressed before it, released", {keyE}, {{keyE, released}}},
            {"a modifier pressed and released",
             {},
             {{keyLeftShift, pressed}, {keyLeftShift, released}}},
            {"a key never pressed, released", {}, {{keyY, released}}},
        };
        const std::string a = Name(VelmoraKeys::A);
        for (const Case& c : cases) {
            KeyboardFocus("us");
            RepeatOnTheFakeClock(10, 500);
            journal.WatchTyping(*window);
            for (std::uint32_t key : c.pressedBefore) {
                compositor->Key(key, pressed);
            }
            compositor->Key(keyA, pressed);
            Roundtrip();
            const auto pressedAt = fakeNow;
            for (auto [key, state] : c.after) {
                compositor->Key(key, state);
            }
            Roundtrip();
            journal.Take();
            // The clock has not moved since the press, so the whole delay must still remain: the
            // other keys have neither ended the wait nor shortened it.
            EXPECT_EQ(Device::KeyRepeatTimeout(), 500) << c.name;
            fakeNow = pressedAt + std::chrono::milliseconds(500);
            Device::FireDueKeyRepeats();
            EXPECT_THAT(journal.Take(), ElementsAre("any.repeat(" + a + ")", "text(a,repeat)"))
                << c.name;
            compositor->Key(keyA, released);
            compositor->KeyboardLeave(surfaceId);
            Roundtrip();
            // The window stays the same from row to row, so without this the next WatchTyping
            // would add a second set of listeners and each event would be recorded twice.
            journal = Journal{};
        }
    }

    TEST_F(Seat, ARepeatListenerThatClosesTheWindowEndsTheRepeats) {
        KeyboardFocus("ru");
        RepeatOnTheFakeClock(50, 10);
        int texts = 0;
        EventListener<TextInput> closer(
            &window->onText,
            [this, &texts](TextInput input) {
                texts++;
                if (input.repeat) {
                    window.reset();
                }
            },
            0);
        compositor->Key(keySemicolon, pressed); // ж repeats its text without a key name
        Roundtrip();
        // With a delay of 10 ms and 50 repeats a second, 1 + 1990 * 50 / 1000 makes 100 repeats
        // due. The first one closes the window, so the loop that fires them must stop there: texts
        // ends at 2, one for the press and one for that repeat.
        fakeNow += std::chrono::seconds(2); // many repeats due
        Device::FireDueKeyRepeats();
        EXPECT_EQ(window, nullptr);
        EXPECT_EQ(texts, 2);
        EXPECT_EQ(Device::KeyRepeatTimeout(), -1);
        compositor->Key(keySemicolon, released);
        Roundtrip();
    }

    // ---- Scrolling ----

    // Scroll events as a journal entry: axis, value, steps.
    std::string Describe(ScrollInput scroll) {
        // The expected entries go through this function too, so the six decimals that to_string
        // gives a floating-point number, as in "v 15.000000 120", are the same on both sides.
        return std::string(scroll.axis == ScrollAxis::Vertical ? "v" : "h") + " " +
               std::to_string(scroll.value) + " " + std::to_string(scroll.value120);
    }

    TEST_F(Seat, ScrollingReachesTheScrollEventsOnBothAxes) {
        Focus();
        std::vector<std::string> scrolls;
        std::vector<std::int32_t> mouseScrolls; // onMouseScroll's bits, signed again
        EventListener<ScrollInput> scrollListener(
            &window->onScroll, [&](ScrollInput scroll) { scrolls.push_back(Describe(scroll)); }, 0);
        EventListener<unsigned int> mouseScrollListener(
            &window->onMouseScroll,
            [&](unsigned int value) { mouseScrolls.push_back(static_cast<std::int32_t>(value)); },
            0);
        struct Case {
            std::uint32_t axis;
            double value;
            std::vector<std::int32_t> steps; // in 120ths, each an event; none: a touchpad
            std::string scroll;
            std::vector<std::int32_t> mouseScroll;
        };
        // onMouseScroll gets the value as fixed point with 8 fractional bits, so 15 arrives as 15
        // * 256 = 3840 and 2.5 as 640. It is told of the vertical axis only, hence the empty lists
        // for axis 1. The steps of one frame are added up into a single event, as in 30 + 30 + 20
        // = 80.
        const Case cases[] = {
            {0, 15, {120}, Describe({ScrollAxis::Vertical, 15, 120}), {15 * 256}},
            {0, -10, {-120}, Describe({ScrollAxis::Vertical, -10, -120}), {-10 * 256}},
            {0, 2.5, {}, Describe({ScrollAxis::Vertical, 2.5, 0}), {640}},
            {1, -7.5, {-60}, Describe({ScrollAxis::Horizontal, -7.5, -60}), {}},
            // A high-resolution wheel's steps in one pointer frame add up.
            {0, 15, {60, 60}, Describe({ScrollAxis::Vertical, 15, 120}), {15 * 256}},
            {1, 5, {30, 30, 20}, Describe({ScrollAxis::Horizontal, 5, 80}), {}},
        };
        for (const Case& c : cases) {
            // Without steps the plain axis event is sent, as a touchpad would do, and value120 has
            // to be 0.
            if (!c.steps.empty()) {
                compositor->PointerWheel(c.axis, c.value, c.steps);
            } else {
                compositor->PointerAxis(c.axis, c.value);
            }
            Roundtrip();
            EXPECT_THAT(scrolls, ElementsAre(c.scroll));
            EXPECT_EQ(mouseScrolls, c.mouseScroll) << c.scroll;
            scrolls.clear();
            mouseScrolls.clear();
        }
        // Without the pointer there is nobody to scroll.
        compositor->PointerLeave(surfaceId);
        compositor->PointerWheel(0, 15, 120);
        Roundtrip();
        EXPECT_THAT(scrolls, IsEmpty());
    }

    // Each test in a process of its own, with a compositor whose seat has the version given.
    class SeatVersion : public testing::TestWithParam<std::uint32_t> {};

    TEST_P(SeatVersion, ScrollStepsAsFarAsTheSeatVersionHasThem) {
        // Device keeps one connection for the whole process. If an earlier test has opened it, it
        // leads to another compositor, and the version chosen here would have no effect.
        if (Device::display != nullptr) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
        const std::uint32_t version = GetParam();
        VelmoraTest::CompositorOptions options;
        for (VelmoraTest::AnnouncedGlobal& global : options.globals) {
            if (global.kind == VelmoraTest::GlobalKind::Seat) {
                global.version = version;
            }
        }
        // Has to exist before Device::Initialize connects, and with the seat version already set
        // in its options.
        ScriptedCompositor versioned(options);
        VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        Roundtrip();
        {
            // The inner block ends the window's life before the compositor's, and before the
            // validation messages are collected, so those raised while the window is destroyed are
            // counted too.
            Window window(32, 32);
            Roundtrip();
            const auto seats = versioned.Binds();
            const auto seat = std::find_if(seats.begin(), seats.end(), [](const auto& bind) {
                return bind.interface == "wl_seat";
            });
            ASSERT_NE(seat, seats.end());
            // The client must bind the seat at exactly the version announced, since asking for a
            // higher one is a protocol error.
            EXPECT_EQ(seat->version, version);
            std::vector<std::string> scrolls;
            EventListener<ScrollInput> listener(
                &window.onScroll, [&](ScrollInput scroll) { scrolls.push_back(Describe(scroll)); },
                0);
            versioned.PointerEnter(IdOf(window.surface), 1, 1);
            // Two notches of a wheel: 240 is 2 * 120. The protocol has no wheel steps before seat
            // version 5, so on an older seat only the distance of 30 arrives and the steps are 0.
            versioned.PointerWheel(0, 30, 240);
            Roundtrip();
            EXPECT_THAT(scrolls,
                        ElementsAre(Describe({ScrollAxis::Vertical, 30, version >= 5 ? 240 : 0})));
        }
        // This fixture does not derive from VulkanTest, so the test has to turn the validation
        // messages into failures itself.
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
    }

    // 4 and 5 lie on either side of the version that brought whole wheel steps, 7 and 8 on either
    // side of the one that brought steps in 120ths.
    INSTANTIATE_TEST_SUITE_P(Seat, SeatVersion, testing::Values(1u, 4u, 5u, 7u, 8u, 9u));

    // ---- Keymaps ----

    TEST_F(Seat, KeymapFdIsClosedAndTheKeymapReplaced) {
        UseLayout("us");
        // Used for its address alone: once the new layout has arrived, the old keymap may have
        // been released.
        auto* before = Device::xkb_keymap;
        // The returned string identifies the file that was sent, so the test can ask afterwards
        // whether a descriptor for it is still open. A client that did not close its own would
        // lose one with each change of layout.
        const std::string memfd = compositor->SendKeymapLayout("de");
        Roundtrip();
        EXPECT_FALSE(ScriptedCompositor::FdIsOpen(memfd));
        EXPECT_NE(Device::xkb_keymap, nullptr);
        EXPECT_NE(Device::xkb_keymap, before);
        EXPECT_NE(Device::xkb_state, nullptr);

        // The German layout has Z where the US layout has Y.
        Focus();
        journal.WatchAnyKey(*window);
        compositor->Key(21, pressed); // KEY_Y
        compositor->Key(21, released);
        Roundtrip();
        const std::string z = std::to_string(Key(VelmoraKeys::Z));
        EXPECT_THAT(journal.Take(), ElementsAre("any.down(" + z + ")", "any.up(" + z + ")"));
    }

    TEST_F(Seat, UnsupportedKeymapFormatClosesTheFdAndKeepsTheKeymap) {
        UseLayout("us");
        auto* before = Device::xkb_keymap;
        auto* stateBefore = Device::xkb_state;
        testing::internal::CaptureStderr();
        // The text is a valid German keymap, so the format is the one reason to refuse it. The
        // descriptor arrives all the same and has to be closed on this path too.
        const std::string memfd = compositor->SendKeymap(0, ScriptedCompositor::KeymapText("de"));
        Roundtrip();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_THAT(errors, testing::HasSubstr("Unsupported keymap format\n"));
        EXPECT_FALSE(ScriptedCompositor::FdIsOpen(memfd));
        EXPECT_EQ(Device::xkb_keymap, before);
        EXPECT_EQ(Device::xkb_state, stateBefore);
    }

    TEST_F(Seat, UnmappableKeymapIsReportedAndClosed) {
        UseLayout("us");
        auto* before = Device::xkb_keymap;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        testing::internal::CaptureStderr();
        compositor->SendKeymapFd(1, fds[0], 4096); // a pipe cannot be mapped
        // Gives up the test's own read end, so that the check further down depends on what the
        // client does with the descriptor it received.
        close(fds[0]);
        Roundtrip();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_THAT(errors, testing::HasSubstr("mmap: "));
        EXPECT_EQ(Device::xkb_keymap, before);
        // Every read end is closed once the client closed its copy.
        pollfd writer{fds[1], POLLOUT, 0};
        // The write end of a pipe reports POLLERR once no read end is open, which would reveal a
        // descriptor the client had kept. The timeout is 0 because the round trip has already let
        // the client finish.
        ASSERT_EQ(poll(&writer, 1, 0), 1);
        EXPECT_TRUE(writer.revents & POLLERR);
        close(fds[1]);
    }

    // A size beyond the file would map pages that cannot be read (SIGBUS on access).
    TEST_F(Seat, KeymapSizePastTheEndOfTheFileReadsOnlyTheFile) {
        UseLayout("us");
        auto* before = Device::xkb_keymap;
        const std::string text = ScriptedCompositor::KeymapText("de");
        // One byte too many may still fall into the file's last page, while 4096 and 1 MiB reach
        // past it with 4 KiB pages. In each case the client has to go by the real size of the
        // file, not by the size it was told.
        for (std::uint32_t extra : {1u, 4096u, 1u << 20}) {
            int fd = memfd_create("velmora-short-keymap", 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            compositor->SendKeymapFd(1, fd, static_cast<std::uint32_t>(text.size()) + extra);
            close(fd);
            Roundtrip();
            EXPECT_NE(Device::xkb_keymap, nullptr) << extra;
        }
        EXPECT_NE(Device::xkb_keymap, before); // the German keymap compiled from the file
        int empty = memfd_create("velmora-empty-keymap", 0);
        ASSERT_GE(empty, 0);
        auto* german = Device::xkb_keymap;
        testing::internal::CaptureStderr();
        // Claims one byte for a file that has none. Cut down to the file's size, the length is 0,
        // which mmap refuses; so the error is reported and the German keymap stays.
        compositor->SendKeymapFd(1, empty, 1);
        close(empty);
        Roundtrip();
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("mmap: "));
        EXPECT_EQ(Device::xkb_keymap, german);
    }

    TEST_F(Seat, KeymapThatDoesNotCompileKeepsThePreviousOne) {
        UseLayout("us");
        auto* before = Device::xkb_keymap;
        auto* stateBefore = Device::xkb_state;
        testing::internal::CaptureStderr(); // xkbcommon logs the compile errors
        // Format and size are in order here, so the file is mapped and the failure comes from the
        // compiler. The keymap and the state must be replaced together or not at all, which is why
        // both are compared below.
        const std::string memfd = compositor->SendKeymap(1, "xkb_keymap { this is no keymap");
        Roundtrip();
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ScriptedCompositor::FdIsOpen(memfd));
        EXPECT_EQ(Device::xkb_keymap, before);
        EXPECT_EQ(Device::xkb_state, stateBefore);

        Focus();
        journal.WatchAnyKey(*window);
        // Beyond the unchanged pointers, this shows that the kept state still works: the two
        // entries are the down and the up of A.
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        Roundtrip();
        EXPECT_EQ(journal.Take().size(), 2u);
    }

    TEST_F(Seat, KeysBeforeAnyKeymapAreDropped) {
        auto* saved = Device::xkb_state;
        // Earlier tests may have installed a keymap already, so its absence is imitated by hiding
        // the state. The handler must notice the null before it asks xkbcommon about the key.
        Device::xkb_state = nullptr;
        Focus();
        journal.WatchAnyKey(*window);
        compositor->Key(keyA, pressed);
        compositor->Key(keyA, released);
        Roundtrip();
        EXPECT_THAT(journal.Take(), IsEmpty());
        // The state is shared with the tests that follow. The check above is an EXPECT and not an
        // ASSERT, so this line is reached even if it fails.
        Device::xkb_state = saved;
    }
} // namespace
