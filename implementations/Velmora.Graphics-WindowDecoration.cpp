// Lets libdecor draw the title bar and borders of windows. Device keeps one shared libdecor
// context, created on first demand, and Window::Decorate attaches a frame to the window's surface
// and borrows the shell objects libdecor makes for it. From then on libdecor's callbacks take the
// place of the plain xdg listeners: they translate its configurations into the same
// pendingConfigure and pass into ReceiveConfigure and the shared close handler. Frame sizes are in
// logical units, and decorWidth and decorHeight remember the size last committed. If any step
// fails, the window opens undecorated.
module;
#include <cstdint>
#include <cstdio>
#include <optional>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <libdecor.h>
module Velmora.Graphics:WindowDecoration_impl;
import :Window;
import :Device;

namespace Velmora {
    namespace {
        // Only reports the error; it changes no state, and decorationsFailed stays as it is.
        void ContextError(libdecor*, libdecor_error, const char* message) {
            std::fprintf(stderr, "Velmora: window decorations failed: %s\n", message);
        }

        // libdecor takes its interfaces by non-const pointer and keeps them.
        libdecor_interface contextInterface = {
            .error = ContextError,
            .reserved0 = nullptr,
            .reserved1 = nullptr,
            .reserved2 = nullptr,
            .reserved3 = nullptr,
            .reserved4 = nullptr,
            .reserved5 = nullptr,
            .reserved6 = nullptr,
            .reserved7 = nullptr,
            .reserved8 = nullptr,
            .reserved9 = nullptr,
        };

        // libdecor hands these callbacks the pointer given to libdecor_decorate, which is the
        // window. The table must outlive the frames that use it, hence its static storage.
        libdecor_frame_interface frameInterface = {
            .configure = Guarded<Window::decor_configure>,
            .close = Guarded<Window::decor_close>,
            .commit = Guarded<Window::decor_commit>,
            .dismiss_popup = Guarded<Window::decor_dismiss_popup>,
            .reserved0 = nullptr,
            .reserved1 = nullptr,
            .reserved2 = nullptr,
            .reserved3 = nullptr,
            .reserved4 = nullptr,
            .reserved5 = nullptr,
            .reserved6 = nullptr,
            .reserved7 = nullptr,
            .reserved8 = nullptr,
            .reserved9 = nullptr,
        };

        // The configure's states; a configuration without states keeps the previous ones.
        ToplevelConfigure ReadDecoratedConfigure(libdecor_frame* frame,
                                                 libdecor_configuration* configuration,
                                                 const ToplevelConfigure& previous) {
            // Starting from the previous configure is what keeps its states when libdecor reports
            // none.
            ToplevelConfigure configure = previous;
            int width = 0;
            int height = 0;
            const bool sized =
                libdecor_configuration_get_content_size(configuration, frame, &width, &height);
            // Zero means that no size was suggested, whether libdecor gave none or a value that is
            // not positive. decor_configure then keeps the window's own extent for that dimension.
            configure.width = sized && width > 0 ? width : 0;
            configure.height = sized && height > 0 ? height : 0;
            // No state read below covers resizing, so it is cleared instead of being carried over
            // from the previous configure.
            configure.resizing = false;
            libdecor_window_state state = LIBDECOR_WINDOW_STATE_NONE;
            // The states are bits of one value. ACTIVE together with MAXIMIZED sets those two
            // fields and clears the other five; if the call returns false, all seven keep their
            // previous values.
            if (libdecor_configuration_get_window_state(configuration, &state)) {
                configure.activated = (state & LIBDECOR_WINDOW_STATE_ACTIVE) != 0;
                configure.maximized = (state & LIBDECOR_WINDOW_STATE_MAXIMIZED) != 0;
                configure.fullscreen = (state & LIBDECOR_WINDOW_STATE_FULLSCREEN) != 0;
                configure.tiledLeft = (state & LIBDECOR_WINDOW_STATE_TILED_LEFT) != 0;
                configure.tiledRight = (state & LIBDECOR_WINDOW_STATE_TILED_RIGHT) != 0;
                configure.tiledTop = (state & LIBDECOR_WINDOW_STATE_TILED_TOP) != 0;
                configure.tiledBottom = (state & LIBDECOR_WINDOW_STATE_TILED_BOTTOM) != 0;
            }
            return configure;
        }

        // With a configuration, the commit also acknowledges that configure; with null it only
        // announces a size the program chose. The state object is needed just for the commit, so
        // it is freed right after it.
        void CommitFrameState(libdecor_frame* frame, std::int32_t width, std::int32_t height,
                              libdecor_configuration* configuration) {
            libdecor_state* state = libdecor_state_new(width, height);
            libdecor_frame_commit(frame, state, configuration);
            libdecor_state_free(state);
        }
    } // namespace

    // libdecor and its cairo plugin put their proxies on the display's default queue, so the
    // framework's own dispatch serves them one event at a time like every other; a
    // libdecor_dispatch would read and dispatch everything queued at once.
    libdecor* Device::DecorationContext() {
        // A failure is remembered in decorationsFailed, so each further window gets null without
        // another attempt or another message. Setting the flag here also makes the block below
        // skip libdecor_new.
        if (!decorations && !decorationsFailed && display && !subcompositorOffered) {
            decorationsFailed = true;
            std::fputs("Velmora: the compositor offers no wl_subcompositor; windows open without "
                       "decorations\n",
                       stderr);
        }
        if (!decorations && !decorationsFailed && display) {
            decorations = libdecor_new(display, &contextInterface);
            decorationsFailed = decorations == nullptr;
            if (decorationsFailed) {
                std::fputs("Velmora: libdecor is unavailable; windows open without decorations\n",
                           stderr);
            }
        }
        // Null tells Decorate to give up. Without a display it is null too, but no failure is
        // recorded, so a later call can still succeed.
        return decorations;
    }

    void Device::ReleaseDecorationContext() {
        if (decorations) {
            libdecor_unref(decorations);
            decorations = nullptr;
        }
        // Both results belong to the connection that is ending; clearing them lets a later one try
        // again.
        decorationsFailed = false;
        subcompositorOffered = false;
    }

    // Each path that returns false leaves decorFrame null. The window's constructor relies on that
    // to create the shell roles itself, and the title and release code uses the pointer to tell
    // the two kinds of window apart.
    bool Window::Decorate() {
        libdecor* context = Device::DecorationContext();
        if (!context) {
            return false;
        }
        decorFrame = libdecor_decorate(context, surface, &frameInterface, this);
        if (!decorFrame) {
            std::fputs("Velmora: libdecor could not decorate the window; it opens without "
                       "decorations\n",
                       stderr);
            return false;
        }
        // Done before mapping, so the frame already has the right resize capability when it first
        // appears.
        UpdateDecorationCapabilities();
        // Mapping gives the surface its roles and commits it: the first configure follows.
        libdecor_frame_map(decorFrame);
        // Both pointers are borrowed: the frame owns the objects, and the window must not destroy
        // them itself.
        xdgSurface = libdecor_frame_get_xdg_surface(decorFrame);
        xdgToplevel = libdecor_frame_get_xdg_toplevel(decorFrame);
        if (!xdgSurface || !xdgToplevel) {
            // So it is without a plugin; libdecor has said so in its own line.
            ReleaseDecorations();
            return false;
        }
        return true;
    }

    void Window::ResizeDecorations(std::int32_t contentWidth, std::int32_t contentHeight) {
        // decor_configure records the size it commits, so resizing the content to that same size
        // afterwards stops here. After a configure committed at 1000 x 700, a call with 1000 and
        // 700 sends nothing.
        if (!decorFrame || (contentWidth == decorWidth && contentHeight == decorHeight)) {
            return;
        }
        decorWidth = contentWidth;
        decorHeight = contentHeight;
        CommitFrameState(decorFrame, contentWidth, contentHeight, nullptr);
    }

    // A window that does not follow the compositor keeps its own size, so its frame must not offer
    // resizing. The frame holds what was set last, so a change of followCompositor takes effect
    // only when this runs again.
    void Window::UpdateDecorationCapabilities() {
        if (!decorFrame) {
            return;
        }
        if (followCompositor) {
            libdecor_frame_set_capabilities(decorFrame, LIBDECOR_ACTION_RESIZE);
        } else {
            libdecor_frame_unset_capabilities(decorFrame, LIBDECOR_ACTION_RESIZE);
        }
    }

    void Window::ReleaseDecorations() {
        // Without a frame the shell pointers belong to the window and stay untouched for Release
        // to destroy.
        if (decorFrame) {
            // The frame's xdg_toplevel and xdg_surface go with it.
            libdecor_frame_unref(decorFrame);
            decorFrame = nullptr;
            xdgToplevel = nullptr;
            xdgSurface = nullptr;
        }
    }

    // Answers libdecor at once with a content size and then passes the configure on. The immediate
    // answer is needed because the configuration is handed to libdecor within this callback, while
    // the window's own reaction may be deferred.
    void Window::decor_configure(libdecor_frame* frame, libdecor_configuration* configuration,
                                 void* data) {
        auto* window = static_cast<Window*>(data);
        window->pendingConfigure =
            ReadDecoratedConfigure(frame, configuration, window->pendingConfigure);
        // The content size this configure leads to: the suggested one for a window that
        // follows, its own otherwise (or before the first configure is through).
        std::int32_t width = window->logicalWidth > 0 ? window->logicalWidth
                                                      : LogicalSize(window->width, window->scale);
        std::int32_t height = window->logicalHeight > 0
                                  ? window->logicalHeight
                                  : LogicalSize(window->height, window->scale);
        // Each dimension is decided separately: a suggestion of 900 x 0 for a window of 1280 x 720
        // gives 900 x 720. Before the first configure is through, the suggestion is ignored and
        // the window opens at its requested size.
        if (window->followCompositor && window->configured) {
            width = window->pendingConfigure.width > 0 ? window->pendingConfigure.width : width;
            height = window->pendingConfigure.height > 0 ? window->pendingConfigure.height : height;
        }
        // libdecor acknowledges the configure with this commit of the frame's state.
        window->decorWidth = width;
        window->decorHeight = height;
        CommitFrameState(frame, width, height, configuration);
        // There is no serial to pass, since the commit above has already acknowledged the
        // configure.
        window->ReceiveConfigure(std::nullopt);
    }

    // The shared handler does not use its toplevel argument, so null will do. Going through it
    // also keeps the holding back of a close while shell events are being taken.
    void Window::decor_close(libdecor_frame*, void* data) {
        xdg_toplevel_handle_close(data, nullptr);
    }

    // libdecor asks for this when its decoration surfaces have changed; as subsurfaces they show
    // the change with the next commit of the window's surface. The request is passed over while
    // shell events are taken or a frame is recorded.
    void Window::decor_commit(libdecor_frame*, void* data) {
        auto* window = static_cast<Window*>(data);
        // A frame being drawn commits by its presentation.
        if (!window->takingShellEvents && !window->recordingFrame) {
            wl_surface_commit(window->surface);
        }
    }

    // The empty body gives libdecor a function to call; a request to dismiss a popup changes
    // nothing in the window.
    void Window::decor_dismiss_popup(libdecor_frame*, const char*, void*) {}
} // namespace Velmora
