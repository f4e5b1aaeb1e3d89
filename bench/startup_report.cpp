/*
 * Reads the stamps, values, samples and timed calls that a start-up run wrote, and prints them as
 * a table of phases per build or as a timeline of one run. For the table, a Run wraps each report
 * with lookups, a PhaseRow derives one phase's interval from that Run, and Cell reduces the
 * intervals of a build's runs to a median and range. A lookup that finds nothing passes an empty
 * value along the chain, so a phase that was not recorded ends as a dash instead of a wrong
 * number. Times are nanoseconds until they are printed.
 */
#include "startup_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace VelmoraBench {
    // Parses one record per line by its first word and skips kinds it does not know. A file that
    // cannot be opened gives a report with only `spawned` set, so callers see absent stamps, not
    // an error.
    ChildReport ReadReport(const std::string& path, std::int64_t spawned) {
        ChildReport report;
        report.spawned = spawned;
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream words(line);
            std::string kind, name;
            words >> kind >> name;
            // A stamp or value whose name comes twice keeps the later number, while samples of one
            // name are appended, also across lines.
            if (kind == "stamp") {
                words >> report.stamps[name];
            } else if (kind == "value") {
                words >> report.values[name];
            } else if (kind == "samples") {
                std::int64_t sample = 0;
                while (words >> sample) {
                    report.samples[name].push_back(sample);
                }
            } else if (kind == "call") {
                CallRecord call;
                call.name = name;
                int thread = 0;
                // "call vkQueueSubmit 2 0 100 250 90" becomes the second vkQueueSubmit, made on
                // the main thread, lasting 250 - 100 = 150 ns with 90 ns of CPU time.
                words >> call.occurrence >> thread >> call.begin >> call.end >> call.cpu;
                call.mainThread = thread == 0;
                report.calls.push_back(call);
            }
        }
        return report;
    }

    double Ms(double ns) {
        return ns / 1e6;
    }

    // Takes the samples by value because it sorts them; the caller's order is kept. `q` runs from
    // 0 (smallest) to 1 (largest), and an empty set gives 0.
    double Quantile(std::vector<std::int64_t> samples, double q) {
        if (samples.empty()) {
            return 0;
        }
        std::sort(samples.begin(), samples.end());
        // Picks an actual sample without interpolating. Four samples at q = 0.5 give index 2, the
        // upper of the middle two; at q = 1 the product is 4, one past the end, so it is capped to
        // 3.
        const std::size_t at = std::min(
            samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())));
        return static_cast<double>(samples[at]);
    }

    double Mean(const std::vector<std::int64_t>& samples) {
        double sum = 0;
        for (std::int64_t sample : samples) {
            sum += static_cast<double>(sample);
        }
        // The check for an empty set avoids dividing by zero.
        return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
    }

    namespace {
        // Two times in nanoseconds on the clock of the run's stamps, except in summed rows, where
        // `begin` is 0 and `end` holds a duration.
        struct Interval {
            std::int64_t begin = 0;
            std::int64_t end = 0;
        };

        using Moment = std::optional<std::int64_t>;

        // Lookups into one run's stamps and calls; each yields nothing when the run lacks it.
        class Run {
        public:
            // Keeps a reference, so the report must outlive the Run and the CallRecord pointers it
            // hands out.
            explicit Run(const ChildReport& report) : report(report) {}

            std::int64_t Spawned() const { return report.spawned; }
            Moment Stamp(const char* name) const {
                const auto found = report.stamps.find(name);
                return found == report.stamps.end() ? Moment{} : Moment{found->second};
            }
            // Matches the occurrence number stored in the record, which counts from 1 for each
            // name, not the position in the list.
            const CallRecord* Call(const char* name, int occurrence = 1) const {
                for (const CallRecord& call : report.calls) {
                    if (call.name == name && call.occurrence == occurrence) {
                        return &call;
                    }
                }
                return nullptr;
            }
            // The first call of that name that begins at or after `after`.
            const CallRecord* CallAfter(const char* name, Moment after) const {
                // A missing moment is passed on as a missing call, so lookups can be nested
                // without checks: the submit after an acquire that was not recorded is simply
                // absent.
                if (!after) {
                    return nullptr;
                }
                for (const CallRecord& call : report.calls) {
                    if (call.name == name && call.begin >= *after) {
                        return &call;
                    }
                }
                return nullptr;
            }
            // The end of the main thread's last timed call that ended before `before`.
            Moment LastEndBefore(Moment before) const {
                // Looks through the whole list for the latest end instead of relying on its order:
                // with ends 10, 40 and 25 and `before` at 30, the result is 25. Calls of other
                // threads are left out, since they can overlap the main thread's steps.
                Moment last;
                for (const CallRecord& call : report.calls) {
                    if (before && call.mainThread && call.end <= *before &&
                        (!last || call.end > *last)) {
                        last = call.end;
                    }
                }
                return last;
            }
            // Total time in calls of that name that began within [from, to).
            std::optional<std::int64_t> Sum(const char* name, Moment from, Moment to) const {
                // A missing bound gives nothing, but two known bounds with no matching call give
                // 0, so the table can tell "not measured" from "took no time".
                if (!from || !to) {
                    return std::nullopt;
                }
                std::int64_t total = 0;
                for (const CallRecord& call : report.calls) {
                    // Only the beginning decides: a call that starts inside the range counts with
                    // its full length, even if it ends after `to`.
                    if (call.name == name && call.begin >= *from && call.begin < *to) {
                        total += call.end - call.begin;
                    }
                }
                return total;
            }
            // The first buffer commit reaches the compositor with the flush inside the first
            // presentation (the driver attaches, commits and flushes there).
            Moment FirstCommit() const {
                // This stamp goes before any recorded call, so a run that has it needs no recorded
                // presentation.
                if (const Moment stamp = Stamp("commit")) {
                    return stamp; // a program timed from outside
                }
                const CallRecord* present = Call("vkQueuePresentKHR");
                if (!present) {
                    return std::nullopt;
                }
                // The flush must lie entirely within the presentation; flushes from start-up or
                // from later frames do not count. If none was recorded there, the end of the
                // presentation stands in as the latest time the call can account for.
                for (const CallRecord& call : report.calls) {
                    if (call.name == "wl_display_flush" && call.begin >= present->begin &&
                        call.end <= present->end) {
                        return call.end;
                    }
                }
                return present->end;
            }

        private:
            const ChildReport& report;
        };

        // Begin and End turn a null pointer into an empty moment, which lets the rows below
        // combine lookups directly.
        Moment Begin(const CallRecord* call) {
            return call ? Moment{call->begin} : Moment{};
        }
        Moment End(const CallRecord* call) {
            return call ? Moment{call->end} : Moment{};
        }

        // Needs both ends, but does not check their order; a `to` before `from` would give a
        // negative duration.
        std::optional<Interval> Between(Moment from, Moment to) {
            if (!from || !to) {
                return std::nullopt;
            }
            return Interval{*from, *to};
        }

        std::optional<Interval> Whole(const CallRecord* call) {
            return Between(Begin(call), End(call));
        }

        // One line of the table. Leading spaces in the label show which phase a row is part of;
        // nothing else records the nesting, so a row must stay below its parent.
        struct PhaseRow {
            std::string label;
            // The phase's interval in a run, or (with `summed`) a duration in `end`.
            std::function<std::optional<Interval>(const Run&)> interval;
            // Set for rows whose time is added up from several calls. They have no single start,
            // so Cell prints none.
            bool summed = false;
        };

        // Puts a total into the form of an interval, so that summed rows go through the same code
        // as the others: 700 becomes 0 to 700.
        std::optional<Interval> Summed(std::optional<std::int64_t> total) {
            return total ? std::optional<Interval>(Interval{0, *total}) : std::nullopt;
        }

        // The scene's steps as the sample performs them, on the thread that performs them.
        Moment StartInitEnd(const Run& run) {
            // Searches from the window stamp, so command buffers begun earlier are not mistaken
            // for the scene's.
            return End(run.CallAfter("vkBeginCommandBuffer", run.Stamp("window")));
        }
        Moment ShaderEnd(const Run& run, int shader) {
            // Shader modules are told apart only by creation order; the rows below take 1 as
            // raygen, 2 as miss and 3 as closesthit. Creating them in another order would swap the
            // figures without any error.
            return End(run.Call("vkCreateShaderModule", shader));
        }
        Moment BindingTableEnd(const Run& run) {
            // The table's end is taken from the first barrier recorded after the handles were
            // fetched, so a barrier added between the two would shorten this phase.
            return End(run.CallAfter("vkCmdPipelineBarrier",
                                     End(run.Call("vkGetRayTracingShaderGroupHandlesKHR"))));
        }
        Moment StructureEnd(const Run& run, int structure) {
            // Structures are numbered by their address queries: 1 is the bottom-level one, 2 to 4
            // are the top-level ones. An additional query earlier on would shift all of them.
            return End(run.Call("vkGetAccelerationStructureDeviceAddressKHR", structure));
        }
        Moment FinishInitBegin(const Run& run) {
            const CallRecord* last = nullptr;
            // Walks the occurrences 1, 2, 3 and so on until one is absent, and keeps the last that
            // ended by the scene stamp; later ones belong to frames. Without that stamp nothing is
            // kept and the phase is empty.
            for (int i = 1; const CallRecord* call = run.Call("vkEndCommandBuffer", i); i++) {
                if (run.Stamp("scene") && call->end <= *run.Stamp("scene")) {
                    last = call;
                }
            }
            return Begin(last);
        }
        // Frame `frame`'s top-level build follows the structure before it (the bottom-level one
        // for frame 0); each ends with its structure's address query.
        PhaseRow TopLevelBuild(int frame) {
            // Frame 0 spans the queries of structures 1 and 2, frame 2 those of structures 3 and
            // 4. The lambda copies `frame`, as it runs after this function has returned.
            return {"  top-level build " + std::to_string(frame) + " recording",
                    [frame](const Run& run) {
                        return Between(StructureEnd(run, frame + 1), StructureEnd(run, frame + 2));
                    }};
        }
        const CallRecord* FirstAcquire(const Run& run) {
            return run.Call("vkAcquireNextImageKHR");
        }

        // Builds the table in printing order. The rows hold no measurements, only the rules for
        // finding them, so one set serves all the runs and builds.
        std::vector<PhaseRow> PhaseRows() {
            // A `from` with no characters means process start, which is held in the report's
            // `spawned` and not among the stamps. The lambdas here keep the bare pointers, so
            // names must be string literals or otherwise outlive the rows.
            auto stamps = [](const char* from, const char* to) {
                return [from, to](const Run& run) {
                    return Between(*from ? run.Stamp(from) : Moment{run.Spawned()}, run.Stamp(to));
                };
            };
            auto call = [](const char* name, int occurrence) {
                return [name, occurrence](const Run& run) {
                    return Whole(run.Call(name, occurrence));
                };
            };
            // Goes with the `summed` flag in the row; without the flag Cell would print a start
            // computed from the placeholder 0.
            auto sum = [](const char* name, const char* from, const char* to) {
                return [name, from, to](const Run& run) {
                    return Summed(run.Sum(name, run.Stamp(from), run.Stamp(to)));
                };
            };
            return {
                {"process start to main", stamps("", "main")},
                {"Device::Initialize", stamps("main", "device")},
                {"  connection, registry, layer probe",
                 [](const Run& run) {
                     return Between(run.Stamp("main"), Begin(run.Call("vkCreateInstance")));
                 }},
                {"  vkCreateInstance", call("vkCreateInstance", 1)},
                {"  physical device and properties",
                 [](const Run& run) {
                     return Between(End(run.Call("vkCreateInstance")),
                                    Begin(run.Call("vkCreateDevice")));
                 }},
                {"  vkCreateDevice", call("vkCreateDevice", 1)},
                {"  queue, command pool, entry points",
                 [](const Run& run) {
                     return Between(End(run.Call("vkCreateDevice")), run.Stamp("device"));
                 }},
                {"window construction", stamps("device", "window")},
                {"  configure wait (wl_display_dispatch)",
                 sum("wl_display_dispatch", "device", "window"), true},
                {"  surface formats (WSI round trip)",
                 sum("vkGetPhysicalDeviceSurfaceFormatsKHR", "device", "window"), true},
                {"  vkCreateSwapchainKHR", sum("vkCreateSwapchainKHR", "device", "window"), true},
                {"scene set-up with FinishInit", stamps("window", "scene")},
                {"  StartInit",
                 [](const Run& run) { return Between(run.Stamp("window"), StartInitEnd(run)); }},
                {"  heaps",
                 [](const Run& run) {
                     // Ends at the last timed call before the first shader module, not at the
                     // module call itself. The untimed stretch in between goes to the raygen row:
                     // if StartInit ends at 50, that last call at 70, and the module call runs
                     // from 75 to 76, heaps take 20 and raygen 6.
                     return Between(StartInitEnd(run),
                                    run.LastEndBefore(Begin(run.Call("vkCreateShaderModule", 1))));
                 }},
                {"  raygen.spv",
                 [](const Run& run) {
                     // Starts where the heaps row ends, so the two adjoin without a gap.
                     return Between(run.LastEndBefore(Begin(run.Call("vkCreateShaderModule", 1))),
                                    ShaderEnd(run, 1));
                 }},
                {"  miss.spv",
                 [](const Run& run) { return Between(ShaderEnd(run, 1), ShaderEnd(run, 2)); }},
                {"  closesthit.spv",
                 [](const Run& run) { return Between(ShaderEnd(run, 2), ShaderEnd(run, 3)); }},
                {"  pipeline creation (vkCreateRayTracingPipelinesKHR)",
                 call("vkCreateRayTracingPipelinesKHR", 1)},
                {"  handle fetch", call("vkGetRayTracingShaderGroupHandlesKHR", 1)},
                {"  binding table",
                 [](const Run& run) {
                     return Between(End(run.Call("vkGetRayTracingShaderGroupHandlesKHR")),
                                    BindingTableEnd(run));
                 }},
                {"  mesh upload and bottom-level build recording",
                 [](const Run& run) {
                     return Between(BindingTableEnd(run), StructureEnd(run, 1));
                 }},
                {"    vkGetAccelerationStructureBuildSizesKHR",
                 call("vkGetAccelerationStructureBuildSizesKHR", 1)},
                {"    vkCmdBuildAccelerationStructuresKHR",
                 call("vkCmdBuildAccelerationStructuresKHR", 1)},
                TopLevelBuild(0),
                {"    vkCmdBuildAccelerationStructuresKHR",
                 call("vkCmdBuildAccelerationStructuresKHR", 2)},
                TopLevelBuild(1),
                {"    vkCmdBuildAccelerationStructuresKHR",
                 call("vkCmdBuildAccelerationStructuresKHR", 3)},
                TopLevelBuild(2),
                {"    vkCmdBuildAccelerationStructuresKHR",
                 call("vkCmdBuildAccelerationStructuresKHR", 4)},
                {"  submit and wait (FinishInit)",
                 [](const Run& run) { return Between(FinishInitBegin(run), run.Stamp("scene")); }},
                {"    vkQueueSubmit", sum("vkQueueSubmit", "window", "scene"), true},
                {"    vkQueueWaitIdle", sum("vkQueueWaitIdle", "window", "scene"), true},
                {"descriptor writes", stamps("scene", "descriptors")},
                {"first Render", stamps("descriptors", "frame")},
                {"  first acquire (vkAcquireNextImageKHR)",
                 [](const Run& run) { return Whole(FirstAcquire(run)); }},
                {"  recording the frame",
                 [](const Run& run) {
                     // Searching after the acquire passes over the submit made during scene
                     // set-up. The next row begins at this same submit, so recording and
                     // presenting adjoin.
                     return Between(End(FirstAcquire(run)),
                                    Begin(run.CallAfter("vkQueueSubmit", End(FirstAcquire(run)))));
                 }},
                {"  trace and present, to the buffer commit",
                 [](const Run& run) {
                     return Between(Begin(run.CallAfter("vkQueueSubmit", End(FirstAcquire(run)))),
                                    run.FirstCommit());
                 }},
                {"  after the commit (present's end, queue idle)",
                 [](const Run& run) { return Between(run.FirstCommit(), run.Stamp("frame")); }},
                {"process start to the first buffer commit",
                 [](const Run& run) { return Between(Moment{run.Spawned()}, run.FirstCommit()); }},
                {"process start to first presented frame", stamps("", "frame")},
            };
        }

        // "median [min-max] @start" of one phase over the runs of one build, in milliseconds;
        // the start is the phase's median distance from process start (overlaps show there).
        std::string Cell(const std::vector<ChildReport>& runs, const PhaseRow& row) {
            // Collects the phase from each run of the build; the median start is worked out apart
            // from the median duration, so the two may come from different runs.
            std::vector<std::int64_t> durations;
            std::vector<std::int64_t> starts;
            for (const ChildReport& report : runs) {
                const Run run(report);
                if (const std::optional<Interval> interval = row.interval(run)) {
                    durations.push_back(interval->end - interval->begin);
                    // A summed interval begins at 0, which is not a point in time, so it yields no
                    // start.
                    if (!row.summed) {
                        starts.push_back(interval->begin - run.Spawned());
                    }
                }
            }
            // One run without the phase is enough for a dash, as a median over fewer runs would
            // not be comparable with the other cells.
            if (durations.size() != runs.size()) {
                return "-";
            }
            char text[96];
            // Quantiles 0 and 1 are the smallest and largest duration, which gives the range in
            // brackets.
            std::snprintf(text, sizeof text, "%8.2f [%7.2f-%7.2f]", Ms(Quantile(durations, 0.5)),
                          Ms(Quantile(durations, 0)), Ms(Quantile(durations, 1)));
            std::string cell = text;
            if (!starts.empty()) {
                std::snprintf(text, sizeof text, " @%6.1f", Ms(Quantile(starts, 0.5)));
                cell += text;
            } else {
                // Eight spaces, as wide as the start text, so both kinds of cell are 34 characters
                // at these widths and fit the column of 35.
                cell += "        ";
            }
            return cell;
        }

        // Formats a plain quantity instead of a phase. Unlike Cell, it leaves out runs that lack
        // the value and shows a dash only if no run has it.
        std::string MemoryCell(const std::vector<ChildReport>& runs, const char* value,
                               double scale) {
            std::vector<std::int64_t> values;
            for (const ChildReport& run : runs) {
                // A null name selects the count of added cache files, which is a field of the
                // report and not one of its named values.
                if (!value) {
                    values.push_back(run.cacheFilesAdded);
                } else if (const auto found = run.values.find(value); found != run.values.end()) {
                    values.push_back(found->second);
                }
            }
            if (values.empty()) {
                return "-";
            }
            char text[96];
            // `scale` divides the stored number for display: 204800 with a scale of 1024 prints as
            // 200.0.
            std::snprintf(text, sizeof text, "%8.1f [%7.1f-%7.1f]        ",
                          Quantile(values, 0.5) / scale, Quantile(values, 0) / scale,
                          Quantile(values, 1) / scale);
            return text;
        }
    } // namespace

    // Needs at least one group, because the heading takes its number of runs from the first; the
    // groups should therefore have equally many.
    void PrintStartup(const std::vector<RunGroup>& groups) {
        std::printf("\nStart-up, %zu runs of each build, one process each (ms: median [min-max] "
                    "@median start after process start)\n",
                    groups.front().runs.size());
        std::printf("  %-50s", "phase");
        for (const RunGroup& group : groups) {
            std::printf(" %-35s", group.label.c_str());
        }
        std::printf("\n");
        // One row per phase and one column per build, so the builds can be compared side by side.
        for (const PhaseRow& row : PhaseRows()) {
            std::printf("  %-50s", row.label.c_str());
            for (const RunGroup& group : groups) {
                std::printf(" %-35s", Cell(group.runs, row).c_str());
            }
            std::printf("\n");
        }
        std::printf("  %-50s", "peak memory after the first frame (MiB)");
        for (const RunGroup& group : groups) {
            std::printf(" %-35s", MemoryCell(group.runs, "maxrss", 1024).c_str());
        }
        std::printf("\n  %-50s", "files the run added to the shader cache");
        for (const RunGroup& group : groups) {
            std::printf(" %-35s", MemoryCell(group.runs, nullptr, 1).c_str());
        }
        std::printf("\n");
    }

    // Prints the calls in the order the report holds them, without sorting by time. Subtracting
    // `spawned` needs it to be on the same clock as the calls: a begin of 5000000 with a spawn at
    // 2000000 shows as 3.00.
    void PrintTimeline(const std::string& label, const ChildReport& report) {
        std::printf("\nTimed calls of one run of %s (ms after process start, duration, CPU time "
                    "of the process meanwhile, thread)\n",
                    label.c_str());
        for (const CallRecord& call : report.calls) {
            std::printf("  %9.2f %9.3f %9.3f %s %s #%d\n",
                        Ms(static_cast<double>(call.begin - report.spawned)),
                        Ms(static_cast<double>(call.end - call.begin)),
                        Ms(static_cast<double>(call.cpu)), call.mainThread ? "main  " : "worker",
                        call.name.c_str(), call.occurrence);
        }
        for (const auto& [name, stamp] : report.stamps) {
            std::printf("  stamp %-12s %9.2f\n", name.c_str(),
                        Ms(static_cast<double>(stamp - report.spawned)));
        }
    }
} // namespace VelmoraBench
