// Frames per second and CPU time per frame of SceneViewer under headless sway on lavapipe,
// printed as a table.
//
// Each program runs as a user runs it, in a window that fills an output refreshing at 1000 Hz
// (so that the compositor's frame callbacks pace it as little as possible), with the Vulkan
// layers disabled (VK_LOADER_LAYERS_DISABLE), and is measured from outside: its
// WAYLAND_DEBUG=client log gives its first commit of a buffer (start-up) and then the commits
// of its frames, /proc/PID/stat the CPU time of all its threads. After start-up and a second
// of warming up, the commits and the CPU time of a fixed number of seconds make the figures;
// the program is then killed. Beside SceneViewer's built-in scene and a model, HelloVulkan's
// scene (its window, scene and trace, the same size as the output) is drawn continuously on
// frame callbacks by a child of this benchmark, since HelloVulkan itself draws a single frame.
// Writing the debug log costs every program a little CPU time per frame alike.
//
// With --against, another build's SceneViewer (today's, say) runs beside this build's, each
// model in turn, with its own defaults.
//
//   ViewerBench [--seconds N] [--model PATH] [--against VIEWER]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>
#include "startup_process.h"
#include "support/CountingNew.h"
#include "support/HeadlessSway.h"
#include "TriangleScene.h"

using namespace Velmora;

namespace {
    using namespace VelmoraBench;

    // ---- The child: HelloVulkan's scene, drawn on every frame callback ----

    // Allocations of the child (operator new), counted by support/CountingNew.cpp.
    std::uint64_t allocations = 0;

    // Wall time of vkQueuePresentKHR, which this executable's definition below wraps: on
    // lavapipe it holds the wait for the frame's drawing, the copy into the compositor's
    // buffer and, in FIFO mode, the wait for the compositor's frame event.
    double presentSeconds = 0;

    // The device time of the scene's trace, from timestamps around a trace of its own that a
    // listener records into the frame (the frame's own trace follows it): the median of a few
    // frames drawn one at a time before the measured ones.
    double TraceMilliseconds(Window& window) {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = 2;
        VkQueryPool pool = VK_NULL_HANDLE;
        Device::CheckVkResult(vkCreateQueryPool(Device::device, &info, nullptr, &pool));
        EventListener<FrameTime> timed(
            &window.onUpdate,
            [&](FrameTime) {
                VkCommandBuffer cmd = window.drawCmdBuffers[window.currentFrame];
                const std::uint32_t slot = window.currentFrame;
                vkCmdResetQueryPool(cmd, pool, 0, 2);
                vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, 0);
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR,
                                  window.pipeline->pipeline);
                VkBindHeapInfoEXT resources = DescriptorHeapVulkan::ResourceHeapBindInfo(slot);
                VkBindHeapInfoEXT samplers = DescriptorHeapVulkan::SamplerHeapBindInfo(slot);
                Device::vkCmdBindResourceHeapEXT(cmd, &resources);
                Device::vkCmdBindSamplerHeapEXT(cmd, &samplers);
                const PipelineRTVulkan& p = *window.pipeline;
                Device::vkCmdTraceRaysKHR(cmd, &p.raygenRegion, &p.missRegion, &p.hitRegion,
                                          &p.callableRegion, window.width, window.height, 1);
                vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 1);
            },
            0);
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(Device::physDevice, &properties);
        // The first frame compiles the pipeline's shaders in the driver: not a trace's time.
        std::vector<double> times;
        constexpr int frames = 11;
        for (int i = 0; i < frames; i++) {
            window.Render();
            std::uint64_t stamps[2] = {};
            Device::CheckVkResult(vkGetQueryPoolResults(
                Device::device, pool, 0, 2, sizeof stamps, stamps, sizeof stamps[0],
                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
            if (i > 0) {
                times.push_back(static_cast<double>(stamps[1] - stamps[0]) *
                                properties.limits.timestampPeriod / 1e6);
            }
        }
        vkDestroyQueryPool(Device::device, pool, nullptr);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    // Every `window` frames: the mean interval between frame starts, the present's time and
    // the allocations per frame, one line on standard error for the parent.
    class FrameStats {
    public:
        FrameStats(Window& window, double traceMs)
            : traceMs(traceMs),
              listener(&window.onUpdate, [this](const FrameTime& time) { Frame(time); }, 1) {}

    private:
        static constexpr int window = 30;
        double traceMs;
        EventListener<FrameTime> listener;
        int frames = -1;
        std::chrono::steady_clock::time_point first{};
        double presentFrom = 0;
        std::uint64_t allocationsFrom = 0;

        void Frame(const FrameTime&) {
            const auto now = std::chrono::steady_clock::now();
            if (frames == window) {
                const double seconds = std::chrono::duration<double>(now - first).count();
                std::fprintf(stderr,
                             "frame-stats interval_ms=%.3f trace_ms=%.3f present_ms=%.3f "
                             "allocations_per_frame=%.3f\n",
                             1000 * seconds / window, traceMs,
                             1000 * (presentSeconds - presentFrom) / window,
                             static_cast<double>(allocations - allocationsFrom) / window);
                frames = -1;
            }
            if (frames == -1) {
                first = now;
                presentFrom = presentSeconds;
                allocationsFrom = allocations;
            }
            frames++;
        }
    };

    int RunTriangle(std::uint32_t width, std::uint32_t height, std::uint32_t framesInFlight) {
        std::filesystem::current_path(VELMORA_SHADER_DIR);
        Device::Initialize();
        Window window(width, height, "HelloVulkan");
        const WindowScene<TriangleScene> scene(window);
        const double traceMs = TraceMilliseconds(window);
        window.KeepFramesInFlight(framesInFlight);
        const FrameStats stats(window, traceMs);
        window.StartUpdate();
        window.Render();
        window.StartSync();
        return 0;
    }

    // ---- The parent: sway, the programs, the table ----

    struct Size {
        int width;
        int height;
    };

    struct Program {
        std::string label;
        std::vector<std::string> arguments; // the executable first
    };

    struct Figures {
        std::string label;
        // The last statistics line of HelloVulkan's scene (empty for the viewer).
        std::string stats;
        Size output{};
        Size buffer{};
        double startup = 0; // seconds to the first commit of a buffer
        double seconds = 0;
        long frames = 0;
        double cpu = 0;        // seconds, all threads
        double mainThread = 0; // seconds, the main thread
    };

    // User and system time of all threads of a process, in seconds; with `mainThreadOnly`,
    // of its main thread (where the frames are recorded and presented) alone.
    double CpuSeconds(pid_t pid, bool mainThreadOnly = false) {
        const std::string process = "/proc/" + std::to_string(pid);
        std::ifstream file(mainThreadOnly ? process + "/task/" + std::to_string(pid) + "/stat"
                                          : process + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), {});
        const std::size_t end = stat.rfind(')'); // the command name may hold spaces
        unsigned long user = 0;
        unsigned long system = 0;
        if (end == std::string::npos ||
            std::sscanf(stat.c_str() + end + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) != 2) {
            throw std::runtime_error("unreadable /proc/" + std::to_string(pid) + "/stat");
        }
        return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    pid_t Spawn(const Program& program, const std::string& log, const std::string& cacheDir) {
        std::vector<char*> argv;
        for (const std::string& argument : program.arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            setenv("WAYLAND_DEBUG", "client", 1);
            setenv("MESA_SHADER_CACHE_DIR", cacheDir.c_str(), 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) {
            throw std::runtime_error("fork failed");
        }
        return pid;
    }

    // Drains the log until `until` on the realtime clock; returns the commits seen.
    std::vector<double> FollowUntil(CommitLog& commits, std::int64_t until) {
        std::vector<double> seen;
        while (RealtimeNow() < until) {
            const std::vector<double> more = commits.NewCommits();
            seen.insert(seen.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    }

    Figures MeasureRunning(pid_t pid, CommitLog& commits, double seconds) {
        Figures figures;
        std::vector<double> seen;
        for (int attempt = 0; attempt < 60000 && seen.empty(); attempt++) {
            seen = commits.NewCommits();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (seen.empty()) {
            throw std::runtime_error("the program committed no buffer within a minute");
        }
        figures.startup = seen.front();
        FollowUntil(commits, RealtimeNow() + 1000000000); // warming up
        const std::int64_t from = RealtimeNow();
        const double cpuFrom = CpuSeconds(pid);
        const double mainFrom = CpuSeconds(pid, true);
        const std::int64_t until = from + static_cast<std::int64_t>(seconds * 1e9);
        seen = FollowUntil(commits, until);
        figures.cpu = CpuSeconds(pid) - cpuFrom;
        figures.mainThread = CpuSeconds(pid, true) - mainFrom;
        figures.seconds = static_cast<double>(RealtimeNow() - from) / 1e9;
        // Commits logged before the end, but read after it.
        const std::vector<double> late = commits.NewCommits();
        seen.insert(seen.end(), late.begin(), late.end());
        const double begin = commits.SinceStart(from);
        const double end = commits.SinceStart(until);
        figures.frames = std::count_if(seen.begin(), seen.end(),
                                       [&](double t) { return t >= begin && t < end; });
        figures.buffer = {commits.BufferWidth(), commits.BufferHeight()};
        return figures;
    }

    Figures Measure(const Program& program, const std::filesystem::path& directory, int index,
                    double seconds) {
        const std::string log = (directory / ("log-" + std::to_string(index))).string();
        const std::int64_t spawned = RealtimeNow();
        const pid_t pid = Spawn(program, log, (directory / "mesa-cache").string());
        CommitLog commits(pid, log, spawned);
        try {
            Figures figures = MeasureRunning(pid, commits, seconds);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            figures.label = program.label;
            std::ifstream lines(log);
            // The driver's thread writes the protocol log into the same file: a line may
            // begin with some of it.
            constexpr std::string_view statsTag = "frame-stats ";
            for (std::string line; std::getline(lines, line);) {
                if (const std::size_t at = line.find(statsTag); at != std::string::npos) {
                    figures.stats = line.substr(at + statsTag.size());
                }
            }
            std::filesystem::remove(log);
            return figures;
        } catch (...) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            throw;
        }
    }

    std::string LoadAverage() {
        std::ifstream file("/proc/loadavg");
        std::string one, five, fifteen;
        file >> one >> five >> fifteen;
        return one + " " + five + " " + fifteen;
    }

    void PrintTable(const std::vector<Figures>& rows) {
        std::printf("%-22s %10s %10s %9s %7s %8s %11s %10s %12s\n", "program", "output", "buffer",
                    "start s", "frames", "fps", "CPU ms/fr", "CPU cores", "main ms/fr");
        for (const Figures& row : rows) {
            const std::string output =
                std::to_string(row.output.width) + "x" + std::to_string(row.output.height);
            const std::string buffer =
                std::to_string(row.buffer.width) + "x" + std::to_string(row.buffer.height);
            const double frames = static_cast<double>(std::max(1L, row.frames));
            std::printf("%-22s %10s %10s %9.2f %7ld %8.1f %11.2f %10.2f %12.2f\n",
                        row.label.c_str(), output.c_str(), buffer.c_str(), row.startup, row.frames,
                        static_cast<double>(row.frames) / row.seconds, 1000 * row.cpu / frames,
                        row.cpu / row.seconds, 1000 * row.mainThread / frames);
            if (!row.stats.empty()) {
                std::printf("%22s %s\n", "", row.stats.c_str());
            }
        }
    }

    int RunParent(double seconds, const std::string& model, const std::string& against) {
        setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
#ifdef VELMORA_LAVAPIPE_ICD
        setenv("VK_DRIVER_FILES", VELMORA_LAVAPIPE_ICD, 0);
#endif
        VelmoraTest::HeadlessCompositor sway(VelmoraTest::HeadlessCompositor::Kind::Sway);
        // Without borders the one tiled window is exactly the output's size.
        sway.Run("swaymsg default_border none >/dev/null 2>&1");
        const std::string loadBefore = LoadAverage();
        std::vector<Figures> rows;
        int index = 0;
        for (const Size size : {Size{1280, 720}, Size{1920, 1080}}) {
            const std::string mode =
                std::to_string(size.width) + "x" + std::to_string(size.height) + "@1000Hz";
            int status = -1;
            const std::string reply =
                sway.Run("swaymsg output HEADLESS-1 mode " + mode + " 2>&1", &status);
            if (status != 0) {
                throw std::runtime_error("sway refused the mode " + mode + ": " + reply);
            }
            // Each program with one frame in flight (as before frames in flight) and three,
            // interleaved.
            std::vector<Program> programs;
            for (const std::string& shown :
                 {std::string(), std::string(VELMORA_LIGHT_MODEL), model}) {
                const std::string name =
                    shown.empty() ? "built-in" : std::filesystem::path(shown).filename().string();
                for (const char* frames : {"1", "3"}) {
                    Program program{"SceneViewer " + name + " f" + frames,
                                    {VELMORA_SCENEVIEWER, "--frames-in-flight", frames}};
                    if (!shown.empty()) {
                        program.arguments.push_back(shown);
                    }
                    programs.push_back(program);
                }
                // Another build's viewer, as it starts by default: beside this build's rows,
                // so that both meet the same load.
                if (!against.empty()) {
                    Program program{"against " + name, {against}};
                    if (!shown.empty()) {
                        program.arguments.push_back(shown);
                    }
                    programs.push_back(program);
                }
            }
            for (const char* frames : {"1", "3"}) {
                programs.push_back({std::string("HelloVulkan scene f") + frames,
                                    {"/proc/self/exe", "--triangle", std::to_string(size.width),
                                     std::to_string(size.height), frames}});
            }
            for (const Program& program : programs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                rows.push_back(Measure(program, sway.RuntimeDir(), index++, seconds));
                rows.back().output = size;
            }
        }
        std::printf("Headless sway at 1000 Hz, lavapipe, validation layer off, %.0f s per row "
                    "after start-up and 1 s of warming up; %u cores, load average %s before, "
                    "%s after\n",
                    seconds, std::thread::hardware_concurrency(), loadBefore.c_str(),
                    LoadAverage().c_str());
        PrintTable(rows);
        return 0;
    }
} // namespace

void VelmoraTest::NoteAllocation() {
    allocations++;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue,
                                                 const VkPresentInfoKHR* pPresentInfo) {
    static const auto real =
        reinterpret_cast<PFN_vkQueuePresentKHR>(dlsym(RTLD_NEXT, "vkQueuePresentKHR"));
    const auto start = std::chrono::steady_clock::now();
    const VkResult result = real(queue, pPresentInfo);
    presentSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::strcmp(argv[1], "--triangle") == 0) {
            return RunTriangle(static_cast<std::uint32_t>(std::atoi(argv[2])),
                               static_cast<std::uint32_t>(std::atoi(argv[3])),
                               static_cast<std::uint32_t>(std::atoi(argv[4])));
        }
        double seconds = 5;
        std::string model = VELMORA_VIEWER_MODEL;
        std::string against;
        bool known = true;
        for (int i = 1; i < argc && known; i++) {
            const std::string option = argv[i];
            const bool hasValue = i + 1 < argc;
            if (option == "--seconds" && hasValue) {
                seconds = std::max(1.0, std::atof(argv[++i]));
            } else if (option == "--model" && hasValue) {
                model = std::filesystem::absolute(argv[++i]).string();
            } else if (option == "--against" && hasValue) {
                against = std::filesystem::absolute(argv[++i]).string();
            } else {
                known = false;
            }
        }
        if (!known) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--model PATH] [--against VIEWER]\n",
                         argv[0]);
            return 2;
        }
        return RunParent(seconds, model, against);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ViewerBench: %s\n", error.what());
        return 1;
    }
}
