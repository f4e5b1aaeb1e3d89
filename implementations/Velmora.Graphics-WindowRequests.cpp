module;
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
module Velmora.Graphics:WindowRequests_impl;
import :Window;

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
        onClose.Invoke();
        open = false;
    }
} // namespace Velmora
