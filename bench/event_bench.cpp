// Cost of dispatching one Event<void> to n listeners spread over g priority groups, beside
// the floor (a loop over std::function objects) and Boost.Signals2 with the same groups.
// Every callback is the same lambda, so the difference is dispatch overhead alone.
#include <benchmark/benchmark.h>
#include <boost/signals2.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
import Velmora.Event;

namespace {

    // Shared by the callbacks of all three benchmarks and never reset. Being global, it leaves the
    // lambda nothing to capture.
    std::uint64_t counter = 0;

    std::function<void()> Callback() {
        return [] { counter++; };
    }

    // Each pair reaches a benchmark as range(0) and range(1). PlainLoop ignores the second, so its
    // {16, 1} and {16, 16} rows do the same work and merely line up with the others.
    void Shapes(benchmark::internal::Benchmark* b) {
        b->ArgNames({"listeners", "groups"});
        b->Args({1, 1})->Args({16, 1})->Args({16, 16})->Args({256, 1})->Args({256, 16});
    }

    void PlainLoop(benchmark::State& state) {
        std::vector<std::function<void()>> callbacks(static_cast<std::size_t>(state.range(0)),
                                                     Callback());
        for (auto _ : state) {
            for (auto& callback : callbacks) {
                callback();
            }
            // Makes the compiler treat the counter's memory as read here, so increments can't be
            // merged across iterations.
            benchmark::ClobberMemory();
        }
        // Items are single callback calls: 1000 iterations over 256 listeners count as 256000, so
        // rates compare across listener counts.
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    BENCHMARK(PlainLoop)->Apply(Shapes);

    void VelmoraInvoke(benchmark::State& state) {
        Velmora::Event<void> event;
        // Declared after event, so the listeners are destroyed before the event they point to.
        std::vector<std::unique_ptr<Velmora::EventListener<void>>> listeners;
        for (int i = 0; i < state.range(0); i++) {
            // The remainder deals priorities out in turn: 256 listeners over 16 groups gives 16 in
            // each, interleaved at registration.
            listeners.push_back(std::make_unique<Velmora::EventListener<void>>(
                &event, Callback(), i % static_cast<int>(state.range(1))));
        }
        // One dispatch ahead of the loop keeps any first-call work out of the timing.
        event.Invoke();
        for (auto _ : state) {
            event.Invoke();
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    BENCHMARK(VelmoraInvoke)->Apply(Shapes);

    void Signals2(benchmark::State& state) {
        boost::signals2::signal<void()> signal;
        for (int i = 0; i < state.range(0); i++) {
            signal.connect(i % static_cast<int>(state.range(1)), Callback());
        }
        for (auto _ : state) {
            signal();
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
    }
    BENCHMARK(Signals2)->Apply(Shapes);

} // namespace

BENCHMARK_MAIN();
