// Passes a window's state requests to the compositor, through the libdecor frame when decorFrame
// is set and straight to the xdg toplevel otherwise. These requests change no field of the window
// here. Closing sends nothing itself: it runs onClose's listeners and then clears open, provided
// the window still exists.
module;
#include <exception>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <libdecor.h>
module Velmora.Graphics:WindowRequests_impl;
import :Window;
import :Device;

namespace Velmora {
    // A decorated window asks through its frame, which hides or shows the decorations.
    void Window::SetFullscreen(bool fullscreen) {
        if (decorFrame) {
            if (fullscreen) {
                // A null output, here and in the undecorated branch, leaves the choice of monitor
                // to the compositor.
                libdecor_frame_set_fullscreen(decorFrame, nullptr);
            } else {
                libdecor_frame_unset_fullscreen(decorFrame);
            }
            return;
        }
        if (fullscreen) {
            xdg_toplevel_set_fullscreen(xdgToplevel, nullptr);
        } else {
            xdg_toplevel_unset_fullscreen(xdgToplevel);
        }
    }

    void Window::SetMaximized(bool maximized) {
        if (decorFrame) {
            if (maximized) {
                libdecor_frame_set_maximized(decorFrame);
            } else {
                libdecor_frame_unset_maximized(decorFrame);
            }
            return;
        }
        if (maximized) {
            xdg_toplevel_set_maximized(xdgToplevel);
        } else {
            xdg_toplevel_unset_maximized(xdgToplevel);
        }
    }

    void Window::Minimize() {
        if (decorFrame) {
            libdecor_frame_set_minimized(decorFrame);
            return;
        }
        xdg_toplevel_set_minimized(xdgToplevel);
    }

    void Window::Close() {
        // Closed even when a listener fails: the compositor or the program asked for it.
        std::exception_ptr failure;
        // A false result means a listener destroyed the window, so open must not be written then.
        // A listener's exception waits in failure until open is cleared.
        if (Device::RunListeners(this, failure, [this] { onClose.Invoke(); })) {
            open = false;
        }
        Device::Rethrow(failure);
    }
} // namespace Velmora
