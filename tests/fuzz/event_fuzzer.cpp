// Fuzzes Velmora.Event: the input bytes are an operation stream (attach, detach, SetEvent,
// Clear, nested Invoke, throwing callbacks, destruction of listeners and events from inside
// callbacks) that is run against the real classes and against the reference model side by
// side. Any difference in the call trace or in the registry state after a step aborts.
#include "support/EventModel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "support/EventRealSystem.h"

namespace {
    using namespace VelmoraTest::EventModel;
    using Velmora::Event;
    using Velmora::EventListener;

    // A long input is a long run, not a deeper one: the steps are capped so that every input
    // stays quick.
    constexpr int kMaxSteps = 512;
    constexpr int kInitialListeners = 6;

    // What the run exercised, printed at exit so that a log shows re-entrant dispatch was
    // reached and not just registration.
    struct Coverage {
        std::size_t calls = 0;
        std::size_t nestedCalls = 0;
        std::size_t caught = 0;
        std::array<std::size_t, kOpKinds> inCallbacks{};
    } coverage;

    void PrintCoverage() {
        std::fprintf(stderr,
                     "event fuzzer: %zu callbacks, %zu at depth > 1, %zu exceptions caught;"
                     " operations applied inside callbacks by kind:",
                     coverage.calls, coverage.nestedCalls, coverage.caught);
        for (std::size_t count : coverage.inCallbacks) {
            std::fprintf(stderr, " %zu", count);
        }
        std::fprintf(stderr, "\n");
    }

    void Count(const Trace& trace) {
        for (const Record& r : trace) {
            coverage.calls += r.kind == Record::Kind::Call;
            coverage.nestedCalls += r.kind == Record::Kind::Call && r.depth > 1;
            coverage.caught += r.kind == Record::Kind::CaughtThrown ||
                               r.kind == Record::Kind::CaughtBadFunctionCall;
        }
    }

    [[noreturn]] void Diverged(int step, const std::string& what) {
        std::fprintf(stderr, "event fuzzer: real classes and model differ at step %d\n%s\n", step,
                     what.c_str());
        std::abort();
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Model model;
    RealSystem real;
    OpStream modelOps(data, size);
    OpStream realOps(data, size);
    Driver<Model> reference(model, modelOps);
    Driver<RealSystem> system(real, realOps);
    // Every event exists at the start and most listeners are attached, spread over the events
    // and priorities, so that even a short input reaches callbacks and re-entrant dispatch.
    for (int e = 0; e < kEvents; e++) {
        model.CreateEvent(e);
        real.CreateEvent(e);
    }
    for (int l = 0; l < kInitialListeners; l++) {
        model.CreateListener(l, l % kEvents, l % 5 - 2, false);
        real.CreateListener(l, l % kEvents, l % 5 - 2, false);
    }
    for (int step = 0; step < kMaxSteps && !realOps.Exhausted(); step++) {
        reference.Step();
        system.Step();
        if (system.trace != reference.trace) {
            Diverged(step,
                     "real: " + Describe(system.trace) + "\nmodel:" + Describe(reference.trace));
        }
        const Snapshot realState = real.Snap();
        const Snapshot modelState = model.Snap();
        if (!(realState == modelState)) {
            std::ostringstream out;
            out << "real:" << realState << "\nmodel:" << modelState;
            Diverged(step, out.str());
        }
        if (modelOps.Exhausted() != realOps.Exhausted()) {
            Diverged(step, "the two runs read different amounts of input");
        }
        Count(system.trace);
        reference.trace.clear();
        system.trace.clear();
    }
    for (std::size_t k = 0; k < kOpKinds; k++) {
        coverage.inCallbacks[k] += system.appliedInCallbacks[k];
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::atexit(PrintCoverage);
    return 0;
}
