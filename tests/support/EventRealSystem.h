// The real event classes behind the interface of the reference model's driver, shared by
// the model test and the event fuzzer. Include it after every other header (it imports
// Velmora.Event).
#pragma once

#include "support/EventModel.h"

#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
import Velmora.Event;

namespace VelmoraTest::EventModel {
    using Velmora::Event;
    using Velmora::EventListener;
    // Lets the adapter read the registry.
    struct InspectableEvent : Event<int> {
        const auto& Groups() const { return this->listeners; }
    };

    // The real classes behind the interface the driver expects. Events and listeners are heap
    // objects so that destroying one inside a callback really frees its memory.
    class RealSystem {
    public:
        std::function<void(int, int, int)> onCall;

        RealSystem() = default;
        RealSystem(const RealSystem&) = delete;
        RealSystem& operator=(const RealSystem&) = delete;

        bool HasEvent(int e) const { return events[e] != nullptr; }
        bool HasListener(int l) const { return listeners[l] != nullptr; }
        int EventOf(int l) const { return SlotOf(listeners[l]->eventToListenTo); }

        void CreateEvent(int e) { events[e] = std::make_unique<InspectableEvent>(); }
        void DestroyEvent(int e) { events[e].reset(); }
        // The new event is built before the one it replaces is destroyed.
        void MoveEvent(int from, int to) {
            events[to] = std::make_unique<InspectableEvent>(std::move(*events[from]));
        }

        void CreateListener(int l, int e, int priority, bool emptyCallback) {
            generations[l]++;
            listeners[l] = std::make_unique<EventListener<int>>(
                events[e].get(), CallbackFor(l, emptyCallback), priority);
        }
        void CreateUnattachedListener(int l) {
            generations[l]++;
            listeners[l] = std::make_unique<EventListener<int>>();
        }
        void DestroyListener(int l) { listeners[l].reset(); }
        void SetEvent(int l, int e, int priority, bool emptyCallback) {
            listeners[l]->SetEvent(events[e].get(), CallbackFor(l, emptyCallback), priority);
        }
        void Clear(int l) { listeners[l]->Clear(); }
        void AddAgain(int l) {
            EventListener<int>* listener = listeners[l].get();
            listener->eventToListenTo->AddListener(listener, listener->priority);
        }
        void Remove(int l) {
            EventListener<int>* listener = listeners[l].get();
            listener->eventToListenTo->RemoveListener(listener);
        }
        void Invoke(int e, int value) { events[e]->Invoke(value); }

        Snapshot Snap() const {
            Snapshot s;
            for (int e = 0; e < kEvents; e++) {
                if (!events[e]) {
                    continue;
                }
                s.events[e].exists = true;
                for (const auto& [key, group] : events[e]->Groups()) {
                    std::vector<int> slots;
                    for (const EventListener<int>* listener : group) {
                        slots.push_back(listener ? SlotOf(listener) : kNone);
                    }
                    s.events[e].groups.emplace_back(key, std::move(slots));
                }
            }
            for (int l = 0; l < kListeners; l++) {
                if (listeners[l]) {
                    s.listeners[l] = {true, EventOf(l), listeners[l]->priority};
                }
            }
            return s;
        }

    private:
        std::array<std::unique_ptr<InspectableEvent>, kEvents> events;
        std::array<std::unique_ptr<EventListener<int>>, kListeners> listeners;
        std::array<int, kListeners> generations{};

        // The callback captures only values: it may destroy or replace its own listener, and
        // with it this closure, while it runs.
        EventListener<int>::Callback CallbackFor(int l, bool empty) {
            if (empty) {
                return {};
            }
            return
                [this, l, generation = generations[l]](int value) { onCall(l, generation, value); };
        }

        int SlotOf(const Event<int>* event) const {
            if (!event) {
                return kNone;
            }
            for (int e = 0; e < kEvents; e++) {
                if (events[e].get() == event) {
                    return e;
                }
            }
            return kUnknown;
        }

        int SlotOf(const EventListener<int>* listener) const {
            for (int l = 0; l < kListeners; l++) {
                if (listeners[l].get() == listener) {
                    return l;
                }
            }
            return kUnknown;
        }
    };

    inline std::string Describe(const Trace& trace) {
        std::ostringstream out;
        for (const Record& r : trace) {
            out << ' ' << r;
        }
        return out.str();
    }
} // namespace VelmoraTest::EventModel
