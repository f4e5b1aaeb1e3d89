// What a start-up benchmark child reports, and the phase table made from the reports: each
// phase of the sample's start-up as the span between two of the child's stamps or timed calls
// (startup_calls.h), per build the median, minimum and maximum over the runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace VelmoraBench {
    struct CallRecord {
        std::string name;
        int occurrence = 0;
        bool mainThread = true;
        std::int64_t begin = 0;
        std::int64_t end = 0;
        std::int64_t cpu = 0;
    };

    struct ChildReport {
        std::int64_t spawned = 0; // when the parent started the child
        long cacheFilesAdded = 0;
        std::map<std::string, std::int64_t> stamps;
        std::map<std::string, long> values;
        std::map<std::string, std::vector<std::int64_t>> samples;
        std::vector<CallRecord> calls;
    };

    // The runs of one build (or program), under the label its column gets.
    struct RunGroup {
        std::string label;
        std::vector<ChildReport> runs;
    };

    // Reads the lines "stamp NAME T", "value NAME V", "samples NAME S..." and the call lines of
    // StartupCalls::Write.
    ChildReport ReadReport(const std::string& path, std::int64_t spawned);

    double Ms(double ns);
    double Quantile(std::vector<std::int64_t> samples, double q);
    double Mean(const std::vector<std::int64_t>& samples);

    // The phase table, one column per group.
    void PrintStartup(const std::vector<RunGroup>& groups);
    // Every timed call of one run, in the order the calls began.
    void PrintTimeline(const std::string& label, const ChildReport& report);
} // namespace VelmoraBench
