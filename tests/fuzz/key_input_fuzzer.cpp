// Fuzzes the key path of Device: keymap events (any format, any text, sizes that do not
// match the file, descriptors that cannot be mapped) and key events (any code, any state,
// with and without a focused window) go straight to Device::keyboard_keymap and
// Device::keyboard_key. The scripted compositor, the device and one window are brought up
// once per process.
//
// Checked after every event: nothing crashes; the keymap descriptor is closed; a keymap that
// is refused leaves the previous keymap and state in place, and once a keymap was loaded
// there always is one; the diagnostics are written; key events reach the window as the key
// path prescribes (per-key event, then any-key event; down, hold or up by the held flags) and
// nothing at all happens without a focused window.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>
#include "support/ScriptedCompositor.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    constexpr int kMaxEvents = 48;
    constexpr int kKeys = static_cast<int>(VelmoraKeys::VelmoraKeysMax);

    // Standard error as it was at start: this fuzzer's own failure messages go there even
    // while the handlers' output is being captured.
    std::FILE* diagnostics = stderr;

    [[noreturn]] void Fail(const std::string& what) {
        std::fprintf(diagnostics, "key input fuzzer: %s\n", what.c_str());
        std::abort();
    }

    void Check(bool condition, const std::string& what) {
        if (!condition) {
            Fail(what);
        }
    }

    // A small keymap that compiles without any include file.
    constexpr std::string_view kSmallKeymap = R"(xkb_keymap {
xkb_keycodes "k" { minimum = 8; maximum = 255; <ESC> = 9; <AE01> = 10; <AC01> = 38; <SPCE> = 65; };
xkb_types "t" { type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; }; };
xkb_compatibility "c" { };
xkb_symbols "s" { key <ESC> { [ Escape ] }; key <AE01> { [ 1 ] }; key <AC01> { [ a ] }; key <SPCE> { [ space ] }; };
};
)";

    // What the handlers write to the C stream stderr, read back to check their diagnostics.
    // The stream is swapped rather than file descriptor 2, so that no descriptor is opened
    // (they are being counted) and libFuzzer's and the sanitizers' reports, which do not go
    // through this variable, stay visible.
    class StderrCapture {
    public:
        void Begin() {
            stream = open_memstream(&buffer, &length);
            if (!stream) {
                Fail("open_memstream failed");
            }
            stderr = stream;
        }

        std::string End() {
            stderr = diagnostics;
            std::fclose(stream);
            std::string text(buffer, length);
            std::free(buffer);
            buffer = nullptr;
            length = 0;
            return text;
        }

    private:
        std::FILE* stream = nullptr;
        char* buffer = nullptr;
        std::size_t length = 0;
    };

    int OpenDescriptors() {
        DIR* dir = opendir("/proc/self/fd");
        if (!dir) {
            Fail("cannot list /proc/self/fd");
        }
        int count = 0;
        while (readdir(dir)) {
            count++;
        }
        closedir(dir);
        return count;
    }

    bool IsOpen(int fd) {
        return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
    }

    // What the window's key events reported, in order.
    struct Journal {
        enum Kind : int { Down, Hold, Up };
        struct Entry {
            int kind;
            int key;
            bool any; // the any-key event (true) or the per-key event (false)
            bool operator==(const Entry&) const = default;
        };
        std::vector<Entry> entries;
        std::vector<std::unique_ptr<EventListener<void>>> perKey;
        std::vector<std::unique_ptr<EventListener<VelmoraKeys>>> anyKey;

        void Watch(Window& window) {
            for (int k = 0; k < kKeys; k++) {
                WatchKey(window.onKeyDown[k], Down, k);
                WatchKey(window.onKeyHold[k], Hold, k);
                WatchKey(window.onKeyUp[k], Up, k);
            }
            WatchAny(window.onAnyKeyDown, Down);
            WatchAny(window.onAnyKeyHold, Hold);
            WatchAny(window.onAnyKeyUp, Up);
        }
        void WatchKey(Event<void>& event, int kind, int k) {
            perKey.push_back(std::make_unique<EventListener<void>>(
                &event, [this, kind, k] { entries.push_back({kind, k, false}); }, 0));
        }
        void WatchAny(Event<VelmoraKeys>& event, int kind) {
            anyKey.push_back(std::make_unique<EventListener<VelmoraKeys>>(
                &event,
                [this, kind](VelmoraKeys key) {
                    entries.push_back({kind, static_cast<int>(key), true});
                },
                0));
        }
    };

    // Brought up once per process; released at exit so that the leak check sees nothing.
    struct Session {
        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<Window> window;
        Journal journal;
        std::vector<std::string> layouts; // full keymaps as a compositor sends them
        std::unique_ptr<StderrCapture> capture;
        bool keymapLoaded = false;
        // The US layout as loaded at start, with references of our own, so that every input
        // begins with it without compiling it again.
        ::xkb_context* baseContext = nullptr;
        ::xkb_keymap* baseKeymap = nullptr;
        ::xkb_state* baseState = nullptr;
        // What the run exercised, printed at the end so that a log shows the paths were taken.
        std::size_t keymapsLoaded = 0;
        std::size_t keymapsKept = 0;
        std::size_t keysDelivered = 0;
        std::size_t keysDropped = 0;
    };
    Session* session = nullptr;

    void EndSession() {
        if (!session) {
            return;
        }
        std::fprintf(diagnostics,
                     "key input fuzzer: %zu keymaps loaded, %zu refused or failed; %zu key events "
                     "delivered, %zu dropped\n",
                     session->keymapsLoaded, session->keymapsKept, session->keysDelivered,
                     session->keysDropped);
        Device::focusedWindow = nullptr;
        Device::keyboardFocusedWindow = nullptr;
        session->journal = Journal{};
        session->window.reset();
        Device::DisconnectCompositor();
        xkb_state_unref(session->baseState);
        xkb_keymap_unref(session->baseKeymap);
        xkb_context_unref(session->baseContext);
        delete session;
        session = nullptr;
    }

    // A descriptor to hand to keyboard_keymap, and the size to announce with it.
    struct KeymapFd {
        int fd = -1;
        int extra = -1; // the write end of a pipe, closed after the event
        std::uint32_t size = 0;
        bool mappable = true; // false: mapping must fail
    };

    int MemfdWith(std::string_view bytes) {
        const int fd = memfd_create("key-fuzzer-keymap", MFD_CLOEXEC);
        Check(fd >= 0, "memfd_create failed");
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            Check(n > 0, "writing the keymap failed");
            done += static_cast<std::size_t>(n);
        }
        return fd;
    }

    std::string KeymapText(FuzzedDataProvider& in) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            // A full layout, cut short or with some bytes changed.
            std::string text = session->layouts[in.ConsumeIntegralInRange<std::size_t>(
                0, session->layouts.size() - 1)];
            if (in.ConsumeBool()) {
                text.resize(in.ConsumeIntegralInRange<std::size_t>(0, text.size()));
            }
            for (int flips = in.ConsumeIntegralInRange(0, 3); flips > 0 && !text.empty(); flips--) {
                text[in.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1)] =
                    static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
            }
            return text;
        }
        case 1:
            return session
                ->layouts[in.ConsumeIntegralInRange<std::size_t>(0, session->layouts.size() - 1)];
        case 2:
            return std::string(kSmallKeymap);
        default:
            return in.ConsumeRandomLengthString(4096);
        }
    }

    KeymapFd MakeKeymapFd(FuzzedDataProvider& in) {
        KeymapFd k;
        const long page = sysconf(_SC_PAGESIZE);
        switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: {
            int fds[2];
            Check(pipe2(fds, O_CLOEXEC) == 0, "pipe failed");
            k.fd = fds[0];
            k.extra = fds[1];
            k.size = in.ConsumeIntegral<std::uint32_t>();
            k.mappable = false;
            return k;
        }
        case 1:
            k.fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            Check(k.fd >= 0, "cannot open /");
            k.size = in.ConsumeIntegral<std::uint32_t>();
            k.mappable = false;
            return k;
        default:
            break;
        }
        const std::string text = KeymapText(in);
        // The file is the text, with or without the terminating NUL that compositors add.
        const bool terminated = in.ConsumeBool();
        k.fd = MemfdWith(terminated ? std::string_view(text.c_str(), text.size() + 1)
                                    : std::string_view(text));
        const std::uint64_t length = text.size() + (terminated ? 1 : 0);
        // Bytes past the end of the file but inside its last page read as zero; beyond that
        // page a mapping has no memory behind it.
        const std::uint64_t pageEnd = (length + page - 1) / page * page;
        std::uint64_t size = length;
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
            break; // the exact length
        case 2:
            size = in.ConsumeIntegralInRange<std::uint64_t>(0, length);
            break;
        case 3:
            size = in.ConsumeIntegralInRange<std::uint64_t>(length, pageEnd);
            break;
        case 4:
            size = pageEnd + in.ConsumeIntegralInRange<std::uint64_t>(1, 4 * page);
            break;
        case 5:
            size = 0;
            break;
        case 6:
            size = 0xffffffffu;
            break;
        default:
            size = in.ConsumeIntegral<std::uint32_t>();
            break;
        }
        k.size = static_cast<std::uint32_t>(size);
        k.mappable = k.size != 0;
        return k;
    }

    void KeymapEvent(FuzzedDataProvider& in) {
        std::uint32_t format = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            format = WL_KEYBOARD_KEYMAP_FORMAT_NO_KEYMAP;
            break;
        case 1:
            format = in.ConsumeIntegral<std::uint32_t>();
            break;
        default:
            break;
        }
        const int descriptorsBefore = OpenDescriptors();
        const KeymapFd k = MakeKeymapFd(in);
        ::xkb_keymap* const keymapBefore = Device::xkb_keymap;
        ::xkb_state* const stateBefore = Device::xkb_state;

        session->capture->Begin();
        Device::keyboard_keymap(nullptr, nullptr, format, k.fd, k.size);
        const std::string errors = session->capture->End();

        if (k.extra >= 0) {
            close(k.extra);
        }
        Check(!IsOpen(k.fd), "the keymap descriptor was left open");
        Check(OpenDescriptors() == descriptorsBefore, "descriptors leaked or closed");

        const bool supported = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
        if (!supported) {
            Check(errors.find("Unsupported keymap format\n") != std::string::npos,
                  "no diagnostic for an unsupported format");
        } else if (!k.mappable) {
            Check(errors.find("mmap: ") != std::string::npos,
                  "no diagnostic for a keymap that cannot be mapped");
        }
        const bool replaced = Device::xkb_keymap != keymapBefore;
        (replaced ? session->keymapsLoaded : session->keymapsKept)++;
        if (!supported || !k.mappable) {
            Check(!replaced && Device::xkb_state == stateBefore,
                  "a refused keymap replaced the previous one");
        } else if (replaced) {
            Check(Device::xkb_keymap && Device::xkb_state, "a keymap came without its state");
        } else {
            Check(Device::xkb_state == stateBefore, "the state changed without the keymap");
        }
        if (Device::xkb_keymap) {
            session->keymapLoaded = true;
            // The keymap in use must still be alive.
            Check(xkb_keymap_min_keycode(Device::xkb_keymap) <=
                      xkb_keymap_max_keycode(Device::xkb_keymap),
                  "the keymap in use is broken");
        }
        Check(!session->keymapLoaded || Device::xkb_keymap, "the loaded keymap was lost");
    }

    // The window's expected reaction to one key event, worked out from the keyboard state.
    std::vector<Journal::Entry> Expected(Window* window, std::uint32_t key, std::uint32_t state,
                                         const std::array<bool, kKeys>& held) {
        if (!window || !Device::xkb_state) {
            return {};
        }
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(Device::xkb_state, key + 8);
        int k = 0;
        try {
            k = static_cast<int>(keysym_to_velmora_key(sym));
        } catch (const std::runtime_error&) {
            return {};
        }
        const int kind = state == WL_KEYBOARD_KEY_STATE_PRESSED
                             ? (held[k] ? Journal::Hold : Journal::Down)
                             : Journal::Up;
        return {{kind, k, false}, {kind, k, true}};
    }

    void KeyEvent(FuzzedDataProvider& in) {
        std::uint32_t key = in.ConsumeIntegralInRange<std::uint32_t>(0, 255);
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            key = in.ConsumeIntegral<std::uint32_t>();
        }
        std::uint32_t state =
            in.ConsumeBool() ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED;
        if (in.ConsumeIntegralInRange(0, 15) == 0) {
            state = in.ConsumeIntegral<std::uint32_t>();
        }
        Window& window = *session->window;
        Window* target =
            Device::keyboardFocusedWindow ? Device::keyboardFocusedWindow : Device::focusedWindow;
        std::array<bool, kKeys> held;
        std::copy(std::begin(window.heldkeys), std::end(window.heldkeys), held.begin());
        const auto expected = Expected(target, key, state, held);
        (expected.empty() ? session->keysDropped : session->keysDelivered)++;

        session->journal.entries.clear();
        Device::keyboard_key(nullptr, nullptr, 0, 0, key, state);

        if (session->journal.entries != expected) {
            Fail("key " + std::to_string(key) + " state " + std::to_string(state) + ": " +
                 std::to_string(session->journal.entries.size()) + " events instead of " +
                 std::to_string(expected.size()));
        }
        for (int k = 0; k < kKeys; k++) {
            bool want = held[k];
            if (!expected.empty() && expected[0].key == k) {
                want = expected[0].kind != Journal::Up;
            }
            Check(window.heldkeys[k] == want, "held keys out of step, key " + std::to_string(k));
        }
    }

    void LoadBaseKeymap() {
        const std::string& text = session->layouts[0];
        const int fd = MemfdWith(std::string_view(text.c_str(), text.size() + 1));
        Device::keyboard_keymap(nullptr, nullptr, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                static_cast<std::uint32_t>(text.size() + 1));
        Check(Device::xkb_keymap && Device::xkb_state, "the US layout did not load");
        session->keymapLoaded = true;
        session->baseContext = xkb_context_ref(Device::xkb_context);
        session->baseKeymap = xkb_keymap_ref(Device::xkb_keymap);
        session->baseState = xkb_state_ref(Device::xkb_state);
    }

    // Device holds one reference to the keymap in use; it gets the start-up one back.
    void RestoreBaseKeymap() {
        if (Device::xkb_keymap == session->baseKeymap) {
            return;
        }
        xkb_state_unref(Device::xkb_state);
        xkb_keymap_unref(Device::xkb_keymap);
        xkb_context_unref(Device::xkb_context);
        Device::xkb_context = xkb_context_ref(session->baseContext);
        Device::xkb_keymap = xkb_keymap_ref(session->baseKeymap);
        Device::xkb_state = xkb_state_ref(session->baseState);
    }

    void FocusEvent(FuzzedDataProvider& in) {
        Window* window = session->window.get();
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            Device::focusedWindow = window;
            Device::keyboardFocusedWindow = nullptr;
            break;
        case 1:
            Device::focusedWindow = nullptr;
            Device::keyboardFocusedWindow = window;
            break;
        case 2:
            Device::focusedWindow = window;
            Device::keyboardFocusedWindow = window;
            break;
        default:
            // Key events must be dropped now.
            Device::focusedWindow = nullptr;
            Device::keyboardFocusedWindow = nullptr;
            break;
        }
    }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // xkbcommon would report every compile error of the fuzzed keymaps.
    setenv("XKB_LOG_LEVEL", "critical", 0);
    session = new Session;
    session->compositor = std::make_unique<ScriptedCompositor>();
    Device::Initialize();
    // The binds reach the compositor; the seat's pointer and keyboard are created.
    wl_display_roundtrip(Device::display);
    wl_display_roundtrip(Device::display);
    session->window = std::make_unique<Window>(64, 64);
    wl_display_roundtrip(Device::display);
    session->journal.Watch(*session->window);
    session->layouts = {ScriptedCompositor::KeymapText("us"), ScriptedCompositor::KeymapText("de")};
    LoadBaseKeymap();
    session->capture = std::make_unique<StderrCapture>();
    std::atexit(EndSession);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Each input starts from the same place: the window focused, a layout loaded, no key held.
    Device::focusedWindow = session->window.get();
    Device::keyboardFocusedWindow = nullptr;
    std::fill(std::begin(session->window->heldkeys), std::end(session->window->heldkeys), false);
    RestoreBaseKeymap();
    for (int i = 0; i < kMaxEvents && in.remaining_bytes() > 0; i++) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
            KeymapEvent(in);
            break;
        case 2:
            FocusEvent(in);
            break;
        default:
            KeyEvent(in);
            break;
        }
    }
    return 0;
}
