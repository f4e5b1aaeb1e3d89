#include <gtest/gtest.h>
#include <memory>
#include <vector>
import Velmora.Event;

using namespace Velmora;

TEST(Event, RunsInAscendingPriorityThenRegistrationOrder) {
    Event<int> event;
    std::vector<int> calls;
    EventListener<int> five(&event, [&](int v) { calls.push_back(500 + v); }, 5);
    EventListener<int> minusOne(&event, [&](int v) { calls.push_back(-100 + v); }, -1);
    EventListener<int> zeroA(&event, [&](int v) { calls.push_back(v); }, 0);
    EventListener<int> zeroB(&event, [&](int v) { calls.push_back(10 + v); }, 0);
    event.Invoke(1);
    EXPECT_EQ(calls, (std::vector<int>{-99, 1, 11, 501}));
}

TEST(Event, DestroyedInsideOwnCallbackStopsDispatch) {
    auto event = std::make_unique<Event<void>>();
    int later = 0;
    EventListener<void> destroyer(event.get(), [&] { event.reset(); }, 0);
    EventListener<void> after(event.get(), [&] { later++; }, 1);
    event->Invoke();
    EXPECT_EQ(later, 0);
    EXPECT_EQ(destroyer.eventToListenTo, nullptr);
    EXPECT_EQ(after.eventToListenTo, nullptr);
}
