// Start-up and frame costs of HelloVulkan under headless sway on lavapipe, printed as tables.
//
// Start-up happens once per process (the device is process-wide and never destroyed), so each
// run is a fresh child process that does what the sample's main does, stamping the end of every
// phase with the steady clock (CLOCK_MONOTONIC, shared by all processes): the parent takes the
// time just before it starts the child, which gives the time from process start to the first
// presented frame. The child also times the Vulkan and Wayland calls the start-up makes
// (startup_calls.h), which splits the phases into the scene's own steps: each shader file,
// pipeline creation, every acceleration-structure build recording, the submission, the first
// acquisition, the trace and the commit that hands the compositor its first buffer. One more
// child then draws frames and times Render: as it is, with a trace of a single ray (the frame
// without its tracing), and with the trace measured on the device by timestamp queries around
// a second, identical trace recorded into the same frame; then draws continuous frames on
// sway's frame callbacks, the same with the timed second trace, and times Resize.
//
//   StartupBench [--runs N] [--frames N] [--validation] [--cache warm|empty|off]
//                [--compare OTHER] [--program PATH|none] [--timeline]
//
// Without --validation the Vulkan layers are disabled (VK_LOADER_LAYERS_DISABLE), as a program
// runs outside development; with it, the validation layer runs as it does in the tests.
// --cache chooses Mesa's shader cache for the children: "warm" (default) a private cache
// directory filled by one unmeasured run first, "empty" a new empty directory for every run (a
// first start on a new machine), "off" no cache at all (MESA_SHADER_CACHE_DISABLE). The table
// shows how many files each run added to the cache: a warm run that adds some compiled
// something the cache did not hold. --compare OTHER interleaves the runs with those of another
// build of this benchmark (OTHER, the executable), run for run under the same compositor, and
// prints both side by side. The built HelloVulkan itself (or --program PATH; none leaves it
// out) runs once per round too, started from the shaders' directory as a user starts it and
// timed from outside: from its start to the first commit that carries a buffer, as its
// WAYLAND_DEBUG=client log shows it; then it is killed. --timeline prints every timed call of one
// run of each.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "startup_calls.h"
#include "startup_process.h"
#include "startup_report.h"
#include "support/HeadlessSway.h"
#include "TriangleScene.h"

using namespace Velmora;

namespace {
    using namespace VelmoraBench;

    std::int64_t Now() {
        return StartupCalls::Now();
    }

    long MaxRssKiB() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    }

    // ---- The child: one start-up, optionally followed by timed frames ----

    // Lines "name value..." that the parent reads back.
    class Report {
    public:
        explicit Report(const std::string& path) : file(path) {}
        void Stamp(const char* phase) { file << "stamp " << phase << " " << Now() << "\n"; }
        void Value(const char* name, long value) {
            file << "value " << name << " " << value << "\n";
        }
        void Samples(const char* name, const std::vector<std::int64_t>& samples) {
            file << "samples " << name;
            for (std::int64_t sample : samples) {
                file << " " << sample;
            }
            file << "\n";
        }
        std::ostream& Stream() { return file; }

    private:
        std::ofstream file;
    };

    // Measures one trace per frame on the device: into the frame's command buffer, while it
    // records (onUpdate), goes a trace identical to the frame's own between two timestamps,
    // followed by a barrier so that the frame's trace writes the image after it.
    class TraceTimer {
    public:
        TraceTimer(Window& window, TriangleScene& scene) : window(window), scene(scene) {
            VkPhysicalDeviceProperties properties{};
            vkGetPhysicalDeviceProperties(Device::physDevice, &properties);
            period = properties.limits.timestampPeriod;
            std::uint32_t count = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &count, nullptr);
            std::vector<VkQueueFamilyProperties> families(count);
            vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &count, families.data());
            if (families.at(Device::queueFamilyIndex).timestampValidBits == 0) {
                throw std::runtime_error("the queue has no timestamps");
            }
            VkQueryPoolCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            info.queryType = VK_QUERY_TYPE_TIMESTAMP;
            info.queryCount = 2;
            Device::CheckVkResult(vkCreateQueryPool(Device::device, &info, nullptr, &pool));
            listener.SetEvent(&window.onUpdate, [this](FrameTime) { Record(); }, 0);
        }
        ~TraceTimer() {
            listener.Clear();
            vkDestroyQueryPool(Device::device, pool, nullptr);
        }
        TraceTimer(const TraceTimer&) = delete;
        TraceTimer& operator=(const TraceTimer&) = delete;

        // Nanoseconds of the last frame's measured trace; the frame has ended.
        std::int64_t Read() const {
            std::uint64_t stamps[2] = {};
            Device::CheckVkResult(vkGetQueryPoolResults(
                Device::device, pool, 0, 2, sizeof stamps, stamps, sizeof stamps[0],
                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
            return static_cast<std::int64_t>(static_cast<double>(stamps[1] - stamps[0]) * period);
        }

    private:
        Window& window;
        TriangleScene& scene;
        VkQueryPool pool = VK_NULL_HANDLE;
        double period = 1;
        EventListener<FrameTime> listener;

        void Record() {
            VkCommandBuffer cmd = window.drawCmdBuffers[window.currentFrame];
            vkCmdResetQueryPool(cmd, pool, 0, 2);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, scene.pipeline.pipeline);
            VkBindHeapInfoEXT resources =
                DescriptorHeapVulkan::ResourceHeapBindInfo(window.currentFrame);
            VkBindHeapInfoEXT samplers =
                DescriptorHeapVulkan::SamplerHeapBindInfo(window.currentFrame);
            Device::vkCmdBindResourceHeapEXT(cmd, &resources);
            Device::vkCmdBindSamplerHeapEXT(cmd, &samplers);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 0);
            Device::vkCmdTraceRaysKHR(cmd, &scene.pipeline.raygenRegion, &scene.pipeline.missRegion,
                                      &scene.pipeline.hitRegion, &scene.pipeline.callableRegion,
                                      window.width, window.height, 1);
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 1);
            VkMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                                 VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, 0, 1, &barrier, 0,
                                 nullptr, 0, nullptr);
        }
    };

    template <typename Frame> std::vector<std::int64_t> Time(int frames, Frame&& frame) {
        std::vector<std::int64_t> samples;
        samples.reserve(static_cast<std::size_t>(frames));
        for (int i = 0; i < frames; i++) {
            const std::int64_t start = Now();
            frame();
            samples.push_back(Now() - start);
        }
        return samples;
    }

    // Frames chained to the compositor's frame callbacks (StartUpdate), drawn the way
    // StartSync draws them, after the dispatch that delivered their callback: each sample is
    // one such frame (Update with its Render), next to the interval between frame starts;
    // with a timer, each frame also traces a second time between timestamps.
    void MeasureContinuousFrames(Window& window, int frames, Report& report,
                                 const std::string& name, const TraceTimer* timer) {
        std::vector<std::int64_t> work, intervals, traces;
        work.reserve(static_cast<std::size_t>(frames));
        intervals.reserve(static_cast<std::size_t>(frames));
        traces.reserve(static_cast<std::size_t>(frames));
        EventListener<FrameTime> counter(
            &window.onUpdate,
            [&](FrameTime time) {
                intervals.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(time.delta).count());
            },
            1);
        window.StartUpdate();
        window.Render();
        intervals.clear();
        while (intervals.size() < static_cast<std::size_t>(frames)) {
            Window::deferFrames = true;
            const int dispatched = wl_display_dispatch(Device::display);
            Window::deferFrames = false;
            if (dispatched < 0) {
                throw std::runtime_error("the connection to sway failed");
            }
            const std::size_t before = intervals.size();
            const std::int64_t start = Now();
            Window::DrawDueFrames();
            if (intervals.size() != before) {
                work.push_back(Now() - start);
                if (timer) {
                    traces.push_back(timer->Read());
                }
            }
        }
        window.StopUpdate();
        report.Samples((name + "-work").c_str(), work);
        report.Samples((name + "-interval").c_str(), intervals);
        if (timer) {
            report.Samples((name + "-trace").c_str(), traces);
        }
    }

    // Resizes between two sizes: the cost of Resize, and of the first frame after it.
    void MeasureResizes(Window& window, int resizes, Report& report) {
        std::vector<std::int64_t> resizeTimes, firstFrames;
        for (int i = 0; i < resizes; i++) {
            const std::uint32_t width = i % 2 == 0 ? 1276 : 1280;
            resizeTimes.push_back(Time(1, [&] { window.Resize(width, 720); }).front());
            firstFrames.push_back(Time(1, [&] { window.Render(); }).front());
        }
        report.Samples("resize", resizeTimes);
        report.Samples("after-resize", firstFrames);
    }

    void MeasureFrames(Window& window, TriangleScene& scene, int frames, Report& report) {
        Time(10, [&] { window.Render(); }); // warm
        report.Samples("render", Time(frames, [&] { window.Render(); }));
        report.Samples("update", Time(frames, [&] { window.Update(); }));
        // One ray instead of a frame's worth: what a frame costs without its tracing.
        const std::uint32_t width = window.width;
        const std::uint32_t height = window.height;
        window.width = 1;
        window.height = 1;
        report.Samples("untraced", Time(frames, [&] { window.Render(); }));
        window.width = width;
        window.height = height;

        MeasureContinuousFrames(window, frames, report, "chained", nullptr);
        MeasureResizes(window, 20, report);

        TraceTimer timer(window, scene);
        std::vector<std::int64_t> traces;
        traces.reserve(static_cast<std::size_t>(frames));
        report.Samples("doubled", Time(frames, [&] {
                           window.Render();
                           traces.push_back(timer.Read());
                       }));
        report.Samples("trace", traces);
        MeasureContinuousFrames(window, frames, report, "chained-doubled", &timer);
    }

    bool ValidationLayerListed() {
        std::uint32_t count = 0;
        vkEnumerateInstanceLayerProperties(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        return std::any_of(layers.begin(), layers.end(), [](const VkLayerProperties& layer) {
            return std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        });
    }

    int RunChild(const std::string& reportPath, int frames) {
        Report report(reportPath);
        report.Stamp("main");
        StartupCalls::Start();
        std::filesystem::current_path(VELMORA_SHADER_DIR);
        Device::Initialize();
        report.Stamp("device");
        {
            Window window(1280, 720, "HelloVulkan");
            report.Stamp("window");
            // WindowScene's steps, spelled out so that each one is stamped.
            VkCommandBuffer cmd = window.StartInit();
            TriangleScene scene(window, cmd);
            window.FinishInit();
            report.Stamp("scene");
            scene.WriteDescriptors();
            report.Stamp("descriptors");
            window.pipeline = &scene.pipeline;
            window.descriptorHeap = &scene.descriptorHeap;
            window.Render();
            report.Stamp("frame");
            StartupCalls::Write(report.Stream());
            report.Value("maxrss", MaxRssKiB());
            report.Value("layer", ValidationLayerListed() ? 1 : 0);
            if (frames > 0) {
                MeasureFrames(window, scene, frames, report);
                report.Value("maxrss-frames", MaxRssKiB());
            }
        }
        return 0;
    }

    // ---- The parent: sway, the children, the tables ----

    // Passes on the validation layer's warnings and errors from a child's output (with the
    // layer on): a benchmark of a faulty frame would measure the wrong thing.
    void NoteValidationMessages(const std::string& log) {
        std::ifstream file(log);
        std::string line;
        while (std::getline(file, line)) {
            const bool serious = line.find("(warning): ") != std::string::npos ||
                                 line.find("(error): ") != std::string::npos;
            if (line.rfind("Vulkan ", 0) == 0 && serious &&
                line.find("validation is adjusting settings") == std::string::npos) {
                std::printf("validation: %s\n", line.c_str());
            }
        }
    }

    long CountFiles(const std::filesystem::path& directory) {
        std::error_code error;
        if (!std::filesystem::is_directory(directory, error)) {
            return 0;
        }
        long count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
            count += entry.is_regular_file(error) ? 1 : 0;
        }
        return count;
    }

    // What the children are: this benchmark's child (or another build's), or a plain program
    // such as HelloVulkan itself, which is timed from outside (WaitForFirstCommit).
    struct ChildKind {
        std::string executable = "/proc/self/exe";
        std::string label;
        bool program = false;
    };

    enum class Cache { Warm, Empty, Off };

    // Runs a child; returns its report, or raises with the child's log.
    ChildReport RunChildProcess(const std::filesystem::path& directory, int index, int frames,
                                const ChildKind& kind, Cache cache) {
        const std::string report = (directory / ("report-" + std::to_string(index))).string();
        const std::string log = (directory / ("log-" + std::to_string(index))).string();
        const std::filesystem::path cacheDir =
            directory / (cache == Cache::Warm ? std::string("mesa-cache")
                                              : "mesa-cache-" + std::to_string(index));
        if (cache == Cache::Empty) {
            std::filesystem::remove_all(cacheDir);
        }
        const long filesBefore = CountFiles(cacheDir);
        const std::string frameCount = std::to_string(frames);
        const std::string cacheVariable = "MESA_SHADER_CACHE_DIR=" + cacheDir.string();
        std::vector<char*> argv = {const_cast<char*>("StartupBench"), const_cast<char*>("--child"),
                                   const_cast<char*>(report.c_str()),
                                   const_cast<char*>(frameCount.c_str()), nullptr};
        if (kind.program) {
            argv = {const_cast<char*>("HelloVulkan"), nullptr};
        }
        const std::int64_t spawned = Now();
        const std::int64_t spawnedRealtime = RealtimeNow();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (cache == Cache::Off) {
                setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
            } else {
                putenv(const_cast<char*>(cacheVariable.c_str()));
            }
            if (kind.program) {
                // It reads its shaders from the working directory, as a user starts it.
                setenv("WAYLAND_DEBUG", "client", 1);
                if (chdir(VELMORA_SHADER_DIR) != 0) {
                    _exit(126);
                }
            }
            execv(kind.executable.c_str(), argv.data());
            _exit(127);
        }
        ChildReport result;
        if (kind.program) {
            result.spawned = spawned;
            result.stamps["commit"] = spawned + WaitForFirstCommit(pid, log, spawnedRealtime);
        } else {
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("a child failed (status " + std::to_string(status) +
                                         "):\n" + LogTail(log));
            }
            result = ReadReport(report, spawned);
        }
        NoteValidationMessages(log);
        result.cacheFilesAdded = CountFiles(cacheDir) - filesBefore;
        if (cache == Cache::Empty) {
            std::filesystem::remove_all(cacheDir);
        }
        return result;
    }

    // Chained frames: what Render costs beyond the trace, against the interval between frames,
    // and what one Resize costs in frames.
    void PrintContinuousFrames(const ChildReport& run) {
        const auto& s = run.samples;
        std::printf("  Continuous frames on frame callbacks, %zu of each (ms)\n",
                    s.at("chained-work").size());
        const std::pair<const char*, const char*> rows[] = {
            {"interval between frame starts", "chained-interval"},
            {"a frame (Update with Render)", "chained-work"},
            {"a frame with a second, timed trace", "chained-doubled-work"},
            {"one trace on the device (timestamps)", "chained-doubled-trace"},
            {"Resize (1276 <-> 1280 x 720)", "resize"},
            {"first Render after a Resize", "after-resize"},
        };
        for (const auto& [label, key] : rows) {
            const std::vector<std::int64_t>& samples = s.at(key);
            std::printf("    %-46s %9.2f %9.2f %9.2f\n", label, Ms(Quantile(samples, 0.5)),
                        Ms(Quantile(samples, 0.99)), Ms(Mean(samples)));
        }
        const double interval = Quantile(s.at("chained-interval"), 0.5);
        const double trace = Quantile(s.at("chained-doubled-trace"), 0.5);
        // The doubled frame holds two traces: what remains besides them is the frame's own.
        const double outside =
            std::max(0.0, Quantile(s.at("chained-doubled-work"), 0.5) - 2 * trace);
        std::printf(
            "    Render outside the trace: %.2f ms, %.1f %% of the interval between frames\n",
            Ms(outside), 100 * outside / interval);
        std::printf("    one Resize: %.2f frames' time\n",
                    Quantile(s.at("resize"), 0.5) / interval);
    }

    void PrintFrames(const ChildReport& run, const char* pacing) {
        const auto& s = run.samples;
        std::printf("\nFrames %s, %zu of each (ms)\n", pacing, s.at("render").size());
        std::printf("  %-48s %9s %9s %9s\n", "", "median", "p99", "mean");
        const std::pair<const char*, const char*> rows[] = {
            {"Render", "render"},
            {"Update", "update"},
            {"Render tracing one ray (the frame without tracing)", "untraced"},
            {"Render with a second, timed trace", "doubled"},
            {"one 1280 x 720 trace on the device (timestamps)", "trace"},
        };
        for (const auto& [label, key] : rows) {
            const std::vector<std::int64_t>& samples = s.at(key);
            std::printf("  %-48s %9.2f %9.2f %9.2f\n", label, Ms(Quantile(samples, 0.5)),
                        Ms(Quantile(samples, 0.99)), Ms(Mean(samples)));
        }
        const double render = Quantile(s.at("render"), 0.5);
        std::printf("  share of a frame spent tracing: %.0f %% (device timestamps), "
                    "%.0f %% (Render minus the one-ray frame)\n",
                    100 * Quantile(s.at("trace"), 0.5) / render,
                    std::max(0.0, 100 * (render - Quantile(s.at("untraced"), 0.5)) / render));
        std::printf("  peak memory after the frames: %.1f MiB\n",
                    static_cast<double>(run.values.at("maxrss-frames")) / 1024);
        PrintContinuousFrames(run);
    }

    struct Options {
        int runs = 10;
        int frames = 300;
        bool validation = false;
        Cache cache = Cache::Warm;
        std::string compare;
#ifdef VELMORA_HELLOVULKAN
        std::string program = VELMORA_HELLOVULKAN;
#else
        std::string program;
#endif
        bool timeline = false;
    };

    const char* CacheName(Cache cache) {
        return cache == Cache::Warm ? "warm" : cache == Cache::Empty ? "empty" : "off";
    }

    int RunParent(const Options& options) {
        if (!options.validation) {
            setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
        }
#ifdef VELMORA_LAVAPIPE_ICD
        setenv("VK_DRIVER_FILES", VELMORA_LAVAPIPE_ICD, 0);
#endif
        VelmoraTest::HeadlessCompositor sway(VelmoraTest::HeadlessCompositor::Kind::Sway);
        const std::filesystem::path directory = sway.RuntimeDir();
        std::vector<std::pair<ChildKind, std::vector<ChildReport>>> groups;
        if (!options.compare.empty()) {
            groups.push_back({{std::filesystem::absolute(options.compare).string(), "before"}, {}});
        }
        groups.push_back(
            {{"/proc/self/exe", options.compare.empty() ? "this build" : "after"}, {}});
        const std::size_t self = groups.size() - 1;
        if (!options.program.empty()) {
            groups.push_back({{std::filesystem::absolute(options.program).string(),
                               std::filesystem::path(options.program).filename().string(), true},
                              {}});
        }
        int index = 0;
        if (options.cache == Cache::Warm) {
            for (const auto& [kind, runs] : groups) {
                RunChildProcess(directory, index++, 0, kind, options.cache); // fills the cache
            }
        }
        // Run for run interleaved, so that a change of the machine's load meets every build,
        // in the reverse order every other round: the run that follows another one shares the
        // machine with the end of that one (its process teardown, the compositor closing its
        // window), and each build should be the one that follows equally often. A pause lets
        // most of that pass.
        for (int run = 0; run < options.runs; run++) {
            for (std::size_t i = 0; i < groups.size(); i++) {
                auto& [kind, runs] = groups[run % 2 == 0 ? i : groups.size() - 1 - i];
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                runs.push_back(RunChildProcess(directory, index++, 0, kind, options.cache));
            }
        }
        std::printf("HelloVulkan on headless sway (1280 x 720), lavapipe, validation layer %s, "
                    "shader cache %s, %u cores\n",
                    groups[self].second.front().values.at("layer") ? "on" : "off",
                    CacheName(options.cache), std::thread::hardware_concurrency());
        std::vector<RunGroup> columns;
        for (const auto& [kind, runs] : groups) {
            columns.push_back({kind.label, runs});
        }
        PrintStartup(columns);
        if (options.timeline) {
            for (const auto& [kind, runs] : groups) {
                if (!kind.program) {
                    PrintTimeline(kind.label, runs.back());
                }
            }
        }
        if (options.frames == 0) {
            return 0;
        }
        const ChildKind& selfKind = groups[self].first;
        // FIFO presentation waits for sway's frame callbacks, so at the output's 60 Hz a frame
        // takes a refresh period; at 1000 Hz the pacing mostly leaves the frame's own work.
        PrintFrames(RunChildProcess(directory, index++, options.frames, selfKind, options.cache),
                    "paced by a 60 Hz output");
        int status = -1;
        const std::string reply =
            sway.Run("swaymsg output HEADLESS-1 mode 1280x720@1000Hz 2>&1", &status);
        if (status != 0) {
            throw std::runtime_error("sway kept its refresh rate: " + reply);
        }
        PrintFrames(RunChildProcess(directory, index++, options.frames, selfKind, options.cache),
                    "on a 1000 Hz output");
        return 0;
    }
} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
            return RunChild(argv[2], std::atoi(argv[3]));
        }
        Options options;
        bool known = true;
        for (int i = 1; i < argc && known; i++) {
            const std::string option = argv[i];
            const bool hasValue = i + 1 < argc;
            if (option == "--runs" && hasValue) {
                options.runs = std::max(1, std::atoi(argv[++i]));
            } else if (option == "--frames" && hasValue) {
                options.frames = std::max(0, std::atoi(argv[++i]));
            } else if (option == "--validation") {
                options.validation = true;
            } else if (option == "--cache" && hasValue) {
                const std::string cache = argv[++i];
                options.cache = cache == "empty" ? Cache::Empty
                                : cache == "off" ? Cache::Off
                                                 : Cache::Warm;
                known = cache == "empty" || cache == "off" || cache == "warm";
            } else if (option == "--compare" && hasValue) {
                options.compare = argv[++i];
            } else if (option == "--program" && hasValue) {
                options.program = argv[++i];
                if (options.program == "none") {
                    options.program.clear();
                }
            } else if (option == "--timeline") {
                options.timeline = true;
            } else {
                known = false;
            }
        }
        if (!known) {
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--frames N] [--validation] "
                         "[--cache warm|empty|off] [--compare OTHER] [--program PATH|none] "
                         "[--timeline]\n",
                         argv[0]);
            return 2;
        }
        return RunParent(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "StartupBench: %s\n", error.what());
        return 1;
    }
}
