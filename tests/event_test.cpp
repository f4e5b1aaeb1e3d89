/*
 * Checks the order in which an event calls its listeners, and what happens when callbacks detach,
 * destroy, move or invoke things during a dispatch. A table of cases drives one event through
 * named listeners that append to a log, and a parameterized test compares that log with the
 * expected string. The plain tests after it cover arguments, listener fields, slot counts, moves
 * and pairs of events. The results rest on a registry that maps a priority to a group of slots,
 * where detaching can leave a null slot or an empty group until an Invoke clears it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
import Velmora.Event;

using namespace Velmora;

namespace {

    // Exposes the registry so that tests can see when groups are compacted and pruned.
    template <typename T> struct InspectableEvent : Event<T> {
        // The registry belongs to a base class that depends on T, so the plain name would not be
        // found without this->.
        std::size_t GroupCount() const { return this->listeners.size(); }
        // Gives 0 for a missing group and for an empty one; GroupCount tells the two apart.
        std::size_t SlotCount(int priority) const {
            auto group = this->listeners.find(priority);
            return group == this->listeners.end() ? 0 : group->second.size();
        }
    };

    // A heap-allocated void event with named listeners that write their names into a log.
    // Each Invoke is followed by the group count in brackets, or "[gone]" once the event has
    // been destroyed, so that one string shows calls, nesting and pruning together.
    struct Scenario {
        // Declared before the listeners and so destroyed after them: their destructors still find
        // a live event unless a case has reset it.
        std::unique_ptr<InspectableEvent<void>> event = std::make_unique<InspectableEvent<void>>();
        std::map<std::string, std::unique_ptr<EventListener<void>>> listeners;
        std::string log;

        void Log(const std::string& word) { log += log.empty() ? word : " " + word; }

        // The listener logs its name, then runs `then`.
        EventListener<void>& Listen(const std::string& name, int priority,
                                    std::function<void()> then = {}) {
            // References to map elements survive insertions, so callbacks may call Listen during a
            // dispatch. For a name in use, the new listener is attached before the assignment
            // destroys the old one.
            auto& listener = listeners[name];
            listener = std::make_unique<EventListener<void>>(
                event.get(),
                [this, name, then] {
                    // Logging comes before the action, so whatever the action causes, such as a
                    // nested Invoke, appears after the name.
                    Log(name);
                    if (then) {
                        then();
                    }
                },
                priority);
            return *listener;
        }

        bool Has(const std::string& name) const { return listeners.count(name) != 0; }
        EventListener<void>& operator[](const std::string& name) { return *listeners.at(name); }
        void Destroy(const std::string& name) { listeners.erase(name); }

        // A callback may destroy the event, so LogGroups looks at the pointer again afterwards. A
        // nested call writes its bracket before the outer one, and an exception skips the bracket
        // of the level it leaves.
        void Invoke() {
            event->Invoke();
            LogGroups();
        }

        // Invokes and logs an exception instead of letting it through.
        void InvokeCatching() {
            try {
                event->Invoke();
                LogGroups();
            } catch (const std::bad_function_call&) {
                // Not a runtime_error, so it needs its own handler; its what() text depends on the
                // library, hence the fixed word.
                Log("bad_function_call");
                LogGroups();
            } catch (const std::runtime_error& error) {
                Log(error.what());
                LogGroups();
            }
        }

        void LogGroups() {
            Log(event ? "[" + std::to_string(event->GroupCount()) + "]" : "[gone]");
        }

        // Reads the listeners' own pointers, so it also works once the event is gone. One listener
        // still pointing somewhere gives "attached"; destroyed listeners have left the map and do
        // not count.
        void LogAttachment() {
            bool attached = false;
            for (const auto& [name, listener] : listeners) {
                attached = attached || listener->eventToListenTo != nullptr;
            }
            Log(attached ? "attached" : "unattached");
        }
    };

    // Runs `action` only the first time.
    std::function<void()> Once(std::function<void()> action) {
        // std::function copies its target, and Listen copies it again, so the copies must share
        // one flag through a pointer.
        auto done = std::make_shared<bool>(false);
        return [done, action] {
            // The flag is set before the action runs: an action that invokes the event reaches
            // this closure again and would otherwise recurse without end. It also stays set if the
            // action throws.
            if (!*done) {
                *done = true;
                action();
            }
        };
    }

    struct EdgeCase {
        // Becomes part of the test name, so it must be unique and made of letters, digits or
        // underscores.
        const char* name;
        std::function<void(Scenario&)> run;
        const char* expected;
    };

    const EdgeCase edgeCases[] = {
        {"AscendingPriorityThenRegistrationOrder",
         [](Scenario& s) {
             // Attached as 5, -1, 0, 0 and called as -1, 0, 0, 5; z0 precedes z0b because it was
             // attached earlier. Three distinct priorities make three groups.
             s.Listen("p5", 5);
             s.Listen("m1", -1);
             s.Listen("z0", 0);
             s.Listen("z0b", 0);
             s.Invoke();
         },
         "m1 z0 z0b p5 [3]"},
        {"InvokeWithoutListenersDoesNothing",
         [](Scenario& s) {
             s.Invoke();
             s.Invoke();
         },
         "[0] [0]"},
        {"SelfDetachFinishesCallbackAndGroupGoesAtEndOfNextInvoke",
         [](Scenario& s) {
             // The callback must finish although it detaches its own listener. Group 1 was
             // compacted before the call, so the new null slot outlasts the first Invoke, which
             // ends with two groups.
             s.Listen("a", 1, [&s] {
                 s["a"].Clear();
                 s.Log("a-finished");
             });
             s.Listen("b", 2);
             s.Invoke(); // the null slot keeps group 1 alive
             s.Invoke(); // compacted to nothing, then pruned
         },
         "a a-finished b [2] b [1]"},
        {"DetachedUncalledSamePriorityListenerStillRunsNowNotNext",
         [](Scenario& s) {
             // Both listeners are in the copied slice of group 0 when a clears b, so b is still
             // called. The second Invoke copies the group without it.
             s.Listen("a", 0, [&s] { s["b"].Clear(); });
             s.Listen("b", 0);
             s.Invoke();
             s.Invoke();
         },
         "a b [1] a [1]"},
        {"DetachedLargerPriorityListenerIsNotCalled",
         [](Scenario& s) {
             // Group 1 has not been copied yet when c is cleared, so it is compacted to nothing on
             // its turn and then pruned.
             s.Listen("a", 0, [&s] { s["c"].Clear(); });
             s.Listen("c", 1);
             s.Invoke();
         },
         "a [1]"},
        {"RemoveListenerOfLargerPriorityIsNotCalled",
         [](Scenario& s) {
             s.Listen("a", 0, [&s] { s.event->RemoveListener(&s["c"]); });
             s.Listen("c", 1);
             s.Invoke();
         },
         "a [1]"},
        {"AttachedToExistingLargerGroupRunsInSameInvoke",
         [](Scenario& s) {
             // Group 1 exists when the dispatch starts and its slots are read on its turn, so n is
             // called after b in the same Invoke.
             s.Listen("a", 0, Once([&s] { s.Listen("n", 1); }));
             s.Listen("b", 1);
             s.Invoke();
             s.Invoke();
         },
         "a b n [2] a b n [2]"},
        {"AttachedUnderNewPriorityFirstRunsNextInvoke",
         [](Scenario& s) {
             // Group 5 does not exist when the dispatch starts, so this Invoke passes it by. It is
             // counted at the end all the same, hence [2] before n has run.
             s.Listen("a", 0, Once([&s] { s.Listen("n", 5); }));
             s.Invoke();
             s.Invoke();
         },
         "a [2] a n [2]"},
        {"AttachedToGroupBeingDispatchedFirstRunsNextInvoke",
         [](Scenario& s) {
             // The slice was copied as a, b before a ran; n joins the group itself and waits for
             // the next copy.
             s.Listen("a", 0, Once([&s] { s.Listen("n", 0); }));
             s.Listen("b", 0);
             s.Invoke();
             s.Invoke();
         },
         "a b [1] a b n [1]"},
        {"AttachedToSmallerPriorityFirstRunsNextInvoke",
         [](Scenario& s) {
             // A dispatch does not go back: when a runs at 5, it is too late for n in the existing
             // group -1 and for o in the new group -7. The next Invoke goes -7, -1, 5.
             s.Listen("m", -1);
             s.Listen("a", 5, Once([&s] {
                          s.Listen("n", -1);
                          s.Listen("o", -7);
                      }));
             s.Invoke();
             s.Invoke();
         },
         "m a [3] o m n a [3]"},
        {"NestedInvokeRunsCompleteDispatchThenOuterResumes",
         [](Scenario& s) {
             // The outer call logs a b, the nested one a b c [2], then the outer one goes on with
             // c [2]. Once keeps b from nesting again.
             s.Listen("a", 0);
             s.Listen("b", 0, Once([&s] { s.Invoke(); }));
             s.Listen("c", 1);
             s.Invoke();
         },
         "a b a b c [2] c [2]"},
        {"GroupErasedByNestedInvokeIsSkippedByOuter",
         [](Scenario& s) {
             // The nested Invoke compacts and prunes group 1, which the outer one still had ahead
             // of it and must find missing.
             s.Listen("a", 0, Once([&s] {
                          s["c"].Clear();
                          s.Invoke();
                      }));
             s.Listen("c", 1);
             s.Invoke();
         },
         "a a [1] [1]"},
        {"NestedInvokeSeesListenerAttachedByOuterCallback",
         [](Scenario& s) {
             // The nested Invoke copies group 0 with n in it, while the outer copy is older than
             // n. So n is logged once, before the first bracket.
             s.Listen("a", 0, Once([&s] {
                          s.Listen("n", 0);
                          s.Invoke();
                      }));
             s.Invoke();
         },
         "a a n [1] [1]"},
        {"EventDestroyedInCallbackStopsDispatchAndUnattachesAll",
         [](Scenario& s) {
             // c in the running group and d in the next are both skipped. The listeners belong to
             // the Scenario, not to the event, so b's closure survives the call that destroys the
             // event.
             s.Listen("a", 0);
             s.Listen("b", 0, [&s] { s.event.reset(); });
             s.Listen("c", 0);
             s.Listen("d", 1);
             s.Invoke();
             s.LogAttachment();
         },
         "a b [gone] unattached"},
        {"EventDestroyedInNestedInvokeStopsEveryLevel",
         [](Scenario& s) {
             // The event dies inside the nested call, after a and b. The outer Invoke must notice
             // too and call neither b nor c; both levels then log [gone].
             s.Listen("a", 0, Once([&s] { s.Invoke(); }));
             s.Listen("b", 0, [&s] { s.event.reset(); });
             s.Listen("c", 1);
             s.Invoke();
             s.LogAttachment();
         },
         "a a b [gone] [gone] unattached"},
        {"ListenerAddedTwiceRunsTwiceAndOneRemovalDisablesBoth",
         [](Scenario& s) {
             // The constructor attaches a once and AddListener gives it a second slot, hence a a
             // b. One RemoveListener disables both slots.
             s.Listen("a", 0);
             s.event->AddListener(&s["a"], 0);
             s.Listen("b", 0);
             s.Invoke();
             s.event->RemoveListener(&s["a"]);
             s.Invoke();
         },
         "a a b [1] b [1]"},
        {"ListenerDestroyedByEarlierCallbackOfItsGroupIsNotCalled",
         [](Scenario& s) {
             // A cleared listener is still called from the copied slice, but a destroyed one must
             // be skipped, since its callback is gone with it. c behind it still runs.
             s.Listen("a", 0, [&s] {
                 if (s.Has("b")) {
                     s.Destroy("b");
                 }
             });
             s.Listen("b", 0);
             s.Listen("c", 0);
             s.Invoke();
             s.Invoke();
         },
         "a c [1] a c [1]"},
        {"ListenerDestroyedInLargerGroupIsNotCalled",
         [](Scenario& s) {
             s.Listen("a", 0, Once([&s] { s.Destroy("c"); }));
             s.Listen("c", 1);
             s.Invoke();
         },
         "a [1]"},
        {"ListenerDestroyedInNestedInvokeIsNotCalledByOuter",
         [](Scenario& s) {
             // Both dispatches hold c in their copies of group 0 when the nested b destroys it, so
             // both must skip it.
             s.Listen("a", 0, Once([&s] { s.Invoke(); }));
             s.Listen("b", 0, [&s] {
                 if (s.Has("c")) {
                     s.Destroy("c");
                 }
             });
             s.Listen("c", 0);
             s.Invoke();
         },
         "a a b [1] b [1]"},
        {"ExceptionStopsDispatchWithoutPruningAndRegistryStaysUsable",
         [](Scenario& s) {
             // The exception ends the dispatch before b and before pruning, so the count stays at
             // 2. Once has set its flag by then, so the second Invoke completes and prunes c's
             // group.
             s.Listen("a", 0, Once([&s] {
                          s["c"].Clear();
                          throw std::runtime_error("thrown");
                      }));
             s.Listen("b", 0);
             s.Listen("c", 1);
             s.InvokeCatching(); // c's null slot survives: no pruning after an exception
             s.InvokeCatching();
         },
         "a thrown [2] a b [1]"},
        {"EmptyGroupLeftByExceptionIsPrunedByNextInvoke",
         [](Scenario& s) {
             // When d throws, groups 0, 2 and the emptied 1 remain. The second Invoke completes
             // and prunes group 1.
             s.Listen("a", 0, Once([&s] { s["c"].Clear(); }));
             s.Listen("c", 1); // compacted to an empty group when reached
             s.Listen("d", 2, Once([] { throw std::runtime_error("thrown"); }));
             s.InvokeCatching();
             s.InvokeCatching();
         },
         "a d thrown [3] a d [2]"},
        {"ExceptionFromNestedInvokeLeavesOuterToo",
         [](Scenario& s) {
             s.Listen("a", 0, Once([&s] { s.Invoke(); }));
             // b logs its name before this check, so the log reads exactly "a a b" on b's first
             // call, inside the nested Invoke. The exception passes through both levels, and the
             // single bracket comes from InvokeCatching.
             s.Listen("b", 0, [&s] {
                 if (s.log == "a a b") {
                     throw std::runtime_error("thrown");
                 }
             });
             s.Listen("c", 1);
             s.InvokeCatching();
             s.InvokeCatching();
         },
         "a a b thrown [2] a b c [2]"},
        {"EmptyCallbackThrowsBadFunctionCall",
         [](Scenario& s) {
             s.Listen("a", 0);
             // Listen wraps its action in a closure, which is not an empty function, so this
             // listener is built by hand and given an empty one through SetEvent.
             s.listeners["empty"] = std::make_unique<EventListener<void>>();
             s["empty"].SetEvent(s.event.get(), {}, 1);
             s.Listen("b", 2);
             s.InvokeCatching();
             s["empty"].Clear();
             s.InvokeCatching();
         },
         "a bad_function_call [3] a b [2]"},
    };

    class EdgeCases : public testing::TestWithParam<EdgeCase> {};

    TEST_P(EdgeCases, CallOrderAndPruning) {
        // The callbacks refer to this object, so it has to outlive the run.
        Scenario scenario;
        GetParam().run(scenario);
        EXPECT_EQ(scenario.log, GetParam().expected);
    }

    INSTANTIATE_TEST_SUITE_P(Event, EdgeCases, testing::ValuesIn(edgeCases),
                             [](const testing::TestParamInfo<EdgeCase>& info) {
                                 return std::string(info.param.name);
                             });

    TEST(Event, TypedInvokePassesEachListenerItsOwnCopy) {
        Event<std::string> event;
        std::vector<std::string> seen;
        EventListener<std::string> first(
            &event,
            [&](std::string text) {
                seen.push_back(text);
                // Changes this callback's own copy; with one shared string, second would record
                // "text changed".
                text += " changed";
            },
            0);
        EventListener<std::string> second(
            &event, [&](std::string text) { seen.push_back(text); }, 0);
        std::string argument = "text";
        event.Invoke(argument);
        EXPECT_EQ(seen, (std::vector<std::string>{"text", "text"}));
        EXPECT_EQ(argument, "text");
    }

    TEST(Event, ListenerStateFollowsConstructionClearAndDestruction) {
        InspectableEvent<int> event;
        EventListener<int> unattached;
        EXPECT_EQ(unattached.eventToListenTo, nullptr);
        EXPECT_EQ(unattached.priority, 0);
        EXPECT_FALSE(unattached.function);
        unattached.Clear();                // nothing to do
        event.RemoveListener(&unattached); // not registered: nothing happens
        {
            EventListener<int> attached(&event, [](int) {}, 4);
            EXPECT_EQ(attached.eventToListenTo, &event);
            EXPECT_EQ(attached.priority, 4);
            EXPECT_EQ(event.SlotCount(4), 1u);
            attached.Clear();
            EXPECT_EQ(attached.eventToListenTo, nullptr);
            // Outside a dispatch the slot goes at once; the group stays until an Invoke prunes it.
            EXPECT_EQ(event.SlotCount(4), 0u);
            EXPECT_EQ(event.GroupCount(), 1u);
            attached.Clear();
        }
        // Joins the empty group 4 left by attached, so the Invoke below finds a live slot and
        // keeps the group.
        EventListener<int> kept(&event, [](int) {}, 4);
        event.Invoke(0);
        EXPECT_EQ(event.SlotCount(4), 1u);
        {
            EventListener<int> gone(&event, [](int) {}, 9);
        }
        EXPECT_EQ(event.SlotCount(9), 0u); // the destructor detached it
        EXPECT_EQ(event.GroupCount(), 2u);
        event.Invoke(0);
        EXPECT_EQ(event.GroupCount(), 1u);
    }

    // A listener made and dropped over and over on an event that never fires (a scoped
    // listener on a key nobody presses) leaves nothing behind.
    TEST(Event, DetachingFromAnUnfiredEventDoesNotAccumulateSlots) {
        InspectableEvent<int> event;
        EventListener<int> kept(&event, [](int) {}, 3);
        // Each pass adds a second slot that the destructor takes away again. If slots waited for
        // an Invoke, the count would end at 10001.
        for (int i = 0; i < 10000; i++) {
            EventListener<int> scoped(&event, [](int) {}, 3);
        }
        EXPECT_EQ(event.SlotCount(3), 1u);
    }

    // RemoveListener takes the listener out of the registry, so the event's destruction can no
    // longer reset the listener's pointer: the listener must already be unattached by then.
    TEST(Event, RemoveListenerUnattachesSoLaterDestructionSparesTheDeadEvent) {
        auto event = std::make_unique<InspectableEvent<int>>();
        auto removed = std::make_unique<EventListener<int>>(event.get(), [](int) {}, 2);
        auto compacted = std::make_unique<EventListener<int>>(event.get(), [](int) {}, 2);
        event->RemoveListener(removed.get());
        event->RemoveListener(compacted.get());
        EXPECT_EQ(removed->eventToListenTo, nullptr);
        EXPECT_EQ(compacted->eventToListenTo, nullptr);
        event->Invoke(0); // compacts both slots away
        EXPECT_EQ(event->GroupCount(), 0u);

        // A listener of another event is not detached from it by a stray RemoveListener.
        InspectableEvent<int> other;
        EventListener<int> elsewhere(&other, [](int) {}, 2);
        event->RemoveListener(&elsewhere);
        EXPECT_EQ(elsewhere.eventToListenTo, &other);

        // Both listeners outlive the event from here. One detaches through its destructor, the
        // other through Clear, and both must see a null pointer.
        event.reset();
        removed.reset(); // the sanitizer build reports any access to the freed event
        compacted->Clear();
    }

    TEST(Event, SetEventRetargetsToOtherEventAndPriority) {
        InspectableEvent<int> a;
        InspectableEvent<int> b;
        std::vector<std::string> calls;
        EventListener<int> other(&a, [&](int) { calls.push_back("a1"); }, 1);
        EventListener<int> low(&b, [&](int) { calls.push_back("b1"); }, 1);
        EventListener<int> high(&b, [&](int) { calls.push_back("b3"); }, 3);
        EventListener<int> moved(&a, [&](int) { calls.push_back("old"); }, 1);

        // Event, function and priority change together. Priority 2 puts moved between low and
        // high, so Invoke(8) logs b1, new8, b3, and "old" does not appear.
        moved.SetEvent(&b, [&](int v) { calls.push_back("new" + std::to_string(v)); }, 2);
        EXPECT_EQ(moved.eventToListenTo, &b);
        EXPECT_EQ(moved.priority, 2);
        a.Invoke(7);
        EXPECT_EQ(calls, (std::vector<std::string>{"a1"}));
        calls.clear();
        b.Invoke(8);
        EXPECT_EQ(calls, (std::vector<std::string>{"b1", "new8", "b3"}));
        EXPECT_EQ(a.SlotCount(1), 1u); // its old slot was compacted away by a's Invoke
        EXPECT_EQ(b.SlotCount(2), 1u);
    }

    TEST(Event, HeapEventFreedInsideCallbackStopsDispatch) {
        auto event = std::make_unique<Event<void>>();
        int later = 0;
        // The callback destroys the event that is calling it. Its closure belongs to the listener,
        // a separate object, and so stays alive.
        auto destroyer =
            std::make_unique<EventListener<void>>(event.get(), [&] { event.reset(); }, 0);
        auto same = std::make_unique<EventListener<void>>(event.get(), [&] { later++; }, 0);
        EventListener<void> after(event.get(), [&] { later++; }, 1);
        event->Invoke();
        EXPECT_EQ(event, nullptr);
        EXPECT_EQ(later, 0);
        EXPECT_EQ(destroyer->eventToListenTo, nullptr);
        EXPECT_EQ(same->eventToListenTo, nullptr);
        EXPECT_EQ(after.eventToListenTo, nullptr);
        // None of these reaches the freed event (the sanitizer build would report it).
        destroyer->Clear();
        same.reset();
        destroyer.reset();
    }

    TEST(Event, EventFreedByAnotherEventsCallbackStopsItsDispatch) {
        auto outer = std::make_unique<Event<int>>();
        Event<int> inner;
        std::vector<int> calls;
        // inner's first callback frees outer while nests is running. nests still finishes, so the
        // calls are 1, then 3 from inner's next group, then 2; outerAfter shares a group with
        // nests but must not add 4.
        EventListener<int> nests(
            outer.get(),
            [&](int v) {
                calls.push_back(1);
                inner.Invoke(v);
                calls.push_back(2);
            },
            0);
        EventListener<int> frees(&inner, [&](int) { outer.reset(); }, 0);
        EventListener<int> innerAfter(&inner, [&](int) { calls.push_back(3); }, 1);
        EventListener<int> outerAfter(outer.get(), [&](int) { calls.push_back(4); }, 0);
        outer->Invoke(0);
        EXPECT_EQ(calls, (std::vector<int>{1, 3, 2}));
        EXPECT_EQ(nests.eventToListenTo, nullptr);
        EXPECT_EQ(outerAfter.eventToListenTo, nullptr);
        EXPECT_EQ(innerAfter.eventToListenTo, &inner);
    }

    TEST(Event, MoveRepointsListenersAndLeavesSourceEmpty) {
        InspectableEvent<int> source;
        std::vector<int> calls;
        EventListener<int> first(&source, [&](int v) { calls.push_back(v); }, 0);
        EventListener<int> second(&source, [&](int v) { calls.push_back(10 + v); }, 1);
        second.Clear(); // a null slot moves along without being touched

        // The move has to rewrite the listeners' event pointers; with the old address, first would
        // later detach from source instead of target.
        auto target = std::make_unique<InspectableEvent<int>>(std::move(source));
        EXPECT_EQ(first.eventToListenTo, target.get());
        EXPECT_EQ(source.GroupCount(), 0u);
        EXPECT_EQ(target->GroupCount(), 2u);

        source.Invoke(1);
        EXPECT_TRUE(calls.empty());
        target->Invoke(2);
        EXPECT_EQ(calls, (std::vector<int>{2}));
        EXPECT_EQ(target->GroupCount(), 1u);

        // The source is an ordinary empty event afterwards.
        EventListener<int> fresh(&source, [&](int v) { calls.push_back(100 + v); }, 0);
        source.Invoke(3);
        EXPECT_EQ(calls, (std::vector<int>{2, 103}));

        target.reset();
        EXPECT_EQ(first.eventToListenTo, nullptr);
        first.Clear();
    }

    TEST(Event, MoveInsideCallbackFinishesCurrentGroupOnly) {
        auto source = std::make_unique<Event<void>>();
        std::unique_ptr<Event<void>> target;
        std::vector<std::string> calls;
        EventListener<void> mover(
            source.get(),
            [&] {
                calls.push_back("mover");
                // target->Invoke() calls mover again. Without this check it would replace target
                // and so destroy the event being dispatched.
                if (!target) {
                    target = std::make_unique<Event<void>>(std::move(*source));
                }
            },
            0);
        EventListener<void> sameGroup(source.get(), [&] { calls.push_back("same"); }, 0);
        EventListener<void> laterGroup(source.get(), [&] { calls.push_back("later"); }, 1);
        source->Invoke();
        // The slice copy of the running group is still called; later groups have left with the
        // move.
        EXPECT_EQ(calls, (std::vector<std::string>{"mover", "same"}));
        EXPECT_EQ(laterGroup.eventToListenTo, target.get());
        calls.clear();
        target->Invoke();
        EXPECT_EQ(calls, (std::vector<std::string>{"mover", "same", "later"}));
    }

    // The victim is in the slice copy of a's running group when b's callback destroys it.
    TEST(Event, ListenerDestroyedFromAnotherEventsCallbackIsNotCalled) {
        Event<void> a;
        Event<void> b;
        std::vector<std::string> calls;
        // a copies its slice as trigger, victim, after. trigger runs b, whose killer destroys
        // victim, so a must skip victim on return and still go on to after.
        EventListener<void> trigger(
            &a,
            [&] {
                calls.push_back("trigger");
                b.Invoke();
            },
            0);
        auto victim =
            std::make_unique<EventListener<void>>(&a, [&] { calls.push_back("victim"); }, 0);
        EventListener<void> after(&a, [&] { calls.push_back("after"); }, 0);
        EventListener<void> killer(
            &b,
            [&] {
                calls.push_back("killer");
                victim.reset();
            },
            0);
        a.Invoke();
        EXPECT_EQ(calls, (std::vector<std::string>{"trigger", "killer", "after"}));
    }

} // namespace
