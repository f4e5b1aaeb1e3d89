// Ten thousand key and pointer events from the scripted compositor reach a real window while
// listeners attach and detach, many of them from inside the callbacks the events run, and
// mouse elements leave the window and rejoin it. Every event must arrive exactly as the script
// says, and afterwards the heap and the open descriptors must be where they were after a
// warm-up. The compositor runs in a child process: it records every message it exchanges,
// which would otherwise count as growth of this process.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include "support/soak_support.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::ScriptedCompositor;

namespace {
    // The script holds 12000 entries in all. The first 2000 already include one keymap and four
    // leave-and-enter pairs, so these have run at least once before the heap is first measured.
    constexpr int warmUpEvents = 2000;
    constexpr int measuredEvents = 10000;
    // Events sent per command. The warm-up takes 20 commands and the measured part 100, each
    // followed by a roundtrip, so at most this many inputs wait in the socket at once.
    constexpr int burst = 100;
    // What a steady process may still move by: allocator bookkeeping, not a per-event cost
    // (one byte per measured event would already exceed it). glibc counts the blocks parked
    // in its per-thread caches as in use, tens of kilobytes that fill up over many keymaps:
    // the test runs with those caches off (GLIBC_TUNABLES, see soak.cmake).
    constexpr std::size_t heapTolerance = 8 * 1024;
    // Limit for one wait on the reply pipe, not for the whole test. A compositor process that
    // hangs makes the test fail instead of blocking it for good.
    constexpr int replyTimeoutMs = 60000;

    // Button numbers are evdev codes, as the Wayland pointer protocol carries them. The script
    // also presses the code after buttonRight, which none of the counters include.
    constexpr std::uint32_t buttonLeft = 272;
    constexpr std::uint32_t buttonRight = 273;
    // Less-than on the 102nd key of a pc105 keyboard: a keysym the framework has no name for.
    constexpr std::uint32_t unnamedKey = 86;

    struct KeyName {
        std::uint32_t evdev;
        VelmoraKeys key;
    };
    // The letters of the US layout by evdev code.
    constexpr std::array<KeyName, 26> letters = {{
        {30, VelmoraKeys::A}, {48, VelmoraKeys::B}, {46, VelmoraKeys::C}, {32, VelmoraKeys::D},
        {18, VelmoraKeys::E}, {33, VelmoraKeys::F}, {34, VelmoraKeys::G}, {35, VelmoraKeys::H},
        {23, VelmoraKeys::I}, {36, VelmoraKeys::J}, {37, VelmoraKeys::K}, {38, VelmoraKeys::L},
        {50, VelmoraKeys::M}, {49, VelmoraKeys::N}, {24, VelmoraKeys::O}, {25, VelmoraKeys::P},
        {16, VelmoraKeys::Q}, {19, VelmoraKeys::R}, {31, VelmoraKeys::S}, {20, VelmoraKeys::T},
        {22, VelmoraKeys::U}, {47, VelmoraKeys::V}, {17, VelmoraKeys::W}, {45, VelmoraKeys::X},
        {21, VelmoraKeys::Y}, {44, VelmoraKeys::Z},
    }};

    // Converts a key to its position in the per-key arrays, both the window's and the one in
    // Expected.
    int Index(VelmoraKeys key) {
        return static_cast<int>(key);
    }

    // ---- The script both processes follow ----

    enum class Kind : std::uint8_t {
        KeyPress,
        KeyRelease,
        Motion,
        ButtonPress,
        ButtonRelease,
        Axis,
        LeaveAndEnter,
        Keymap,
    };

    // Which fields count depends on the kind. Keys and buttons use code, Motion and LeaveAndEnter
    // use x and y, Axis carries its scroll value in x alone, and Keymap uses none of them.
    struct Input {
        Kind kind;
        std::uint32_t code = 0; // evdev key or button
        double x = 0;
        double y = 0;
    };

    // Builds the same script on every run. The seed is fixed, the standard defines the output of
    // mt19937, and plain remainders are used because library distributions may differ between
    // implementations. Each ordinary entry draws five numbers whatever its kind turns out to be,
    // so adding or removing a draw changes everything after it.
    std::vector<Input> MakeScript() {
        std::mt19937 random(20240917);
        std::vector<Input> script;
        for (int i = 0; i < warmUpEvents + measuredEvents; i++) {
            // Hits entries 1000, 3000, 5000 and so on up to 11000: one in the warm-up and five in
            // the measured part.
            if (i % 2000 == 1000) {
                script.push_back({Kind::Keymap});
                continue;
            }
            // Hits 250, 750, 1250 and so on, which never collide with the keymap entries because
            // those are multiples of 500.
            if (i % 500 == 250) {
                script.push_back({Kind::LeaveAndEnter, 0, 2.0, 2.0});
                continue;
            }
            const std::uint32_t roll = random() % 100;
            // The range is one larger than the table. Picks 0 to 25 select a letter and 26 selects
            // the unnamed key, so about one key event in 27 must go uncounted.
            const std::uint32_t pick = random() % (letters.size() + 1);
            const std::uint32_t key = pick < letters.size() ? letters[pick].evdev : unnamedKey;
            const std::uint32_t button = buttonLeft + random() % 3;
            // Yields 0.5 to 63.5 across and, below, 0.25 to 47.25 down, so each position lies
            // inside the 64 by 48 window. The fractions are exact in Wayland's 24.8 fixed-point
            // numbers.
            const double x = static_cast<double>(random() % 64) + 0.5;
            const double y = static_cast<double>(random() % 48) + 0.25;
            // Out of 100 rolls, 35 press a key, 30 release one, 20 move the pointer, 7 press a
            // button, 7 release one and 1 scrolls. Presses and releases are not paired: a key can
            // be pressed again while held, or released without having been pressed.
            if (roll < 35) {
                script.push_back({Kind::KeyPress, key});
            } else if (roll < 65) {
                script.push_back({Kind::KeyRelease, key});
            } else if (roll < 85) {
                script.push_back({Kind::Motion, 0, x, y});
            } else if (roll < 92) {
                script.push_back({Kind::ButtonPress, button});
            } else if (roll < 99) {
                script.push_back({Kind::ButtonRelease, button});
            } else {
                script.push_back({Kind::Axis, 0, x});
            }
        }
        return script;
    }

    // Runs in the child and turns one script entry into compositor calls. Expect must be kept in
    // step with it: a new kind needs a case in both.
    void Send(ScriptedCompositor& compositor, const Input& input) {
        switch (input.kind) {
        case Kind::KeyPress:
            compositor.Key(input.code, 1);
            break;
        case Kind::KeyRelease:
            compositor.Key(input.code, 0);
            break;
        case Kind::Motion:
            compositor.PointerMotion(input.x, input.y);
            break;
        case Kind::ButtonPress:
            compositor.PointerButton(input.code, 1);
            break;
        case Kind::ButtonRelease:
            compositor.PointerButton(input.code, 0);
            break;
        case Kind::Axis:
            compositor.PointerAxis(0, input.x);
            break;
        case Kind::LeaveAndEnter:
            // The leave has to go out first, since the pointer is already inside the window from
            // the Focus command or from the previous pair.
            compositor.PointerLeave();
            compositor.PointerEnter(0, input.x, input.y);
            break;
        case Kind::Keymap:
            compositor.SendKeymapLayout("us");
            break;
        }
    }

    // ---- The compositor process ----

    struct Command {
        // Commands cross the pipe as raw bytes. That works because both ends are the same program
        // after a fork, and it requires the struct to stay free of pointers and owning members.
        enum : std::uint32_t { Focus, Send, Quit } op;
        // Half-open range of script indexes, read only for Send. Focus and Quit leave both at
        // zero.
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };

    // Writes the whole buffer even when the kernel accepts only part of it, and starts again after
    // an interrupting signal. Returns false on any other error, when part of the data may already
    // have been written.
    bool WriteAll(int fd, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = write(fd, bytes, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Body of the child. It first reports the socket path, ended by a newline, then answers each
    // command with one byte. It must not return, or the child would carry on with the parent's
    // copy of the test.
    [[noreturn]] void ServeCompositor(int commands, int replies, const std::vector<Input>& script) {
        int status = 0;
        try {
            CompositorOptions options;
            // Variables set in the child would not reach the parent, so the test sets them itself
            // from the path it receives.
            options.setEnvironment = false;
            ScriptedCompositor compositor(options);
            const std::string path = compositor.SocketPath() + "\n";
            WriteAll(replies, path.data(), path.size());
            Command command{};
            // A command is far smaller than the size up to which pipe writes are atomic, so one
            // read gets it whole. The loop also ends when read returns 0, which happens once the
            // parent has closed its end or died.
            while (read(commands, &command, sizeof command) == sizeof command &&
                   command.op != Command::Quit) {
                if (command.op == Command::Focus) {
                    compositor.SendKeymapLayout("us");
                    compositor.PointerEnter(0, 1.0, 1.0);
                } else {
                    // Only Send gets here, because Quit has already ended the loop. The indexes
                    // refer to the child's own copy of the script, inherited through the fork.
                    for (std::uint32_t i = command.begin; i < command.end; i++) {
                        Send(compositor, script[i]);
                    }
                }
                // The value of the byte is not looked at; its arrival tells the parent that the
                // command has been carried out.
                const char done = 1;
                WriteAll(replies, &done, 1);
            }
        } catch (...) {
            status = 1;
        }
        // Leaves without running the exit handlers and static destructors inherited from the
        // parent, and without flushing its copied stdio buffers a second time. The compositor
        // itself has already been destroyed at the end of the try block.
        _exit(status);
    }

    // The scripted compositor in a child forked before this process starts any thread.
    class CompositorProcess {
    public:
        explicit CompositorProcess(const std::vector<Input>& script) {
            int down[2];
            int up[2];
            if (pipe(down) != 0 || pipe(up) != 0) {
                throw std::runtime_error("pipe failed");
            }
            pid = fork();
            if (pid == 0) {
                // The child must drop its copy of the parent's write end. While it held one, its
                // own read could never report end of file after the parent had gone.
                close(down[1]);
                close(up[0]);
                ServeCompositor(down[0], up[1], script);
            }
            close(down[0]);
            // With this copy closed, the child holds the only write end of the reply pipe, so its
            // death shows up here as end of file instead of a full timeout.
            close(up[1]);
            commands = down[1];
            replies = up[0];
            if (pid < 0) {
                throw std::runtime_error("fork failed");
            }
            char c = 0;
            // Reads single bytes up to the newline, which is not stored. On a timeout or end of
            // file c still holds something other than a newline, and the check below turns that
            // into an exception.
            while (Await() && read(replies, &c, 1) == 1 && c != '\n') {
                socketPath += c;
            }
            if (c != '\n') {
                throw std::runtime_error("the compositor process did not start");
            }
        }
        // The object owns two descriptors and a child to reap, so a copy would close and wait for
        // them twice.
        CompositorProcess(const CompositorProcess&) = delete;
        CompositorProcess& operator=(const CompositorProcess&) = delete;

        // Asks the child to quit and polls for its exit up to 100 times, 50 milliseconds apart.
        // After about five seconds it kills the child, and the last waitpid reaps it so that no
        // zombie remains.
        ~CompositorProcess() {
            const Command quit{Command::Quit};
            WriteAll(commands, &quit, sizeof quit);
            close(commands);
            close(replies);
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    return;
                }
                usleep(50 * 1000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }

        // Sends the command and waits until the compositor has flushed its events.
        bool Run(const Command& command) {
            // The result is false if the command cannot be written, if no answer comes in time, or
            // if the child has closed its end, in which case read returns 0.
            char done = 0;
            return WriteAll(commands, &command, sizeof command) && Await() &&
                   read(replies, &done, 1) == 1;
        }

        std::string socketPath;

    private:
        bool Await() const {
            pollfd ready{replies, POLLIN, 0};
            // A hang-up also makes poll return 1, so true means only that read will not block.
            // Callers still have to check what read returns. Timeouts and errors both give false.
            return poll(&ready, 1, replyTimeoutMs) == 1;
        }

        pid_t pid = -1;
        int commands = -1;
        int replies = -1;
    };

    // ---- What the window should have seen ----

    struct Expected {
        std::uint64_t presses = 0;  // down or hold, keys with a name
        std::uint64_t releases = 0; // keys with a name
        std::uint64_t moves = 0;
        std::uint64_t leftClicks = 0;
        std::uint64_t rightClicks = 0;
        std::uint64_t leftReleases = 0;
        std::uint64_t rightReleases = 0;
        std::uint64_t enters = 0;
        // State after the last event, not a count. Only the prediction fills this and the two
        // button flags; the counters kept by the harness leave them alone, and the test compares
        // this array with the window's heldkeys.
        std::array<bool, static_cast<int>(VelmoraKeys::VelmoraKeysMax)> held{};
        bool leftHeld = false;
        bool rightHeld = false;
    };

    // Replays the script without a window to work out the final counts. It covers the warm-up as
    // well, because the harness counts from the first entry on.
    Expected Expect(const std::vector<Input>& script) {
        Expected expected;
        for (const Input& input : script) {
            // Looked up for each entry, but only the key cases use the result. The unnamed key is
            // not in the table and therefore changes nothing.
            const auto named = std::find_if(letters.begin(), letters.end(), [&](const KeyName& n) {
                return n.evdev == input.code;
            });
            const bool isNamed = named != letters.end();
            switch (input.kind) {
            case Kind::KeyPress:
                if (isNamed) {
                    // A press of a key that is already held counts again. Pressing A twice without
                    // a release gives two presses, which the window may report as one down and one
                    // hold.
                    expected.presses++;
                    expected.held[Index(named->key)] = true;
                }
                break;
            case Kind::KeyRelease:
                if (isNamed) {
                    expected.releases++;
                    expected.held[Index(named->key)] = false;
                }
                break;
            case Kind::Motion:
                expected.moves++;
                break;
            case Kind::ButtonPress:
                // The comparison adds 1 or 0, so a press of the third button adds to neither
                // count.
                expected.leftClicks += input.code == buttonLeft;
                expected.rightClicks += input.code == buttonRight;
                expected.leftHeld = expected.leftHeld || input.code == buttonLeft;
                expected.rightHeld = expected.rightHeld || input.code == buttonRight;
                break;
            case Kind::ButtonRelease:
                // A release counts even when the button was not held, since the script sends such
                // releases too.
                expected.leftReleases += input.code == buttonLeft;
                expected.rightReleases += input.code == buttonRight;
                expected.leftHeld = expected.leftHeld && input.code != buttonLeft;
                expected.rightHeld = expected.rightHeld && input.code != buttonRight;
                break;
            case Kind::LeaveAndEnter:
                // The leave releases the buttons still held.
                expected.leftReleases += std::exchange(expected.leftHeld, false);
                // The exchange adds 1 only if the button was held and clears the flag with it.
                // Press, leave, release therefore makes two releases: one from the leave and one
                // from the later event. Keys are not touched, so they are expected to stay held
                // across a leave.
                expected.rightReleases += std::exchange(expected.rightHeld, false);
                expected.enters++;
                break;
            case Kind::Axis:
            // A new keymap changes no count and no held key: letters held before it are expected
            // to be held after it.
            case Kind::Keymap:
                break;
            }
        }
        return expected;
    }

    // ---- Listeners that come and go ----

    struct Element : MouseElement {
        // Sets the rectangle directly in window coordinates, the same 64 by 48 space in which the
        // script moves the pointer.
        Element(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
            scaled = ScaleData2D{x, y, width, height};
        }
    };

    class Harness {
    public:
        // Three elements fill three quarters of the window and the fourth lies in the middle,
        // overlapping each of them. At 20.5, 15.25 the pointer is over the first and the fourth;
        // at 60.5, 40.25 it is over none.
        explicit Harness(Window& window)
            : window(window),
              elements{{{0, 0, 32, 24}, {32, 0, 32, 24}, {0, 24, 32, 24}, {16, 12, 32, 24}}} {
            for (Element& element : elements) {
                // The window gets plain pointers into this object, which is why the harness cannot
                // be copied and has to take them out again before it goes.
                window.mouseElements.push_back(&element);
            }
            Count(window.onMouseMove, seen.moves);
            Count(window.onMouseLeftClick, seen.leftClicks);
            Count(window.onMouseRightClick, seen.rightClicks);
            Count(window.onMouseLeftRelease, seen.leftReleases);
            Count(window.onMouseRightRelease, seen.rightReleases);
            Count(window.onMouseEnter, seen.enters);
            // Downs and holds add to the same counter, so the total does not depend on which of
            // the two the window reports for a repeated press.
            CountKeys(window.onAnyKeyDown, seen.presses);
            CountKeys(window.onAnyKeyHold, seen.presses);
            CountKeys(window.onAnyKeyUp, seen.releases);
            // Clicks withdraw an element, which rejoins after the button event.
            Permanent(window.onMouseLeftClick, [this] { Withdraw(); });
            Permanent(window.onMouseRightClick, [this] { Withdraw(); });
            for (Element& element : elements) {
                Permanent(element.onMouseEnter, [this] { Churn(); });
                Permanent(element.onMouseLeftClick, [this] { Churn(); });
            }

            // Two events per letter make 52 entries. The eight window events and five events from
            // each of the four elements bring the list to 80.
            for (int k = 0; k < static_cast<int>(letters.size()); k++) {
                targets.push_back(&window.onKeyDown[Index(letters[k].key)]);
                targets.push_back(&window.onKeyUp[Index(letters[k].key)]);
            }
            for (Event<void>* event :
                 {&window.onKeyHold[Index(VelmoraKeys::A)], &window.onMouseMove,
                  &window.onMouseEnter, &window.onMouseLeave, &window.onMouseLeftClick,
                  &window.onMouseRightClick, &window.onMouseLeftRelease,
                  &window.onMouseRightRelease}) {
                targets.push_back(event);
            }
            for (Element& element : elements) {
                for (Event<void>* event :
                     {&element.onMouseMove, &element.onMouseEnter, &element.onMouseLeave,
                      &element.onMouseLeftClick, &element.onMouseRightRelease}) {
                    targets.push_back(event);
                }
            }
            keyTargets = {&window.onAnyKeyDown, &window.onAnyKeyHold, &window.onAnyKeyUp};
            pool.resize(48);
            keyPool.resize(8);
            for (std::size_t i = 0; i < pool.size() + keyPool.size(); i++) {
                Churn();
            }
        }

        Harness(const Harness&) = delete;
        Harness& operator=(const Harness&) = delete;
        ~Harness() {
            // Runs before the members are destroyed, so the window has no pointers to the elements
            // by the time they go. The window must therefore outlive the harness.
            window.mouseElements.clear();
            window.pendingMouseElements.clear();
        }

        // Replaces one listener of each pool, round robin, on another event and priority.
        // A listener never destroys itself while it runs.
        void Churn() {
            const std::uint64_t step = steps++;
            const int priority = static_cast<int>(step % 3) - 1;
            const std::size_t slot = step % pool.size();
            if (pool[slot].get() != running) {
                pool[slot].reset();
                pool[slot] = std::make_unique<EventListener<void>>(
                    targets[(step * 7) % targets.size()], [this, slot] { Called(slot); }, priority);
            }
            const std::size_t keySlot = step % keyPool.size();
            if (keyPool[keySlot].get() != runningKey) {
                keyPool[keySlot].reset();
                keyPool[keySlot] = std::make_unique<EventListener<VelmoraKeys>>(
                    keyTargets[step % keyTargets.size()],
                    [this, keySlot](VelmoraKeys) { KeyCalled(keySlot); }, priority);
            }
        }

        // Every element is in the window or waiting to join it, once.
        bool ElementsAccountedFor() const {
            // A sum of 0 means the element was lost, and 2 means it was entered twice or sits in
            // both lists.
            for (const Element& element : elements) {
                const auto count = [&](const std::vector<MouseElement*>& list) {
                    return std::count(list.begin(), list.end(), &element);
                };
                if (count(window.mouseElements) + count(window.pendingMouseElements) != 1) {
                    return false;
                }
            }
            // Withdraw leaves null entries behind, and the window has to have removed them by now.
            // The check only makes sense between events, not inside a callback.
            return std::find(window.mouseElements.begin(), window.mouseElements.end(), nullptr) ==
                   window.mouseElements.end();
        }

        // Declared ahead of the listeners that hold references to its counters. Members are
        // destroyed in reverse order, so the counters outlive those listeners.
        Expected seen;
        std::uint64_t steps = 0;
        // Counts calls of Withdraw, including those that find their element already waiting.
        std::uint64_t withdrawals = 0;

    private:
        void Count(Event<void>& event, std::uint64_t& counter) {
            Permanent(event, [&counter] { counter++; });
        }
        void CountKeys(Event<VelmoraKeys>& event, std::uint64_t& counter) {
            keyCounters.push_back(std::make_unique<EventListener<VelmoraKeys>>(
                &event, [&counter](VelmoraKeys) { counter++; }, 0));
        }
        void Permanent(Event<void>& event, std::function<void()> callback) {
            // Kept through a unique_ptr, so a listener stays at one address while the vector
            // grows.
            permanent.push_back(std::make_unique<EventListener<void>>(&event, callback, 0));
        }

        void Called(std::size_t slot) {
            if (++calls % 3 != 0) {
                return;
            }
            const void* outer = running;
            running = pool[slot].get();
            Churn();
            running = outer;
        }
        void KeyCalled(std::size_t slot) {
            const void* outer = runningKey;
            runningKey = keyPool[slot].get();
            Churn();
            runningKey = outer;
        }

        // Takes an element out of the window from inside a button callback, as the owners of
        // elements may: its entry becomes null and it waits in the pending list.
        void Withdraw() {
            // Takes the elements in turn: calls 0, 4 and 8 pick the first one, call 5 the second.
            Element& element = elements[withdrawals++ % elements.size()];
            auto entry =
                std::find(window.mouseElements.begin(), window.mouseElements.end(), &element);
            // An element that is already pending is not in the list, so a second click cannot
            // queue it twice.
            if (entry != window.mouseElements.end()) {
                *entry = nullptr;
                // The entry was set to null rather than erased, so the list keeps its length and
                // the other entries keep their places while the window may be walking it.
                window.pendingMouseElements.push_back(&element);
            }
            Churn();
        }

        Window& window;
        // Comes before the listener vectors so that listeners on the elements' events are
        // destroyed while those elements still exist.
        std::array<Element, 4> elements;
        std::vector<Event<void>*> targets;
        std::vector<Event<VelmoraKeys>*> keyTargets;
        std::vector<std::unique_ptr<EventListener<void>>> pool;
        std::vector<std::unique_ptr<EventListener<VelmoraKeys>>> keyPool;
        std::vector<std::unique_ptr<EventListener<void>>> permanent;
        std::vector<std::unique_ptr<EventListener<VelmoraKeys>>> keyCounters;
        std::uint64_t calls = 0;
        const void* running = nullptr;
        const void* runningKey = nullptr;
    };

    void Roundtrip() {
        // The server answers a roundtrip only after what it sent earlier, so events flushed before
        // Run returned have been dispatched when this comes back. A failed assertion leaves only
        // this helper, not the test that called it.
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);
    }

    TEST(InputSoak, TenThousandEventsWithListenersComingAndGoingLeaveNothingBehind) {
        // Made before the fork so that both processes hold the same script and only indexes need
        // to cross the pipe.
        const std::vector<Input> script = MakeScript();
        // Forked first: nothing else in this process has started a thread yet.
        CompositorProcess compositor(script);
        // Everything before the last slash: a path such as /tmp/a/wayland-0 gives /tmp/a. Both
        // variables have to be set before the device connects.
        const std::string dir = compositor.socketPath.substr(0, compositor.socketPath.rfind('/'));
        setenv("WAYLAND_DISPLAY", compositor.socketPath.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

        ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        // The binds, then the seat's capabilities with its pointer and keyboard.
        Roundtrip();
        Roundtrip();
        // The size matches the coordinate range in MakeScript and the element rectangles; all
        // three have to change together.
        auto window = std::make_unique<Window>(64, 48);
        Roundtrip();
        // Sends the first keymap and pointer enter. The harness attaches afterwards, so this enter
        // is missing from its count, just as it is missing from the script.
        ASSERT_TRUE(compositor.Run({Command::Focus}));
        Roundtrip();
        ASSERT_EQ(Device::focusedWindow, window.get());
        ASSERT_NE(Device::xkb_state, nullptr);

        // Declared after the window, so an early return from a failed assertion also destroys the
        // harness first.
        auto harness = std::make_unique<Harness>(*window);
        // Plays a half-open range in bursts: 0 to 99, then 100 to 199, and so on. An assertion
        // that fails in here ends only the lambda, which is why the test checks HasFatalFailure
        // after each call.
        auto play = [&](int begin, int end) {
            for (int start = begin; start < end; start += burst) {
                const int stop = std::min(start + burst, end);
                ASSERT_TRUE(compositor.Run({Command::Send, static_cast<std::uint32_t>(start),
                                            static_cast<std::uint32_t>(stop)}))
                    << "the compositor process stopped answering at event " << start;
                Roundtrip();
                // Between bursts, from outside any callback, too.
                harness->Churn();
            }
        };
        play(0, warmUpEvents);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Taken after a completed roundtrip, as is the second reading, so both compare the process
        // at the same point between bursts.
        const std::size_t heapBefore = VelmoraTest::LiveHeapBytes();
        const int descriptorsBefore = VelmoraTest::OpenDescriptorCount();

        play(warmUpEvents, warmUpEvents + measuredEvents);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        const std::size_t heapAfter = VelmoraTest::LiveHeapBytes();
        const int descriptorsAfter = VelmoraTest::OpenDescriptorCount();

        const char* tunables = std::getenv("GLIBC_TUNABLES");
        // The difference in the message is unsigned, but it is only printed when the heap has
        // grown, so it cannot wrap around.
        EXPECT_LE(heapAfter, heapBefore + heapTolerance)
            << "the heap grew by " << (heapAfter - heapBefore) << " bytes over " << measuredEvents
            << " events (GLIBC_TUNABLES=" << (tunables ? tunables : "")
            << "; glibc.malloc.tcache_count=0 keeps cached blocks out of the count)";
        // No tolerance here. Wayland passes each keymap as a file descriptor, so leaving them open
        // would show up as five more after the measured part.
        EXPECT_EQ(descriptorsAfter, descriptorsBefore);

        const Expected expected = Expect(script);
        const Expected& seen = harness->seen;
        EXPECT_EQ(seen.presses, expected.presses);
        EXPECT_EQ(seen.releases, expected.releases);
        EXPECT_EQ(seen.moves, expected.moves);
        EXPECT_EQ(seen.leftClicks, expected.leftClicks);
        EXPECT_EQ(seen.rightClicks, expected.rightClicks);
        EXPECT_EQ(seen.leftReleases, expected.leftReleases);
        EXPECT_EQ(seen.rightReleases, expected.rightReleases);
        EXPECT_EQ(seen.enters, expected.enters);
        for (const KeyName& letter : letters) {
            EXPECT_EQ(window->heldkeys[Index(letter.key)], expected.held[Index(letter.key)])
                << "key " << Index(letter.key);
        }
        // The churn did happen, inside callbacks too, and no element got lost or doubled.
        EXPECT_GT(harness->steps, static_cast<std::uint64_t>(measuredEvents) / 4);
        EXPECT_GT(harness->withdrawals, 100u);
        EXPECT_TRUE(harness->ElementsAccountedFor());

        // The harness goes first because its destructor still touches the window's lists.
        harness.reset();
        window.reset();
        Roundtrip();
        // Collected after the window is gone, so messages caused by its destruction are reported
        // as well.
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
    }
} // namespace
