// Random operation sequences, each run against the real event classes and against the
// reference model; call traces and registry states must agree after every step.
#include "support/EventModel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
import Velmora.Event;

namespace {

    using namespace VelmoraTest::EventModel;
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

    std::string Describe(const Trace& trace) {
        std::ostringstream out;
        for (const Record& r : trace) {
            out << ' ' << r;
        }
        return out.str();
    }

    constexpr std::uint64_t kSeeds = 400;
    constexpr int kSteps = 200;

    struct Coverage {
        std::size_t calls = 0;
        std::size_t nestedCalls = 0;
        std::size_t caught = 0;
        std::array<std::size_t, kOpKinds> inCallbacks{};
    };

    // Runs one seed, adding what it exercised to coverage; stops at the first difference.
    void RunSeed(std::uint64_t seed, Coverage& coverage) {
        Model model;
        RealSystem real;
        OpStream modelOps(seed);
        OpStream realOps(seed);
        Driver<Model> reference(model, modelOps);
        Driver<RealSystem> system(real, realOps);
        // Start with every event present so that early steps have something to work on.
        for (int e = 0; e < kEvents; e++) {
            model.CreateEvent(e);
            real.CreateEvent(e);
        }
        for (int step = 0; step < kSteps; step++) {
            reference.Step();
            system.Step();
            ASSERT_EQ(system.trace, reference.trace)
                << "seed " << seed << " step " << step << "\n real:" << Describe(system.trace)
                << "\nmodel:" << Describe(reference.trace);
            ASSERT_EQ(real.Snap(), model.Snap()) << "seed " << seed << " step " << step;
            for (const Record& r : system.trace) {
                coverage.calls += r.kind == Record::Kind::Call;
                coverage.nestedCalls += r.kind == Record::Kind::Call && r.depth > 1;
                coverage.caught += r.kind == Record::Kind::CaughtThrown ||
                                   r.kind == Record::Kind::CaughtBadFunctionCall;
            }
            reference.trace.clear();
            system.trace.clear();
        }
        for (std::size_t k = 0; k < kOpKinds; k++) {
            coverage.inCallbacks[k] += system.appliedInCallbacks[k];
        }
    }

    TEST(EventModel, RandomSequencesMatchTheReference) {
        Coverage coverage;
        for (std::uint64_t seed = 1; seed <= kSeeds && !HasFailure(); seed++) {
            RunSeed(seed, coverage);
        }
        // The sequences must exercise re-entrant dispatch, not just registration: every kind
        // of operation has to have happened inside callbacks many times.
        EXPECT_GT(coverage.calls, kSeeds * 50);
        EXPECT_GT(coverage.nestedCalls, kSeeds);
        EXPECT_GT(coverage.caught, kSeeds / 4);
        for (std::size_t k = 0; k < kOpKinds - 1; k++) {
            EXPECT_GT(coverage.inCallbacks[k], kSeeds / 8) << "operation kind " << k;
        }
        RecordProperty("callbacks", static_cast<int>(coverage.calls));
    }

    // The stream of a seed is the same whichever way it is read, so runs are reproducible.
    TEST(EventModel, OperationStreamIsDeterministic) {
        OpStream a(42), b(42);
        for (int i = 0; i < 100; i++) {
            const Op x = a.NextOp(), y = b.NextOp();
            EXPECT_EQ(x.kind, y.kind);
            EXPECT_EQ(x.value, y.value);
            EXPECT_EQ(a.NextActionCount(), b.NextActionCount());
        }
        const std::uint8_t bytes[] = {1, 2, 3};
        OpStream fromBytes(bytes, sizeof bytes);
        EXPECT_FALSE(fromBytes.Exhausted());
        fromBytes.NextOp();
        EXPECT_TRUE(fromBytes.Exhausted());
    }

} // namespace
