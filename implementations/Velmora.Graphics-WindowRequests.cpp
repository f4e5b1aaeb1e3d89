module;
#include <exception>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
module Velmora.Graphics:WindowRequests_impl;
import :Window;
import :Device;

namespace Velmora {
    void Window::SetFullscreen(bool fullscreen) {
        if (fullscreen) {
            xdg_toplevel_set_fullscreen(xdgToplevel, nullptr);
        } else {
            xdg_toplevel_unset_fullscreen(xdgToplevel);
        }
    }

    void Window::SetMaximized(bool maximized) {
        if (maximized) {
            xdg_toplevel_set_maximized(xdgToplevel);
        } else {
            xdg_toplevel_unset_maximized(xdgToplevel);
        }
    }

    void Window::Minimize() {
        xdg_toplevel_set_minimized(xdgToplevel);
    }

    void Window::Close() {
        // Closed even when a listener fails: the compositor or the program asked for it.
        std::exception_ptr failure;
        if (Device::RunListeners(this, failure, [this] { onClose.Invoke(); })) {
            open = false;
        }
        Device::Rethrow(failure);
    }
} // namespace Velmora
