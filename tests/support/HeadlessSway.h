// Starts a real compositor without a display for one test: headless sway (wlroots, pixman
// renderer) or headless weston, each in a private runtime directory of mode 0700. The process
// environment then points at it (WAYLAND_DISPLAY, XDG_RUNTIME_DIR and, for sway, SWAYSOCK), so
// wl_display_connect(nullptr), swaymsg and the Vulkan driver find it. The destructor stops the
// compositor, removes the directory and restores the environment.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace VelmoraTest {
    // Lives through three steps: Spawn starts the process, WaitForSockets polls until it can be
    // reached, and only then is the environment changed. Instances alive at the same time must be
    // destroyed in reverse order of creation, since each one restores the values it found.
    class HeadlessCompositor {
    public:
        // WestonScreenshots: weston with its debug protocols, so that weston-screenshooter
        // may capture the output, and without its panel, which would cover a title bar at the
        // top; its output is 1600 x 1000, room for a 1280 x 720 window with its decorations.
        enum class Kind { Sway, Weston, WestonScreenshots };

        // The output's size in pixels. lavapipe traces on the CPU, so a program that follows
        // the compositor's size costs in proportion to it: tests whose checks need no more
        // than a small window ask for a small output. HelloVulkan's window is always
        // 1280 x 720, so its tests keep one that it fits.
        struct OutputSize {
            int width = 1280;
            int height = 720;
        };

        explicit HeadlessCompositor(Kind kind)
            : HeadlessCompositor(kind, kind == Kind::WestonScreenshots ? OutputSize{1600, 1000}
                                                                       : OutputSize{}) {}

        HeadlessCompositor(Kind kind, OutputSize output) : kind(kind), outputSize(output) {
            char pattern[] = "/tmp/velmora-headless-XXXXXX";
            if (!mkdtemp(pattern)) {
                throw std::runtime_error("mkdtemp failed");
            }
            runtimeDir = pattern;
            chmod(runtimeDir.c_str(), 0700);
            logPath = runtimeDir + "/compositor.log";
            // The destructor does not run for an object whose constructor throws, so the child and
            // the directory are cleaned up here. The process is stopped first, as it would
            // otherwise still be writing into the directory.
            try {
                Spawn();
                WaitForSockets();
            } catch (...) {
                Stop();
                std::filesystem::remove_all(runtimeDir);
                throw;
            }
            // Set only after a successful start, so a failure leaves the caller's environment
            // untouched. For sway the names are not even known earlier: FindSockets reads them
            // from the directory.
            SaveAndSet("WAYLAND_DISPLAY", socketName);
            SaveAndSet("XDG_RUNTIME_DIR", runtimeDir);
            if (kind == Kind::Sway) {
                SaveAndSet("SWAYSOCK", ipcSocket);
            }
        }

        HeadlessCompositor(const HeadlessCompositor&) = delete;
        HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

        ~HeadlessCompositor() {
            Stop();
            for (auto it = savedEnvironment.rbegin(); it != savedEnvironment.rend(); ++it) {
                if (it->second) {
                    setenv(it->first.c_str(), it->second->c_str(), 1);
                } else {
                    unsetenv(it->first.c_str());
                }
            }
            // The overload with an error code is used because an exception leaving a destructor
            // would end the test program.
            std::error_code ignored;
            std::filesystem::remove_all(runtimeDir, ignored);
        }

        const std::string& RuntimeDir() const { return runtimeDir; }
        const std::string& SocketName() const { return socketName; }
        const std::string& IpcSocket() const { return ipcSocket; }

        // Runs a shell command in this compositor's environment; returns its standard output.
        std::string Run(const std::string& command, int* exitStatus = nullptr) const {
            FILE* pipe = popen(command.c_str(), "r");
            if (!pipe) {
                throw std::runtime_error("popen failed for " + command);
            }
            std::string output;
            char chunk[4096];
            std::size_t read = 0;
            // Reads to the end before pclose, so a command that prints more than a pipe holds is
            // not left blocked. Appending by length keeps zero bytes in the output.
            while ((read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
                output.append(chunk, read);
            }
            const int status = pclose(pipe);
            // A command that ends with "exit 3" gives 3; one killed by a signal has no exit code
            // and gives -1.
            if (exitStatus) {
                *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            return output;
        }

        // What the compositor printed so far.
        std::string Log() const {
            std::ifstream file(logPath);
            return std::string(std::istreambuf_iterator<char>(file), {});
        }

    private:
        Kind kind;
        OutputSize outputSize;
        std::string runtimeDir;
        std::string logPath;
        std::string socketName;
        std::string ipcSocket;
        // Positive only while there is a child that has not been reaped. Every path that reaps it
        // resets this to -1, so kill never reaches an unrelated process that got the same number.
        pid_t pid = -1;
        // An empty optional means that the variable was not set, which the destructor restores
        // with unsetenv rather than with an empty value.
        std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;

        void SaveAndSet(const std::string& name, const std::string& value) {
            const char* old = std::getenv(name.c_str());
            savedEnvironment.emplace_back(name,
                                          old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name.c_str(), value.c_str(), 1);
        }

        // Has side effects besides the argument list: it writes the configuration file, and for
        // weston it fixes socketName, which Ready needs. The temporary streams close at the end of
        // their statements, so the file is complete before the process starts.
        std::vector<std::string> Arguments() {
            if (kind == Kind::Sway) {
                const std::string config = runtimeDir + "/sway.config";
                std::ofstream(config) << "output HEADLESS-1 resolution " << outputSize.width << "x"
                                      << outputSize.height << "\nxwayland disable\n";
                return {"sway", "-c", config};
            }
            socketName = "velmora-weston";
            if (kind == Kind::WestonScreenshots) {
                const std::string config = runtimeDir + "/weston.ini";
                std::ofstream(config) << "[shell]\npanel-position=none\n";
                return {"weston",
                        "--backend=headless",
                        "--renderer=pixman",
                        "--socket=" + socketName,
                        "--width=" + std::to_string(outputSize.width),
                        "--height=" + std::to_string(outputSize.height),
                        "--config=" + config,
                        "--debug"};
            }
            return {"weston",
                    "--backend=headless",
                    "--renderer=pixman",
                    "--socket=" + socketName,
                    "--width=" + std::to_string(outputSize.width),
                    "--height=" + std::to_string(outputSize.height)};
        }

        // The child's environment: ours, without a compositor of the caller, plus the
        // headless settings.
        std::vector<std::string> Environment() const {
            std::vector<std::string> variables;
            // The old XDG_RUNTIME_DIR is dropped because a second entry is added below, and
            // duplicates would leave it open which one counts. The display variables are dropped
            // so that the child does not try to run nested inside the caller's own session.
            for (char** entry = environ; *entry; ++entry) {
                const std::string variable = *entry;
                const std::string name = variable.substr(0, variable.find('='));
                if (name != "WAYLAND_DISPLAY" && name != "XDG_RUNTIME_DIR" && name != "SWAYSOCK" &&
                    name != "DISPLAY" && name != "WAYLAND_SOCKET") {
                    variables.push_back(variable);
                }
            }
            variables.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
            // wlroots reads these: they choose the backend without a display and the software
            // renderer, and let it start although there is no input device.
            if (kind == Kind::Sway) {
                variables.push_back("WLR_BACKENDS=headless");
                variables.push_back("WLR_RENDERER=pixman");
                variables.push_back("WLR_LIBINPUT_NO_DEVICES=1");
            }
            return variables;
        }

        void Spawn() {
            // argv and envp hold bare pointers into these two vectors, which must therefore live,
            // unchanged, until posix_spawnp has returned.
            const std::vector<std::string> arguments = Arguments();
            const std::vector<std::string> variables = Environment();
            std::vector<char*> argv;
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& variable : variables) {
                envp.push_back(const_cast<char*>(variable.c_str()));
            }
            envp.push_back(nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Comes after the open of standard output, because the actions run in order: standard
            // error then shares the log file and its write position, and neither stream overwrites
            // the other.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
            const int result =
                posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            // posix_spawnp returns the error number instead of setting errno. The pid is reset
            // because its content is unspecified after a failure, and Stop would act on it.
            if (result != 0) {
                pid = -1;
                throw std::runtime_error(std::string("could not start ") + argv[0]);
            }
        }

        // Also reaps: waitpid with WNOHANG returns 0 while the child runs and its pid once it has
        // ended. After that, or if no child was started, the answer stays true.
        bool Exited() {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            return pid <= 0;
        }

        void FindSockets() {
            for (const auto& entry : std::filesystem::directory_iterator(runtimeDir)) {
                const std::string name = entry.path().filename().string();
                // Skips the lock file beside the display socket: "wayland-1.lock" starts with the
                // same prefix as "wayland-1" but is a regular file.
                if (!entry.is_socket()) {
                    continue;
                }
                if (kind == Kind::Sway && name.rfind("wayland-", 0) == 0) {
                    socketName = name;
                }
                if (kind == Kind::Sway && name.rfind("sway-ipc.", 0) == 0) {
                    ipcSocket = entry.path().string();
                }
            }
        }

        // The weston kinds were given their socket name on the command line, so it is enough that
        // the socket exists. sway chooses its own names, and both its display and its IPC socket
        // must have appeared.
        bool Ready() {
            if (kind != Kind::Sway) {
                return std::filesystem::is_socket(runtimeDir + "/" + socketName);
            }
            FindSockets();
            return !socketName.empty() && !ipcSocket.empty();
        }

        // Polls every 20 ms for up to 60 s. A child that died is noticed at once instead of after
        // the timeout, and the log goes into the message because the constructor deletes the file
        // before it rethrows.
        void WaitForSockets() {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!Ready()) {
                if (Exited()) {
                    throw std::runtime_error("the compositor stopped while starting:\n" + Log());
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error("the compositor opened no socket:\n" + Log());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }

        // Asks with SIGTERM, then waits up to 10 s before SIGKILL; the blocking waitpid after it
        // leaves no zombie. Does nothing without a child, so it may follow a failed Spawn.
        void Stop() {
            if (pid <= 0) {
                return;
            }
            kill(pid, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!Exited()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    };
} // namespace VelmoraTest
