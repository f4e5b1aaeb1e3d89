// Reference behaviour of Velmora.Event for randomized and fuzz testing.
//
// Events and listeners live in small fixed pools and are referred to by slot index; the
// model dispatches step by step (key snapshot, lookup by key, compaction, slice copy, call,
// liveness check, pruning) with plain containers of indices and no shortcuts.
// A Driver interprets one stream of operations against any system with the interface of
// Model below, so that the model and the real event classes can be run side by side and
// their call traces and registry states compared.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

namespace VelmoraTest::EventModel {

    inline constexpr int kEvents = 3;
    inline constexpr int kListeners = 10;
    inline constexpr int kMaxDepth = 3;
    inline constexpr int kNone = -1; // no event; or a null slot in a group
    inline constexpr int kUnknown =
        -2; // a pointer found in no pool: a fault of the system under test

    enum class OpKind : std::uint8_t {
        CreateEvent,
        DestroyEvent,
        MoveEvent,
        CreateListener,
        DestroyListener,
        SetEvent,
        Clear,
        AddAgain,
        Remove,
        Invoke,
        Throw,
        Nothing,
    };
    inline constexpr std::size_t kOpKinds = static_cast<std::size_t>(OpKind::Nothing) + 1;

    struct Op {
        OpKind kind = OpKind::Nothing;
        int event = 0;
        int other = 0; // target slot of a move; an event there is replaced
        int listener = 0;
        int priority = 0;
        int value = 0;
        bool attach = true;         // CreateListener: attached, or default-constructed
        bool emptyCallback = false; // CreateListener, SetEvent
        bool catchHere = false;     // Invoke from a callback: catch its exception there
    };

    // Maps any 32 bits to an operation; the weights favour Invoke and listener changes.
    inline Op DecodeOp(std::uint32_t bits) {
        struct Weight {
            OpKind kind;
            unsigned weight;
        };
        static constexpr Weight weights[] = {
            {OpKind::Invoke, 80},   {OpKind::CreateListener, 34}, {OpKind::DestroyListener, 10},
            {OpKind::SetEvent, 52}, {OpKind::Clear, 6},           {OpKind::AddAgain, 10},
            {OpKind::Remove, 4},    {OpKind::CreateEvent, 10},    {OpKind::DestroyEvent, 4},
            {OpKind::MoveEvent, 8}, {OpKind::Throw, 6},           {OpKind::Nothing, 32},
        };
        Op op;
        unsigned pick = bits & 0xffu; // 0..255; the weights above sum to 256
        for (const Weight& w : weights) {
            if (pick < w.weight) {
                op.kind = w.kind;
                break;
            }
            pick -= w.weight;
        }
        op.event = static_cast<int>((bits >> 8) & 0x3u) % kEvents;
        op.other = static_cast<int>((bits >> 10) & 0x3u) % kEvents;
        op.listener = static_cast<int>((bits >> 12) & 0xfu) % kListeners;
        op.priority = static_cast<int>((bits >> 16) & 0x7u) % 5 - 2;
        op.value = static_cast<int>((bits >> 19) & 0x7u);
        op.attach = ((bits >> 22) & 0x3u) != 0;
        op.emptyCallback = ((bits >> 24) & 0x1fu) == 0;
        op.catchHere = ((bits >> 29) & 0x1u) != 0;
        return op;
    }

    // Operations come from a seeded generator or, for a fuzzer, from input bytes (zero once used
    // up).
    class OpStream {
    public:
        explicit OpStream(std::uint64_t seed) : state(seed) {}
        OpStream(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

        Op NextOp() { return DecodeOp(static_cast<std::uint32_t>(Next(4))); }
        // How many operations a callback performs before it returns.
        int NextActionCount() { return static_cast<int>(Next(1) % 3); }
        bool Exhausted() const { return data && position >= size; }

    private:
        std::uint64_t state = 0;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t position = 0;

        std::uint64_t Next(int bytes) {
            if (!data) {
                // splitmix64
                std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
                return z ^ (z >> 31);
            }
            std::uint64_t value = 0;
            for (int i = 0; i < bytes; i++) {
                const std::uint8_t byte = position < size ? data[position] : 0;
                position++;
                value |= static_cast<std::uint64_t>(byte) << (8 * i);
            }
            return value;
        }
    };

    // What a run shows: every Invoke entered, every callback called, and how each Invoke ended.
    struct Record {
        enum class Kind { Enter, Call, Return, CaughtThrown, CaughtBadFunctionCall };
        Kind kind;
        int subject; // event slot for Enter/Return/Caught*, listener slot for Call
        int generation;
        int value;
        int depth;
        bool operator==(const Record&) const = default;
    };
    using Trace = std::vector<Record>;

    inline std::ostream& operator<<(std::ostream& out, const Record& r) {
        static constexpr const char* names[] = {"enter", "call", "return", "caught",
                                                "caught-bad-call"};
        return out << names[static_cast<int>(r.kind)] << '(' << r.subject << '#' << r.generation
                   << " v" << r.value << " d" << r.depth << ')';
    }

    // The registry state of every slot, in comparable form.
    struct Snapshot {
        struct EventState {
            bool exists = false;
            std::vector<std::pair<int, std::vector<int>>>
                groups; // key, listener slots (kNone = null)
            bool operator==(const EventState&) const = default;
        };
        struct ListenerState {
            bool exists = false;
            int event = kNone;
            int priority = 0;
            bool operator==(const ListenerState&) const = default;
        };
        std::array<EventState, kEvents> events;
        std::array<ListenerState, kListeners> listeners;
        bool operator==(const Snapshot&) const = default;
    };

    inline std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
        for (int e = 0; e < kEvents; e++) {
            out << "\n  event " << e << (s.events[e].exists ? ":" : ": none");
            for (const auto& [key, slots] : s.events[e].groups) {
                out << " [" << key << ':';
                for (int slot : slots) {
                    out << ' ' << slot;
                }
                out << ']';
            }
        }
        for (int l = 0; l < kListeners; l++) {
            const auto& state = s.listeners[l];
            if (state.exists) {
                out << "\n  listener " << l << ": event " << state.event << " priority "
                    << state.priority;
            }
        }
        return out;
    }

    // A callback throws this when the stream tells it to.
    struct Thrown {};

    // Interprets an operation stream against System (Model, or an adapter of the real classes).
    // System provides onCall, which its callbacks must call with the listener slot, the
    // generation captured when the callback was made, and the argument.
    template <typename System> class Driver {
    public:
        Driver(System& system, OpStream& ops) : system(system), ops(ops) {
            system.onCall = [this](int listener, int generation, int value) {
                Called(listener, generation, value);
            };
        }
        Driver(const Driver&) = delete;
        Driver& operator=(const Driver&) = delete;

        Trace trace;
        // How often each kind of operation took effect inside a callback.
        std::array<std::size_t, kOpKinds> appliedInCallbacks{};

        // One top-level operation; exceptions of an Invoke started here are caught here.
        void Step() { Apply(ops.NextOp()); }

    private:
        System& system;
        OpStream& ops;
        int depth = 0;

        void Called(int listener, int generation, int value) {
            trace.push_back({Record::Kind::Call, listener, generation, value, depth});
            const int actions = ops.NextActionCount();
            for (int i = 0; i < actions; i++) {
                Apply(ops.NextOp());
            }
        }

        void Apply(const Op& op) {
            if (Perform(op) && depth > 0) {
                appliedInCallbacks[static_cast<std::size_t>(op.kind)]++;
            }
        }

        // Returns whether the operation applied to the current state.
        bool Perform(const Op& op) {
            switch (op.kind) {
            case OpKind::CreateEvent:
                if (system.HasEvent(op.event)) {
                    return false;
                }
                system.CreateEvent(op.event);
                return true;
            case OpKind::DestroyEvent:
                if (!system.HasEvent(op.event)) {
                    return false;
                }
                system.DestroyEvent(op.event);
                return true;
            case OpKind::MoveEvent:
                if (!system.HasEvent(op.event) || op.event == op.other) {
                    return false;
                }
                system.MoveEvent(op.event, op.other);
                return true;
            case OpKind::CreateListener:
                if (system.HasListener(op.listener)) {
                    return false;
                }
                if (op.attach && system.HasEvent(op.event)) {
                    system.CreateListener(op.listener, op.event, op.priority, op.emptyCallback);
                } else {
                    system.CreateUnattachedListener(op.listener);
                }
                return true;
            case OpKind::DestroyListener:
                if (!system.HasListener(op.listener)) {
                    return false;
                }
                system.DestroyListener(op.listener);
                return true;
            case OpKind::SetEvent:
                if (!system.HasListener(op.listener) || !system.HasEvent(op.event)) {
                    return false;
                }
                system.SetEvent(op.listener, op.event, op.priority, op.emptyCallback);
                return true;
            case OpKind::Clear:
                if (!system.HasListener(op.listener)) {
                    return false;
                }
                system.Clear(op.listener);
                return true;
            case OpKind::AddAgain:
                if (!system.HasListener(op.listener) || system.EventOf(op.listener) == kNone) {
                    return false;
                }
                system.AddAgain(op.listener);
                return true;
            case OpKind::Remove:
                if (!system.HasListener(op.listener) || system.EventOf(op.listener) == kNone) {
                    return false;
                }
                system.Remove(op.listener);
                return true;
            case OpKind::Invoke:
                if (!system.HasEvent(op.event) || depth >= kMaxDepth) {
                    return false;
                }
                Invoke(op.event, op.value, depth == 0 || op.catchHere);
                return true;
            case OpKind::Throw:
                if (depth == 0) {
                    return false;
                }
                appliedInCallbacks[static_cast<std::size_t>(op.kind)]++;
                throw Thrown{};
            case OpKind::Nothing:
                return false;
            }
            return false;
        }

        void Invoke(int event, int value, bool catchHere) {
            const int at = depth;
            trace.push_back({Record::Kind::Enter, event, 0, value, at});
            struct Nest {
                int& depth;
                explicit Nest(int& depth) : depth(depth) { depth++; }
                ~Nest() { depth--; }
            };
            if (!catchHere) {
                {
                    Nest nest(depth);
                    system.Invoke(event, value);
                }
                trace.push_back({Record::Kind::Return, event, 0, value, at});
                return;
            }
            try {
                {
                    Nest nest(depth);
                    system.Invoke(event, value);
                }
                trace.push_back({Record::Kind::Return, event, 0, value, at});
            } catch (const Thrown&) {
                trace.push_back({Record::Kind::CaughtThrown, event, 0, value, at});
            } catch (const std::bad_function_call&) {
                trace.push_back({Record::Kind::CaughtBadFunctionCall, event, 0, value, at});
            }
        }
    };

    // The reference: the registry and the dispatch steps, with slot indices for pointers.
    class Model {
    public:
        std::function<void(int, int, int)> onCall;

        Model() = default;
        Model(const Model&) = delete;
        Model& operator=(const Model&) = delete;

        bool HasEvent(int e) const { return events[e].alive; }
        bool HasListener(int l) const { return listeners[l].alive; }
        int EventOf(int l) const { return listeners[l].event; }

        void CreateEvent(int e) { events[e] = EventState{true, {}}; }

        void DestroyEvent(int e) {
            for (Frame* frame : frames) {
                if (frame->event == e) {
                    frame->eventAlive = false;
                }
            }
            for (auto& [key, slots] : events[e].groups) {
                for (int l : slots) {
                    if (l != kNone) {
                        listeners[l].event = kNone;
                    }
                }
            }
            events[e] = EventState{};
        }

        // Move-constructs a new event at `to` from `from`, replacing (destroying) any event there.
        // The listeners go with the registry; the source stays, empty.
        void MoveEvent(int from, int to) {
            if (events[to].alive) {
                DestroyEvent(to);
            }
            events[to] = EventState{true, std::move(events[from].groups)};
            events[from].groups.clear();
            for (auto& [key, slots] : events[to].groups) {
                for (int l : slots) {
                    if (l != kNone) {
                        listeners[l].event = to;
                    }
                }
            }
        }

        void CreateListener(int l, int e, int priority, bool emptyCallback) {
            ListenerState& listener = listeners[l];
            listener = ListenerState{true, listener.generation + 1, priority, e, emptyCallback};
            AddListener(e, l, priority);
        }

        void CreateUnattachedListener(int l) {
            ListenerState& listener = listeners[l];
            listener = ListenerState{true, listener.generation + 1, 0, kNone, true};
        }

        void DestroyListener(int l) {
            Clear(l);
            // A destroyed listener is never called again, not even from a slice copy.
            for (Frame* frame : frames) {
                std::replace(frame->slice.begin(), frame->slice.end(), l, kNone);
            }
            listeners[l].alive = false;
        }

        void SetEvent(int l, int e, int priority, bool emptyCallback) {
            Clear(l);
            listeners[l].priority = priority;
            listeners[l].event = e;
            AddListener(e, l, priority);
            listeners[l].emptyCallback = emptyCallback;
        }

        void Clear(int l) {
            if (listeners[l].event != kNone) {
                RemoveListener(listeners[l].event, l);
                listeners[l].event = kNone;
            }
        }

        void AddAgain(int l) { AddListener(listeners[l].event, l, listeners[l].priority); }
        void Remove(int l) { RemoveListener(listeners[l].event, l); }

        void Invoke(int e, int value) {
            Frame frame{e, true, {}};
            frames.push_back(&frame);
            struct Pop {
                std::vector<Frame*>& frames;
                ~Pop() { frames.pop_back(); }
            } pop{frames};

            std::vector<int> keys;
            for (const auto& group : events[e].groups) {
                keys.push_back(group.first);
            }
            for (int key : keys) {
                auto group = events[e].groups.find(key);
                if (group == events[e].groups.end()) {
                    continue;
                }
                std::erase(group->second, kNone);
                frame.slice = group->second;
                for (std::size_t i = 0; i < frame.slice.size(); i++) {
                    if (frame.slice[i] == kNone) {
                        continue;
                    }
                    Call(frame.slice[i], value);
                    if (!frame.eventAlive) {
                        return;
                    }
                }
            }
            std::erase_if(events[e].groups, [](const auto& group) { return group.second.empty(); });
        }

        Snapshot Snap() const {
            Snapshot s;
            for (int e = 0; e < kEvents; e++) {
                s.events[e].exists = events[e].alive;
                for (const auto& group : events[e].groups) {
                    s.events[e].groups.push_back(group);
                }
            }
            for (int l = 0; l < kListeners; l++) {
                if (listeners[l].alive) {
                    s.listeners[l] = {true, listeners[l].event, listeners[l].priority};
                }
            }
            return s;
        }

    private:
        struct EventState {
            bool alive = false;
            std::map<int, std::vector<int>> groups;
        };
        struct ListenerState {
            bool alive = false;
            int generation = 0;
            int priority = 0;
            int event = kNone;
            bool emptyCallback = true;
        };
        struct Frame {
            int event;
            bool eventAlive;
            std::vector<int> slice;
        };

        std::array<EventState, kEvents> events;
        std::array<ListenerState, kListeners> listeners;
        std::vector<Frame*> frames; // running invocations, innermost last

        void AddListener(int e, int l, int priority) { events[e].groups[priority].push_back(l); }

        void RemoveListener(int e, int l) {
            auto group = events[e].groups.find(listeners[l].priority);
            if (group == events[e].groups.end()) {
                return;
            }
            std::replace(group->second.begin(), group->second.end(), l, kNone);
            // Outside a dispatch of the event the null slots are dropped at once.
            const bool dispatching = std::any_of(frames.begin(), frames.end(), [e](const Frame* f) {
                return f->event == e && f->eventAlive;
            });
            if (!dispatching) {
                std::erase(group->second, kNone);
            }
            // A listener taken out of its event's registry is unattached (otherwise the event's
            // destruction could not reset it and it would point at a dead event).
            if (listeners[l].event == e) {
                listeners[l].event = kNone;
            }
        }

        void Call(int l, int value) {
            if (listeners[l].emptyCallback) {
                throw std::bad_function_call();
            }
            onCall(l, listeners[l].generation, value);
        }
    };

} // namespace VelmoraTest::EventModel
