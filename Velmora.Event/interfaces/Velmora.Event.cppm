module;
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>
export module Velmora.Event;

namespace Velmora {
    // One running Invoke. Frames form a stack across all events of the thread, so that a
    // listener destroyed during a dispatch can be taken out of every slice copy that still
    // holds it, and an event destroyed inside a callback can tell its running invocations
    // to stop without them reading the freed event.
    struct InvocationFrame {
        InvocationFrame* outer;
        const void* event;
        bool eventAlive;
        void** slice;
        std::size_t sliceSize;
    };

    inline thread_local InvocationFrame* innermostInvocation = nullptr;

    inline void ForgetDestroyedListener(const void* listener) {
        for (InvocationFrame* frame = innermostInvocation; frame; frame = frame->outer) {
            if (!frame->eventAlive) {
                continue;
            }
            for (std::size_t i = 0; i < frame->sliceSize; i++) {
                if (frame->slice[i] == listener) {
                    frame->slice[i] = nullptr;
                }
            }
        }
    }

    inline void StopInvocationsOf(const void* event) {
        for (InvocationFrame* frame = innermostInvocation; frame; frame = frame->outer) {
            if (frame->event == event) {
                frame->eventAlive = false;
            }
        }
    }

    template <typename T> struct CallbackOf {
        using type = std::function<void(T)>;
    };
    template <> struct CallbackOf<void> {
        using type = std::function<void()>;
    };
} // namespace Velmora

export namespace Velmora {
    template <typename T> class Event;
    template <typename T> struct EventListener;

    template <typename T> class EventBase {
    public:
        EventBase() = default;
        EventBase(const EventBase&) = delete;
        EventBase& operator=(const EventBase&) = delete;

        // The listeners move with the registry: they end up pointing at the new event,
        // and the source is left without listeners.
        EventBase(EventBase&& other) noexcept : listeners(std::move(other.listeners)) {
            other.listeners.clear();
            other.version++;
            for (auto& [priority, group] : listeners) {
                for (EventListener<T>* listener : group) {
                    if (listener && listener->eventToListenTo == static_cast<Event<T>*>(&other)) {
                        listener->eventToListenTo = static_cast<Event<T>*>(this);
                    }
                }
            }
        }

        ~EventBase() {
            deleted = true;
            StopInvocationsOf(this);
            for (auto& [priority, group] : listeners) {
                for (EventListener<T>* listener : group) {
                    if (listener && listener->eventToListenTo == static_cast<Event<T>*>(this)) {
                        listener->eventToListenTo = nullptr;
                    }
                }
            }
        }

        void AddListener(EventListener<T>* listener, int priority) {
            listeners[priority].push_back(listener);
            version++;
        }

        void RemoveListener(EventListener<T>* listener) {
            auto group = listeners.find(listener->priority);
            if (group == listeners.end()) {
                return;
            }
            for (EventListener<T>*& slot : group->second) {
                if (slot == listener) {
                    slot = nullptr;
                }
            }
            // Outside a dispatch of this event nothing relies on the slots staying put, and
            // an event that never fires would otherwise collect a null slot per detachment.
            if (activeDepth == 0) {
                std::erase(group->second, nullptr);
            }
            version++;
            // Out of the registry means unattached: this event's destructor no longer finds
            // the listener to reset its pointer, which would then outlive the event.
            if (listener->eventToListenTo == static_cast<Event<T>*>(this)) {
                listener->eventToListenTo = nullptr;
            }
        }

    protected:
        bool deleted = false;
        std::map<int, std::vector<EventListener<T>*>> listeners;

        void removeEmptyListeners() {
            if (std::erase_if(listeners, [](const auto& group) { return group.second.empty(); })) {
                version++;
            }
        }

        template <typename Call> void Dispatch(Call&& call) {
            InvocationFrame frame{innermostInvocation, this, true, nullptr, 0};
            innermostInvocation = &frame;
            const std::size_t depth = activeDepth++;
            // Runs on every exit; once the event is gone only the frame may be touched.
            struct Leave {
                InvocationFrame& frame;
                EventBase* event;
                ~Leave() {
                    innermostInvocation = frame.outer;
                    if (frame.eventAlive) {
                        event->activeDepth--;
                    }
                }
            } leave{frame, this};

            // The plan is shared by all running invocations, so it is rebuilt only by an
            // outermost one.
            if (!(depth == 0 ? PreparePlan() : planVersion == version)) {
                ScratchFor(depth);
                keyBuffers[depth].clear();
                for (const auto& group : listeners) {
                    keyBuffers[depth].push_back(group.first);
                }
                DispatchKeys(frame, depth, call);
                return;
            }
            // While the registry stays as the plan describes it, looking each group up,
            // compacting it and copying it amount to reading the plan in order.
            const std::uint64_t start = version;
            frame.slice = planListeners.data();
            frame.sliceSize = planListeners.size();
            void* const* plan = frame.slice;
            const std::size_t size = frame.sliceSize;
            for (std::size_t i = 0; i < size; i++) {
                auto* listener = static_cast<EventListener<T>*>(plan[i]);
                if (!listener) {
                    continue; // destroyed by an earlier callback
                }
                call(listener->function);
                if (!frame.eventAlive) {
                    return;
                }
                if (version != start) {
                    ContinueAfterChange(frame, depth, call, i);
                    return;
                }
            }
            frame.slice = nullptr;
            frame.sliceSize = 0;
        }

    private:
        struct PlannedGroup {
            int key;
            std::size_t end; // one past the group's last listener in planListeners
        };

        // Increases with every change of the registry.
        std::uint64_t version = 1;
        // The registry flattened in dispatch order, valid while planVersion == version. Only
        // made for a registry without null slots and empty groups, so that dispatching from
        // it is exactly the step-by-step dispatch. Pointers are stored as void* so that the
        // running invocation frames can null out destroyed listeners in place.
        std::uint64_t planVersion = 0;
        std::vector<void*> planListeners;
        std::vector<PlannedGroup> planGroups;

        // Scratch space of step-by-step invocations, one level per nesting depth, reused so
        // that invocations allocate nothing once each depth has been used.
        std::size_t activeDepth = 0;
        std::vector<std::vector<int>> keyBuffers;
        std::vector<std::vector<void*>> sliceBuffers;

        // Returns whether the plan matches the registry, rebuilding it if it can.
        bool PreparePlan() {
            if (planVersion == version) {
                return true;
            }
            planListeners.clear();
            planGroups.clear();
            for (const auto& [key, group] : listeners) {
                if (group.empty()) {
                    return false;
                }
                for (EventListener<T>* listener : group) {
                    if (!listener) {
                        return false;
                    }
                    planListeners.push_back(listener);
                }
                planGroups.push_back({key, planListeners.size()});
            }
            planVersion = version;
            return true;
        }

        // A callback made while dispatching from the plan changed the registry. The group of
        // that callback (plan index `called`) still runs from its copy, which the plan is;
        // the later groups go step by step, by the keys the registry had at the start.
        template <typename Call>
        void ContinueAfterChange(InvocationFrame& frame, std::size_t depth, Call& call,
                                 std::size_t called) {
            std::size_t g = 0;
            while (planGroups[g].end <= called) {
                g++;
            }
            frame.slice = planListeners.data() + called + 1;
            frame.sliceSize = planGroups[g].end - called - 1;
            if (!CallSlice(frame, call)) {
                return;
            }
            ScratchFor(depth);
            keyBuffers[depth].clear();
            for (g++; g < planGroups.size(); g++) {
                keyBuffers[depth].push_back(planGroups[g].key);
            }
            DispatchKeys(frame, depth, call);
        }

        void ScratchFor(std::size_t depth) {
            if (keyBuffers.size() <= depth) {
                keyBuffers.resize(depth + 1);
                sliceBuffers.resize(depth + 1);
            }
        }

        // Dispatch step by step for the keys in keyBuffers[depth]: look each group up, compact
        // it, dispatch a copy of it; prune empty groups at the end.
        template <typename Call>
        void DispatchKeys(InvocationFrame& frame, std::size_t depth, Call& call) {
            for (std::size_t k = 0; k < keyBuffers[depth].size(); k++) {
                auto group = listeners.find(keyBuffers[depth][k]);
                if (group == listeners.end()) {
                    continue;
                }
                if (std::erase(group->second, nullptr)) {
                    version++;
                }
                std::vector<void*>& slice = sliceBuffers[depth];
                slice.assign(group->second.begin(), group->second.end());
                frame.slice = slice.data();
                frame.sliceSize = slice.size();
                if (!CallSlice(frame, call)) {
                    return;
                }
            }
            frame.slice = nullptr;
            frame.sliceSize = 0;
            removeEmptyListeners();
        }

        // Calls the frame's slice; false once the event is gone.
        template <typename Call> static bool CallSlice(InvocationFrame& frame, Call& call) {
            // Callbacks may null entries of the slice (destroyed listeners), never move it.
            void* const* slice = frame.slice;
            const std::size_t size = frame.sliceSize;
            for (std::size_t i = 0; i < size; i++) {
                auto* listener = static_cast<EventListener<T>*>(slice[i]);
                if (!listener) {
                    continue; // destroyed by an earlier callback
                }
                call(listener->function);
                if (!frame.eventAlive) {
                    return false;
                }
            }
            return true;
        }
    };

    template <typename T> class Event : public EventBase<T> {
    public:
        void Invoke(T data) {
            this->Dispatch([&data](auto& function) { function(data); });
        }
    };

    template <> class Event<void> : public EventBase<void> {
    public:
        void Invoke() {
            this->Dispatch([](auto& function) { function(); });
        }
    };

    template <typename T> struct EventListener {
        using Callback = typename CallbackOf<T>::type;

        int priority = 0;
        Event<T>* eventToListenTo = nullptr;
        Callback function;

        EventListener() = default;
        EventListener(Event<T>* eventToListenTo, Callback function, int priority)
            : priority(priority), eventToListenTo(eventToListenTo), function(std::move(function)) {
            eventToListenTo->AddListener(this, priority);
        }
        EventListener(const EventListener&) = delete;
        EventListener& operator=(const EventListener&) = delete;

        void SetEvent(Event<T>* eventToListenTo, Callback function, int priority) {
            Clear();
            this->priority = priority;
            this->eventToListenTo = eventToListenTo;
            eventToListenTo->AddListener(this, priority);
            this->function = std::move(function);
        }

        void Clear() {
            if (eventToListenTo) {
                eventToListenTo->RemoveListener(this);
                eventToListenTo = nullptr;
            }
        }

        ~EventListener() {
            Clear();
            ForgetDestroyedListener(this);
        }
    };
} // namespace Velmora
