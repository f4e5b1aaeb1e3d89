#pragma once
// A real Wayland compositor for tests, built on libwayland-server. It runs on a thread of its
// own inside the test process, listens on a socket in a private runtime directory, announces a
// chosen list of globals, records every message exchanged with its clients and sends events
// when a test asks for them. The client under test (Velmora's Device and Window, and the
// Vulkan driver's window-system layer) stays on the test's main thread.
//
// Every public member function may be called from any thread. Commands that send events run
// on the compositor's thread and return once the events are flushed to the client, so a
// following wl_display_roundtrip() on the client side is guaranteed to deliver them.
// Requests are recorded when the compositor reads them: after the client's
// wl_display_roundtrip() returns, every request sent before it is in the log.
//
// This header uses no Wayland header, so it can sit next to wayland-client.h or modules.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VelmoraTest {

    enum class GlobalKind {
        Compositor,             // wl_compositor
        Shm,                    // wl_shm
        XdgWmBase,              // xdg_wm_base
        Seat,                   // wl_seat
        DecorationManager,      // zxdg_decoration_manager_v1
        Viewporter,             // wp_viewporter
        FractionalScaleManager, // wp_fractional_scale_manager_v1
        CursorShapeManager,     // wp_cursor_shape_manager_v1 (in no list below: add it)
        Subcompositor,          // wl_subcompositor (in no list below: add it)
        DataDeviceManager,      // wl_data_device_manager (in no list below: add it)
    };

    struct AnnouncedGlobal {
        GlobalKind kind;
        // Announced version; 0 announces the highest version this compositor implements
        // (wl_compositor 6, wl_shm 2, xdg_wm_base 6, wl_seat 9, the three managers 1, the
        // cursor-shape manager 2, wl_subcompositor 1, whose subsurfaces only record requests).
        std::uint32_t version = 0;
    };

    // The seven globals in the order sway announces the required ones first.
    std::vector<AnnouncedGlobal> AllGlobals();
    // wl_compositor, wl_shm, xdg_wm_base only.
    std::vector<AnnouncedGlobal> RequiredGlobals();

    struct CompositorOptions {
        // Announced in this order; duplicates are announced as separate globals.
        std::vector<AnnouncedGlobal> globals = AllGlobals();
        // The first commit of a surface with a toplevel role gets xdg_toplevel.configure(0, 0,
        // no states) and xdg_surface.configure, as every real compositor does.
        bool configureOnFirstCommit = true;
        // Sent as wp_fractional_scale_v1.preferred_scale right after get_fractional_scale.
        std::optional<std::uint32_t> preferredScaleOnCreate = 120;
        // Frame callbacks become done as soon as the commit that applies them arrives.
        // When false they wait for FrameDone().
        bool autoFrameDone = true;
        // A committed shm buffer is copied (see CommittedContent) and released at once.
        bool autoReleaseBuffers = true;
        // zxdg_toplevel_decoration_v1.set_mode is answered by configure with that mode.
        bool answerDecorationMode = true;
        // Sent to every seat resource right after its bind (1 pointer, 2 keyboard, 4 touch).
        std::uint32_t seatCapabilities = 3;
        // wl_shm formats announced on every wl_shm bind (0 ARGB8888, 1 XRGB8888).
        std::vector<std::uint32_t> shmFormats = {0, 1};
        // Every client is disconnected as soon as it connects (its first roundtrip fails).
        bool rejectClients = false;
        // Point WAYLAND_DISPLAY (absolute socket path) and XDG_RUNTIME_DIR of this process at
        // this compositor, so that wl_display_connect(nullptr) finds it. Restored on destruction.
        bool setEnvironment = true;
    };

    // One argument of a recorded message, decoded after the protocol signature.
    struct Argument {
        // 'i' int, 'u' uint, 'f' fixed, 's' string, 'o' object, 'n' new id, 'a' array, 'h' fd.
        char type = 0;
        // int / uint / raw 24.8 fixed / object id (0 for null) / new id / fd number as received.
        std::int64_t value = 0;
        bool null = false;               // a null string or null object
        std::string text;                // 's'
        std::vector<std::uint8_t> bytes; // 'a'
    };

    struct Message {
        std::uint64_t sequence = 0; // order of all messages, requests and events together
        bool request = true;        // true: client to compositor; false: event sent
        std::uint32_t client = 0;   // 0 for the first client that connected, 1 for the next...
        std::string interface;      // "wl_surface"
        std::uint32_t object = 0;   // id of the object the message is on
        std::uint32_t version = 0;  // version of that object
        std::string name;           // "commit"
        std::vector<Argument> args;

        std::int32_t Int(std::size_t i) const {
            return static_cast<std::int32_t>(args.at(i).value);
        }
        std::uint32_t Uint(std::size_t i) const {
            return static_cast<std::uint32_t>(args.at(i).value);
        }
        double Fixed(std::size_t i) const { return static_cast<double>(args.at(i).value) / 256.0; }
        const std::string& String(std::size_t i) const { return args.at(i).text; }
        std::uint32_t Object(std::size_t i) const { return Uint(i); }
    };

    // One wl_registry.bind, decoded.
    struct Bind {
        std::uint32_t global = 0; // registry name of the global (1 for the first announced...)
        std::size_t index = 0;    // its position in CompositorOptions::globals (or AddGlobal order)
        std::string interface;
        std::uint32_t version = 0; // version the client asked for
        std::uint32_t id = 0;      // new object id
    };

    // Pixels of a shm buffer: either live (BufferContent) or copied when committed.
    struct ShmContent {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t stride = 0;
        std::uint32_t format = 0;
        std::vector<std::uint8_t> bytes; // stride * height bytes
    };

    class ScriptedCompositor {
    public:
        explicit ScriptedCompositor(CompositorOptions options = {});
        ~ScriptedCompositor();
        ScriptedCompositor(const ScriptedCompositor&) = delete;
        ScriptedCompositor& operator=(const ScriptedCompositor&) = delete;

        const std::string& RuntimeDir() const; // private directory, mode 0700
        const std::string& SocketName() const; // "wayland-0" inside RuntimeDir()
        const std::string& SocketPath() const; // RuntimeDir() + "/" + SocketName()

        // ---- Records (snapshots; safe to call while the client is idle or busy) ----
        std::vector<Message> Log() const;
        // Requests (not events) filtered by interface and message name; empty matches all.
        std::vector<Message> Requests(std::string_view interface = {},
                                      std::string_view name = {}) const;
        std::vector<Message> Events(std::string_view interface = {},
                                    std::string_view name = {}) const;
        std::vector<Bind> Binds() const;
        // Blocks until pred(Log()) is true or the timeout passes; returns the last result.
        bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
        // Blocks until at least count requests interface.name have been recorded.
        bool WaitForRequest(std::string_view interface, std::string_view name,
                            std::size_t count = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

        // Number of clients currently connected.
        std::size_t ClientCount() const;
        // Object id of the wl_surface that got a toplevel role most recently (0 if none).
        std::uint32_t LatestToplevelSurface() const;
        // Bytes of a live wl_buffer created from a wl_shm pool (nullopt if no such buffer).
        std::optional<ShmContent> BufferContent(std::uint32_t bufferId) const;
        // Copy of the buffer the surface's last commit applied (nullopt if it had none).
        std::optional<ShmContent> CommittedContent(std::uint32_t surfaceId) const;

        // ---- Events (surfaceId 0 means LatestToplevelSurface()) ----
        // xdg_wm_base.ping to every bound xdg_wm_base of the newest client.
        void Ping(std::uint32_t serial);
        // xdg_toplevel.configure(width, height, states) then xdg_surface.configure; returns
        // the xdg_surface serial.
        std::uint32_t Configure(std::uint32_t surfaceId = 0, std::int32_t width = 0,
                                std::int32_t height = 0, std::vector<std::uint32_t> states = {});
        void Close(std::uint32_t surfaceId = 0);
        // wp_fractional_scale_v1.preferred_scale to every fractional-scale object of the surface.
        void PreferredScale(std::uint32_t surfaceId, std::uint32_t scale);
        // Completes the frame callbacks already committed on the surface.
        void FrameDone(std::uint32_t surfaceId = 0, std::uint32_t time = 0);
        // With autoReleaseBuffers false: wl_buffer.release for each buffer the surface's
        // commits applied since the last call (once per buffer).
        void ReleaseBuffers(std::uint32_t surfaceId = 0);

        // Seat events go to every wl_pointer / wl_keyboard that the newest client created
        // from the given seat global (index into the seat globals in announcement order).
        void SeatCapabilities(std::uint32_t capabilities, std::size_t seat = 0);
        // Compiles the layout with xkbcommon ("us", "de", "ru"...), sends it as format 1.
        // Returns the name of the memfd carrying it (see FdIsOpen).
        std::string SendKeymapLayout(std::string_view layout, std::size_t seat = 0);
        // Sends text (plus a terminating NUL) in a fresh memfd; returns the memfd's name.
        std::string SendKeymap(std::uint32_t format, std::string_view text, std::size_t seat = 0);
        // Sends fd as it is (the caller keeps its own descriptor open).
        void SendKeymapFd(std::uint32_t format, int fd, std::uint32_t size, std::size_t seat = 0);
        std::uint32_t KeyboardEnter(std::uint32_t surfaceId = 0,
                                    std::vector<std::uint32_t> keys = {}, std::size_t seat = 0);
        std::uint32_t KeyboardLeave(std::uint32_t surfaceId = 0, std::size_t seat = 0);
        // key is an evdev code (KEY_A = 30); state 1 pressed, 0 released.
        std::uint32_t Key(std::uint32_t key, std::uint32_t state, std::uint32_t time = 0,
                          std::size_t seat = 0);
        std::uint32_t Modifiers(std::uint32_t depressed, std::uint32_t latched,
                                std::uint32_t locked, std::uint32_t group, std::size_t seat = 0);
        // wl_keyboard.repeat_info (keyboards of version 4 and later).
        void RepeatInfo(std::int32_t rate, std::int32_t delay, std::size_t seat = 0);
        // surfaceId may be any wl_surface id of the client. (A client sees a null surface
        // when it destroyed the surface before reading the event: destroy the proxy without
        // flushing, send the event, then roundtrip.)
        std::uint32_t PointerEnter(std::uint32_t surfaceId, double x, double y,
                                   std::size_t seat = 0);
        std::uint32_t PointerLeave(std::uint32_t surfaceId = 0, std::size_t seat = 0);
        void PointerMotion(double x, double y, std::uint32_t time = 0, std::size_t seat = 0);
        // button: BTN_LEFT 272, BTN_RIGHT 273, BTN_MIDDLE 274; state 1 pressed, 0 released.
        std::uint32_t PointerButton(std::uint32_t button, std::uint32_t state,
                                    std::uint32_t time = 0, std::size_t seat = 0);
        void PointerAxis(std::uint32_t axis, double value, std::uint32_t time = 0,
                         std::size_t seat = 0);
        // A wheel scroll (axis 0 vertical, 1 horizontal) in one pointer frame, as the pointer's
        // version has it: axis_source wheel and the steps (axis_discrete, whole notches, from
        // version 5; axis_value120 from version 8), then the axis event and the frame.
        void PointerWheel(std::uint32_t axis, double value, std::int32_t value120,
                          std::size_t seat = 0);
        // The same with the steps in several step events of the one frame, as a
        // high-resolution wheel sends them.
        void PointerWheel(std::uint32_t axis, double value, std::vector<std::int32_t> steps,
                          std::size_t seat = 0);

        // Drag and drop from another client, onto the surface: to every data device the
        // newest client made for the seat, a new wl_data_offer of `types`, enter at (x, y) and
        // drop. A receive request of the offer gets `content` written to its descriptor, which
        // is then closed. Returns the enter's serial.
        std::uint32_t DropOffer(std::vector<std::string> types, std::string content,
                                std::uint32_t surfaceId = 0, double x = 10.0, double y = 10.0,
                                std::size_t seat = 0);

        // ---- Globals and connection ----
        // Announces another global; returns its index (for RemoveGlobal and Bind::index).
        std::size_t AddGlobal(AnnouncedGlobal global);
        // wl_registry.global_remove for the global; objects already bound stay usable.
        void RemoveGlobal(std::size_t index);
        // Disconnects every client.
        void Disconnect();
        // wl_resource_post_error on an object of the newest client.
        void PostError(std::uint32_t objectId, std::uint32_t code, std::string_view message);

        // Compiles an XKB keymap for the layout with the "evdev" rules and "pc105" model.
        static std::string KeymapText(std::string_view layout, std::string_view variant = {});
        // Whether any descriptor of this process refers to the memfd named so.
        static bool FdIsOpen(std::string_view memfdName);

        struct Impl;

    private:
        std::unique_ptr<Impl> impl;
    };

    // Surface commits in `log` from sequence number `from` on.
    inline std::size_t SurfaceCommits(const std::vector<Message>& log, std::uint64_t from) {
        std::size_t commits = 0;
        for (const Message& message : log) {
            commits += message.sequence >= from && message.request &&
                       message.interface == "wl_surface" && message.name == "commit";
        }
        return commits;
    }

    // The sequence number the next message will get: what a test waits for comes from here on.
    inline std::uint64_t NextSequence(const ScriptedCompositor& compositor) {
        const std::vector<Message> log = compositor.Log();
        return log.empty() ? 0 : log.back().sequence + 1;
    }
} // namespace VelmoraTest
