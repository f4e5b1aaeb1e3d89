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
//   ViewerBench [--seconds N] [--model PATH]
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
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>
#include "startup_process.h"
#include "support/HeadlessSway.h"
#include "TriangleScene.h"

using namespace Velmora;

namespace {
    using namespace VelmoraBench;

    // ---- The child: HelloVulkan's scene, drawn on every frame callback ----

    int RunTriangle(std::uint32_t width, std::uint32_t height) {
        std::filesystem::current_path(VELMORA_SHADER_DIR);
        Device::Initialize();
        Window window(width, height, "HelloVulkan");
        const WindowScene<TriangleScene> scene(window);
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
        Size output{};
        Size buffer{};
        double startup = 0; // seconds to the first commit of a buffer
        double seconds = 0;
        long frames = 0;
        double cpu = 0; // seconds, all threads
    };

    // User and system time of all threads of a process, in seconds.
    double CpuSeconds(pid_t pid) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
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
        const std::int64_t until = from + static_cast<std::int64_t>(seconds * 1e9);
        seen = FollowUntil(commits, until);
        figures.cpu = CpuSeconds(pid) - cpuFrom;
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
        std::printf("%-22s %10s %10s %9s %7s %8s %11s %10s\n", "program", "output", "buffer",
                    "start s", "frames", "fps", "CPU ms/fr", "CPU cores");
        for (const Figures& row : rows) {
            const std::string output =
                std::to_string(row.output.width) + "x" + std::to_string(row.output.height);
            const std::string buffer =
                std::to_string(row.buffer.width) + "x" + std::to_string(row.buffer.height);
            const double frames = static_cast<double>(std::max(1L, row.frames));
            std::printf("%-22s %10s %10s %9.2f %7ld %8.1f %11.2f %10.2f\n", row.label.c_str(),
                        output.c_str(), buffer.c_str(), row.startup, row.frames,
                        static_cast<double>(row.frames) / row.seconds, 1000 * row.cpu / frames,
                        row.cpu / row.seconds);
        }
    }

    int RunParent(double seconds, const std::string& model) {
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
            const std::vector<Program> programs = {
                {"SceneViewer built-in", {VELMORA_SCENEVIEWER}},
                {"SceneViewer " + std::filesystem::path(model).filename().string(),
                 {VELMORA_SCENEVIEWER, model}},
                {"HelloVulkan scene",
                 {"/proc/self/exe", "--triangle", std::to_string(size.width),
                  std::to_string(size.height)}},
            };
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

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--triangle") == 0) {
            return RunTriangle(static_cast<std::uint32_t>(std::atoi(argv[2])),
                               static_cast<std::uint32_t>(std::atoi(argv[3])));
        }
        double seconds = 5;
        std::string model = VELMORA_VIEWER_MODEL;
        bool known = true;
        for (int i = 1; i < argc && known; i++) {
            const std::string option = argv[i];
            const bool hasValue = i + 1 < argc;
            if (option == "--seconds" && hasValue) {
                seconds = std::max(1.0, std::atof(argv[++i]));
            } else if (option == "--model" && hasValue) {
                model = std::filesystem::absolute(argv[++i]).string();
            } else {
                known = false;
            }
        }
        if (!known) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--model PATH]\n", argv[0]);
            return 2;
        }
        return RunParent(seconds, model);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ViewerBench: %s\n", error.what());
        return 1;
    }
}
