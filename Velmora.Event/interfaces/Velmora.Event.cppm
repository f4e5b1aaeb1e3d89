module;
#include <cstddef>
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
}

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
            for (auto& [priority, group] : listeners) {
                for (EventListener<T>* listener : group) {
                    if (listener) {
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
                    if (listener) {
                        listener->eventToListenTo = nullptr;
                    }
                }
            }
        }

        void AddListener(EventListener<T>* listener, int priority) {
            listeners[priority].push_back(listener);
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
        }

    protected:
        bool deleted = false;
        std::map<int, std::vector<EventListener<T>*>> listeners;

        void removeEmptyListeners() {
            std::erase_if(listeners, [](const auto& group) { return group.second.empty(); });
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

            if (keyBuffers.size() <= depth) {
                keyBuffers.resize(depth + 1);
                sliceBuffers.resize(depth + 1);
            }
            keyBuffers[depth].clear();
            for (const auto& group : listeners) {
                keyBuffers[depth].push_back(group.first);
            }

            for (std::size_t k = 0; k < keyBuffers[depth].size(); k++) {
                auto group = listeners.find(keyBuffers[depth][k]);
                if (group == listeners.end()) {
                    continue;
                }
                std::erase(group->second, nullptr);
                std::vector<void*>& slice = sliceBuffers[depth];
                slice.assign(group->second.begin(), group->second.end());
                frame.slice = slice.data();
                frame.sliceSize = slice.size();
                for (std::size_t i = 0; i < frame.sliceSize; i++) {
                    auto* listener = static_cast<EventListener<T>*>(frame.slice[i]);
                    if (!listener) {
                        continue; // destroyed by an earlier callback of this group
                    }
                    call(listener->function);
                    if (!frame.eventAlive) {
                        return;
                    }
                }
                frame.slice = nullptr;
                frame.sliceSize = 0;
            }
            removeEmptyListeners();
        }

    private:
        // Scratch space of running invocations, one level per nesting depth, reused so that
        // a steady-state Invoke allocates nothing.
        std::size_t activeDepth = 0;
        std::vector<std::vector<int>> keyBuffers;
        std::vector<std::vector<void*>> sliceBuffers;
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
            : priority(priority), eventToListenTo(eventToListenTo),
              function(std::move(function)) {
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
}
