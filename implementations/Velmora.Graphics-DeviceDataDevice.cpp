// Receives files dragged from other programs onto the windows, over the Wayland data-device
// protocol. An announced offer gathers its types in `offers`, Enter answers whether its list is
// wanted, and Drop hands it to a Reading, whose pipe is drained as data comes in until the parsed
// list goes to the window's onFileDrop. Seats and the manager may be announced in either order,
// since Attach acts once both are there. An offer is destroyed by Forget, by its Reading or by
// Release, and leaves `offers` on the way, so that none is destroyed twice.
module;
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>
module Velmora.Graphics:DeviceDataDevice_impl;
import :FileDrop;
import :DispatchWatch;
import :Device;
import :Window;

namespace Velmora::DataDevices {
    namespace {
        // Made from a literal, so data() ends in a zero and can be handed to libwayland as a C
        // string.
        constexpr std::string_view uriList = "text/uri-list";
        // Version 3 has finish and the drag-and-drop actions.
        constexpr std::uint32_t managerVersion = 3;

        // An offer the compositor made: the types it has, once announced.
        struct Offer {
            wl_data_offer* offer = nullptr;
            bool hasUriList = false;
        };

        // A drop being read: the list arrives through a pipe, read as the dispatch sees it
        // readable, so that a slow source never blocks the program.
        struct Reading {
            wl_data_offer* offer = nullptr;
            int descriptor = -1;
            // Not owned, and it may close while the list is still arriving; Finish checks it with
            // HasWindow before use.
            Window* window = nullptr;
            std::string list;
            std::unique_ptr<DescriptorWatch> watch;

            // Not copyable, since the destructor closes the descriptor and destroys the offer: a
            // copy would do both twice.
            Reading() = default;
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;
            ~Reading() {
                // The watch goes first, so that it never watches a descriptor that is already
                // closed or reused.
                watch.reset();
                if (descriptor >= 0) {
                    close(descriptor);
                }
                if (offer) {
                    wl_data_offer_destroy(offer);
                }
            }
        };

        struct SeatDevice {
            wl_seat* seat = nullptr;
            wl_data_device* device = nullptr;
            // The offer the pointer drags over a window now, and that window.
            wl_data_offer* dragged = nullptr;
            // Null while the pointer drags over a surface that is none of the program's windows.
            Window* target = nullptr;
            wl_data_offer* selection = nullptr;
        };

        wl_data_device_manager* manager = nullptr;
        // Held by pointer because Attach gives the address of a SeatDevice to its listener; it
        // must not move when the vector grows.
        std::vector<std::unique_ptr<SeatDevice>> devices;
        std::vector<std::unique_ptr<Offer>> offers;
        // Held by pointer as well: the callback of each watch keeps the address of its Reading.
        std::vector<std::unique_ptr<Reading>> readings;

        // Drops bigger than this are no list of files a person dragged.
        constexpr std::size_t maxListBytes = 1 << 20;

        Offer* Find(wl_data_offer* offer) {
            for (const auto& known : offers) {
                if (known->offer == offer) {
                    return known.get();
                }
            }
            return nullptr;
        }

        // Destroys the offer a seat holds and clears that slot; null is allowed and does nothing.
        // The entry leaves `offers` first, so Find cannot return a destroyed offer.
        void Forget(wl_data_offer*& offer) {
            if (offer) {
                std::erase_if(offers, [&](const auto& known) { return known->offer == offer; });
                wl_data_offer_destroy(offer);
                offer = nullptr;
            }
        }

        Window* WindowOf(wl_surface* surface) {
            for (Window* window : Device::windows) {
                if (window->surface == surface) {
                    return window;
                }
            }
            return nullptr;
        }

        // The compositor sends the types right after announcing an offer and before the enter
        // event that uses it, so hasUriList is settled when Enter reads it.
        void OfferType(void*, wl_data_offer* offer, const char* type) {
            if (Offer* known = Find(offer); known && std::string_view(type) == uriList) {
                known->hasUriList = true;
            }
        }
        // Empty but needed: libwayland aborts when an event arrives that has no handler.
        void SourceActions(void*, wl_data_offer*, std::uint32_t) {}
        void Action(void*, wl_data_offer*, std::uint32_t) {}
        const wl_data_offer_listener offerListener = {
            .offer = Guarded<OfferType>,
            .source_actions = Guarded<SourceActions>,
            .action = Guarded<Action>,
        };

        // Ends a drop and destroys `reading`, so callers must return without touching it again.
        // The window and the parsed list are taken out before the erase, because a listener may do
        // anything, even close the window.
        void Finish(Reading& reading) {
            if (wl_data_offer_get_version(reading.offer) >= WL_DATA_OFFER_FINISH_SINCE_VERSION) {
                // Tells the source that the transfer is over; it has to go out before the
                // Reading's destructor destroys the offer.
                wl_data_offer_finish(reading.offer);
            }
            Window* window = Device::HasWindow(reading.window) ? reading.window : nullptr;
            FileDrop drop = ParseUriList(reading.list);
            Reading* done = &reading;
            // The watch goes with the reading; what the listeners do comes after.
            std::erase_if(readings, [&](const auto& r) { return r.get() == done; });
            if (window) {
                window->onFileDrop.Invoke(std::move(drop));
            }
        }

        void ReadSome(Reading& reading) {
            std::array<char, 4096> buffer;
            for (;;) {
                const ssize_t got = read(reading.descriptor, buffer.data(), buffer.size());
                if (got > 0) {
                    reading.list.append(buffer.data(), static_cast<std::size_t>(got));
                    // 256 full buffers of 4096 bytes make exactly 1048576 and still pass; one more
                    // byte ends the drop. The list is emptied, not cut, so no half path is parsed,
                    // and onFileDrop is still invoked.
                    if (reading.list.size() > maxListBytes) {
                        reading.list.clear();
                        Finish(reading);
                        return;
                    }
                    continue;
                }
                // The pipe is empty for now but the source still holds its end: what was read
                // stays in the list, and the watch calls again when more arrives.
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                    return;
                }
                Finish(reading); // the end of the list, or a source that failed
                return;
            }
        }

        void StartReading(SeatDevice& seat) {
            int ends[2];
            // O_NONBLOCK makes an empty pipe answer EAGAIN in ReadSome instead of stalling the
            // dispatch.
            if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
                Forget(seat.dragged);
                return;
            }
            wl_data_offer_receive(seat.dragged, uriList.data(), ends[1]);
            // libwayland has duplicated the descriptor for the request. Keeping this end open
            // would leave the pipe with a writer, and the read that returns 0 at the end of the
            // list would never come.
            close(ends[1]);
            auto reading = std::make_unique<Reading>();
            // The Reading owns the offer from here: with the seat's slot empty, a following Leave
            // or Enter cannot destroy it while the list is read.
            reading->offer = std::exchange(seat.dragged, nullptr);
            std::erase_if(offers,
                          [&](const auto& known) { return known->offer == reading->offer; });
            reading->descriptor = ends[0];
            reading->window = std::exchange(seat.target, nullptr);
            // Stays valid after the move below, which moves the pointer and not the Reading.
            Reading* raw = reading.get();
            reading->watch = std::make_unique<DescriptorWatch>(ends[0], [raw] { ReadSome(*raw); });
            readings.push_back(std::move(reading));
            // The source writes only once it has the request.
            wl_display_flush(Device::display);
        }

        void NewOffer(void*, wl_data_device*, wl_data_offer* offer) {
            offers.push_back(std::make_unique<Offer>(Offer{offer, false}));
            wl_data_offer_add_listener(offer, &offerListener, nullptr);
        }

        void Enter(void* data, wl_data_device*, std::uint32_t serial, wl_surface* surface,
                   wl_fixed_t, wl_fixed_t, wl_data_offer* offer) {
            auto& seat = *static_cast<SeatDevice*>(data);
            // An offer left from an earlier drag would otherwise be lost without being destroyed.
            Forget(seat.dragged);
            seat.dragged = offer;
            seat.target = surface ? WindowOf(surface) : nullptr;
            const Offer* known = Find(offer);
            if (!offer || !known) {
                return;
            }
            const bool wanted = known->hasUriList && seat.target;
            // A null type tells the source that nothing here would take the drop.
            wl_data_offer_accept(offer, serial, wanted ? uriList.data() : nullptr);
            if (wl_data_offer_get_version(offer) >= WL_DATA_OFFER_SET_ACTIONS_SINCE_VERSION) {
                const std::uint32_t copy = WL_DATA_DEVICE_MANAGER_DND_ACTION_COPY;
                // Only copying is offered, so the source keeps its files; 0 stands for no action.
                wl_data_offer_set_actions(offer, wanted ? copy : 0, wanted ? copy : 0);
            }
        }

        void Leave(void* data, wl_data_device*) {
            auto& seat = *static_cast<SeatDevice*>(data);
            Forget(seat.dragged);
            seat.target = nullptr;
        }

        void Motion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}

        void Drop(void* data, wl_data_device*) {
            auto& seat = *static_cast<SeatDevice*>(data);
            const Offer* known = Find(seat.dragged);
            // A drop that Enter refused ends here, and its offer is destroyed unread.
            if (!known || !known->hasUriList || !seat.target) {
                Forget(seat.dragged);
                return;
            }
            StartReading(seat);
        }

        // The clipboard is no concern of the framework: its offers go at once.
        void Selection(void* data, wl_data_device*, wl_data_offer* offer) {
            auto& seat = *static_cast<SeatDevice*>(data);
            // The previous selection's offer goes when a new one replaces it, the last one in
            // Release. A null offer, meaning an empty clipboard, just clears the slot.
            Forget(seat.selection);
            seat.selection = offer;
        }

        const wl_data_device_listener deviceListener = {
            .data_offer = Guarded<NewOffer>,
            .enter = Guarded<Enter>,
            .leave = Guarded<Leave>,
            .motion = Guarded<Motion>,
            .drop = Guarded<Drop>,
            .selection = Guarded<Selection>,
        };

        // Does nothing until the manager is bound, nor for a seat that already has its device, so
        // it can be called from both announcements.
        void Attach(SeatDevice& seat) {
            if (manager && !seat.device) {
                seat.device = wl_data_device_manager_get_data_device(manager, seat.seat);
                wl_data_device_add_listener(seat.device, &deviceListener, &seat);
            }
        }
    } // namespace

    void ManagerAnnounced(wl_registry* registry, std::uint32_t name, std::uint32_t version) {
        if (manager) {
            return; // the first one serves every seat
        }
        manager = static_cast<wl_data_device_manager*>(
            wl_registry_bind(registry, name, &wl_data_device_manager_interface,
                             Device::BindVersion(managerVersion, version)));
        // Seats announced before the manager have waited for their device until now.
        for (const auto& seat : devices) {
            Attach(*seat);
        }
    }

    void SeatAdded(wl_seat* seat) {
        Attach(*devices.emplace_back(std::make_unique<SeatDevice>(SeatDevice{seat})));
    }

    void Release() {
        // Unfinished drops are discarded without an onFileDrop; their destructors stop the watches
        // and destroy their offers.
        readings.clear();
        for (const auto& seat : devices) {
            Forget(seat->dragged);
            Forget(seat->selection);
            if (seat->device) {
                if (wl_data_device_get_version(seat->device) >=
                    WL_DATA_DEVICE_RELEASE_SINCE_VERSION) {
                    // The release request lets the compositor free its side too; older versions
                    // can only drop the local object.
                    wl_data_device_release(seat->device);
                } else {
                    wl_data_device_destroy(seat->device);
                }
            }
        }
        devices.clear();
        // What remains are offers announced but never taken up by an enter or selection event.
        for (const auto& offer : offers) {
            wl_data_offer_destroy(offer->offer);
        }
        offers.clear();
        if (manager) {
            wl_data_device_manager_destroy(manager);
            // Null again, so that a later announcement binds a new manager.
            manager = nullptr;
        }
    }
} // namespace Velmora::DataDevices
