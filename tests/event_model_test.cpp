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
#include "support/EventRealSystem.h"

namespace {

    using namespace VelmoraTest::EventModel;
    using Velmora::Event;
    using Velmora::EventListener;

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
