module;
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>
#include <poll.h>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <fractional-scale-v1-client-protocol.h>
#include <cursor-shape-v1-client-protocol.h>
module Velmora.Graphics:DeviceCompositor_impl;
import :Device;
import :Window;
import :DispatchWatch;
import :FileDrop;

namespace Velmora {
    namespace {
        // Held only so that the registry stays reachable for the life of the connection.
        wl_registry* registry = nullptr;
        // Globals announced again replace the stored object; the earlier one stays bound (a
        // shell object must keep answering pings) and is kept here.
        std::vector<wl_proxy*> replaced;

        // Stores a newly bound object, keeping the one it replaces.
        template <typename T> void Store(T*& member, void* bound) {
            if (member) {
                replaced.push_back(reinterpret_cast<wl_proxy*>(member));
            }
            member = static_cast<T*>(bound);
        }

        template <typename T> void DestroyProxy(T*& proxy) {
            if (proxy) {
                wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
                proxy = nullptr;
            }
        }

        // Handles the events already read, one at a time, so that the events behind a failed
        // callback, or behind one that presented a frame, stay queued for the next dispatch.
        int DispatchQueued() {
            const std::uint64_t presentedBefore = Device::framesPresented;
            int handled = 0;
            while (!Device::callbackFailure && Device::framesPresented == presentedBefore) {
                const int one = wl_display_dispatch_pending_single(Device::display);
                if (one < 0) {
                    return -1;
                }
                if (one == 0) {
                    break;
                }
                handled += one;
            }
            return handled;
        }

        // wl_display_dispatch without its dispatch of every queued event at once, its wait
        // bounded by `timeout` milliseconds (-1: none).
        int ReadAndDispatch(int timeout) {
            if (wl_display_prepare_read(Device::display) != 0) {
                const int handled = DispatchQueued();
                // Without a wait, the program's descriptors are only looked at.
                return handled < 0 || DescriptorWatch::All().empty()
                           ? handled
                           : handled + DescriptorWatch::ServeReady();
            }
            // A full socket is no reason to stop: the compositor reads while we wait; a broken
            // one still has the error event to read.
            if (wl_display_flush(Device::display) < 0 && errno != EAGAIN && errno != EPIPE) {
                wl_display_cancel_read(Device::display);
                return -1;
            }
            // The connection first, then the program's own descriptors; kept between
            // dispatches so that a dispatch allocates nothing once it has its size.
            static std::vector<pollfd> descriptors;
            descriptors.assign(1, {wl_display_get_fd(Device::display), POLLIN, 0});
            for (const DescriptorWatch* watch : DescriptorWatch::All()) {
                descriptors.push_back({watch->Descriptor(), POLLIN, 0});
            }
            int ready;
            do {
                ready = poll(descriptors.data(), descriptors.size(), timeout);
            } while (ready == -1 && errno == EINTR);
            if (ready < 0) {
                wl_display_cancel_read(Device::display);
                return -1;
            }
            // The watches are served once the read is over: what they do may use the
            // connection as any listener would.
            static std::vector<DescriptorWatch*> readyWatches;
            readyWatches.clear();
            for (std::size_t i = 1; ready > 0 && i < descriptors.size(); i++) {
                if (descriptors[i].revents != 0) {
                    readyWatches.push_back(DescriptorWatch::All()[i - 1]);
                }
            }
            int handled = 0;
            if (ready > 0 && descriptors[0].revents != 0) {
                if (wl_display_read_events(Device::display) == -1) {
                    return -1;
                }
                handled = DispatchQueued();
                if (handled < 0) {
                    return -1;
                }
            } else {
                wl_display_cancel_read(Device::display);
            }
            return handled + DescriptorWatch::Serve(readyWatches);
        }

        // While Device dispatches, configures wait for the end of the dispatch.
        struct SettlingAfterDispatch {
            SettlingAfterDispatch() : outer(Window::settleAfterDispatch) {
                Window::settleAfterDispatch = true;
            }
            ~SettlingAfterDispatch() { Window::settleAfterDispatch = outer; }
            const bool outer;
            SettlingAfterDispatch(const SettlingAfterDispatch&) = delete;
            SettlingAfterDispatch& operator=(const SettlingAfterDispatch&) = delete;
        };

        // A held key's repeats are due now and then; the wait for events ends in time for them.
        // Configures and scales are applied after the events read, once for a whole burst;
        // one still due (its frame was dropped for a newer one) is the dispatch, without a
        // wait for events.
        int DispatchOnce() {
            int handled = Window::SettleConfigures();
            if (handled == 0) {
                {
                    const SettlingAfterDispatch settling;
                    handled = ReadAndDispatch(Device::KeyRepeatTimeout());
                }
                if (handled >= 0) {
                    handled += Window::SettleConfigures();
                }
            }
            Device::FireDueKeyRepeats();
            return handled;
        }

        // Frame callbacks only mark their frames due, as inside StartSync's dispatch.
        struct DeferringFrames {
            DeferringFrames() : outer(Window::deferFrames) { Window::deferFrames = true; }
            ~DeferringFrames() { Window::deferFrames = outer; }
            const bool outer;
            DeferringFrames(const DeferringFrames&) = delete;
            DeferringFrames& operator=(const DeferringFrames&) = delete;
        };

        void SyncDone(void* data, wl_callback*, std::uint32_t) {
            *static_cast<bool*>(data) = true;
        }
        const wl_callback_listener syncListener = {.done = SyncDone};
    } // namespace

    std::exception_ptr Device::callbackFailure;

    const wl_registry_listener Device::registry_listener = {
        .global = Guarded<handle_global>,
        .global_remove = Guarded<handle_global_remove>,
    };

    const xdg_wm_base_listener Device::xdgWmBaseListener = {
        .ping = Guarded<xdg_wm_base_handle_ping>,
    };

    void Device::Initialize() {
        InitializeCompositor();
        InitializeVulkan();
    }

    void Device::InitializeCompositor() {
        display = wl_display_connect(nullptr);
        if (!display) {
            throw std::runtime_error("Could not connect to wayland display");
        }
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registry_listener, nullptr);
        if (Roundtrip() == -1) {
            std::exit(1);
        }
        if (!shm || !compositor || !xdgWmBase) {
            throw std::runtime_error("No wl_shm, wl_compositor or xdg_wm_base support");
        }
    }

    void Device::DisconnectCompositor() {
        ReleaseDecorationContext();
        DataDevices::Release();
        ReleaseSeats();
        for (wl_proxy* proxy : replaced) {
            wl_proxy_destroy(proxy);
        }
        replaced.clear();
        DestroyProxy(compositor);
        DestroyProxy(shm);
        DestroyProxy(xdgWmBase);
        DestroyProxy(manager);
        DestroyProxy(wpViewporter);
        DestroyProxy(fractionalScaleManager);
        DestroyProxy(cursorShapeManager);
        DestroyProxy(registry);
        if (display) {
            wl_display_disconnect(display);
            display = nullptr;
        }
        // A failure of the old connection is no failure of the next one.
        callbackFailure = nullptr;
    }

    std::uint32_t Device::BindVersion(std::uint32_t supported, std::uint32_t announced) {
        return std::min(supported, announced);
    }

    void Device::ParkCallbackFailure(std::exception_ptr failure) noexcept {
        // The first failure is the cause; whatever follows from it is not reported.
        if (!callbackFailure) {
            callbackFailure = std::move(failure);
        }
    }

    void Device::RethrowCallbackFailure() {
        if (callbackFailure) {
            std::rethrow_exception(std::exchange(callbackFailure, nullptr));
        }
    }

    int Device::Dispatch() {
        RethrowCallbackFailure();
        const int result = DispatchOnce();
        RethrowCallbackFailure();
        return result;
    }

    int Device::DispatchPending() {
        RethrowCallbackFailure();
        int result = 0;
        {
            const DeferringFrames deferring;
            const SettlingAfterDispatch settling;
            result = ReadAndDispatch(0);
        }
        RethrowCallbackFailure();
        return result;
    }

    bool Device::ConnectionLost() {
        return display && wl_display_get_error(display) != 0;
    }

    int Device::Roundtrip() {
        RethrowCallbackFailure();
        bool done = false;
        // A listener's failure while a configure is settled leaves the loop by an exception;
        // the callback must go all the same, or its answer, dispatched later, would write to
        // `done` long gone (and end a later roundtrip early when that one reuses the place).
        struct Sync {
            wl_callback* callback;
            explicit Sync(bool* done) : callback(wl_display_sync(Device::display)) {
                wl_callback_add_listener(callback, &syncListener, done);
            }
            ~Sync() { wl_callback_destroy(callback); }
            Sync(const Sync&) = delete;
            Sync& operator=(const Sync&) = delete;
        } sync(&done);
        int result = 0;
        while (!done && !callbackFailure && result >= 0) {
            result = DispatchOnce();
        }
        RethrowCallbackFailure();
        return result < 0 ? -1 : 0;
    }

    void Device::handle_global(void*, wl_registry* registry, std::uint32_t name,
                               const char* interface, std::uint32_t version) {
        const std::string_view kind = interface;
        auto bind = [&](const wl_interface* type, std::uint32_t supported) {
            return wl_registry_bind(registry, name, type, BindVersion(supported, version));
        };
        if (kind == wl_shm_interface.name) {
            Store(shm, bind(&wl_shm_interface, 1));
        } else if (kind == wl_seat_interface.name) {
            auto* seat = static_cast<wl_seat*>(bind(&wl_seat_interface, seatVersion));
            AddSeat(seat);
            DataDevices::SeatAdded(seat);
        } else if (kind == wl_compositor_interface.name) {
            if (!compositor) {
                compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 3));
            }
        } else if (kind == xdg_wm_base_interface.name) {
            Store(xdgWmBase, bind(&xdg_wm_base_interface, 1));
            xdg_wm_base_add_listener(xdgWmBase, &xdgWmBaseListener, nullptr);
        } else if (kind == zxdg_decoration_manager_v1_interface.name) {
            Store(manager, bind(&zxdg_decoration_manager_v1_interface, 1));
        } else if (kind == wl_subcompositor_interface.name) {
            subcompositorOffered = true;
        } else if (kind == wl_data_device_manager_interface.name) {
            DataDevices::ManagerAnnounced(registry, name, version);
        } else if (kind == wp_viewporter_interface.name) {
            Store(wpViewporter, bind(&wp_viewporter_interface, 1));
        } else if (kind == wp_fractional_scale_manager_v1_interface.name) {
            Store(fractionalScaleManager, bind(&wp_fractional_scale_manager_v1_interface, 1));
        } else if (kind == wp_cursor_shape_manager_v1_interface.name) {
            Store(cursorShapeManager, bind(&wp_cursor_shape_manager_v1_interface, 1));
        }
    }

    void Device::handle_global_remove(void*, wl_registry*, std::uint32_t) {}

    void Device::xdg_wm_base_handle_ping(void*, xdg_wm_base* xdg_wm_base, std::uint32_t serial) {
        xdg_wm_base_pong(xdg_wm_base, serial);
    }
} // namespace Velmora
