// Runs the built HelloVulkan as a child process, the way a user starts it: from the directory
// that holds it and its shaders, with the environment of the test (which points at the
// compositor the test started) plus a few changes. Its standard output and error go to files
// that the test reads; a child still running when the test ends is killed and reaped.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace VelmoraTest {
    // The directory of the built sample and its shaders.
    inline std::string SampleDirectory() {
        const char* directory = std::getenv("VELMORA_SHADER_DIR");
        return directory ? directory : ".";
    }

    inline std::string ReadFile(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    // "exited with status 1", "killed by signal 11 (core dumped)".
    inline std::string DescribeStatus(int status) {
        if (WIFEXITED(status)) {
            return "exited with status " + std::to_string(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                   strsignal(WTERMSIG(status)) + ")" + (WCOREDUMP(status) ? " (core dumped)" : "");
        }
        return "status " + std::to_string(status);
    }

    // A private directory that is removed with everything in it.
    class TempDirectory {
    public:
        TempDirectory() {
            char pattern[] = "/tmp/velmora-e2e-XXXXXX";
            if (!mkdtemp(pattern)) {
                throw std::runtime_error("mkdtemp failed");
            }
            path = pattern;
        }
        ~TempDirectory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        TempDirectory(const TempDirectory&) = delete;
        TempDirectory& operator=(const TempDirectory&) = delete;

        std::filesystem::path path;
    };

    struct SampleOptions {
        // The program in SampleDirectory() and its arguments.
        std::string program = "HelloVulkan";
        std::vector<std::string> arguments{};
        std::string workingDirectory = SampleDirectory();
        // Variables set (or replaced) in the child's environment.
        std::map<std::string, std::string> environment;
    };

    class SampleProcess {
    public:
        // A sanitized sample carries its own leak-check suppressions (for what the Vulkan
        // driver stack holds for the never-destroyed device), so an exit status of 1 from it
        // means a leak of its own.
        explicit SampleProcess(SampleOptions options = {}) : options(std::move(options)) {
            Spawn();
        }

        ~SampleProcess() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }

        SampleProcess(const SampleProcess&) = delete;
        SampleProcess& operator=(const SampleProcess&) = delete;

        // False once the child has exited (its status is then kept).
        bool Running() {
            if (pid > 0) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    exitStatus = status;
                }
            }
            return pid > 0;
        }

        // The wait status once the child has ended, nullopt if it still runs after `limit`.
        std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (Running()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return std::nullopt;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return exitStatus;
        }

        // SIGTERM, then the wait status once it has ended.
        std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
            if (Running()) {
                kill(pid, SIGTERM);
            }
            return WaitForExit(limit);
        }

        std::string Stdout() const { return ReadFile(outputDir.path / "stdout"); }
        std::string Stderr() const { return ReadFile(outputDir.path / "stderr"); }
        const std::filesystem::path& OutputDirectory() const { return outputDir.path; }
        // The child's process id while it runs, -1 once it has ended.
        pid_t Pid() const { return pid; }

    private:
        SampleOptions options;
        TempDirectory outputDir;
        pid_t pid = -1;
        std::optional<int> exitStatus;

        std::vector<std::string> Environment() const {
            std::vector<std::string> variables;
            for (char** entry = environ; *entry; ++entry) {
                const std::string variable = *entry;
                if (!options.environment.contains(variable.substr(0, variable.find('=')))) {
                    variables.push_back(variable);
                }
            }
            for (const auto& [name, value] : options.environment) {
                variables.push_back(name + "=" + value);
            }
            return variables;
        }

        void Spawn() {
            const std::string program = SampleDirectory() + "/" + options.program;
            const std::string out = (outputDir.path / "stdout").string();
            const std::string err = (outputDir.path / "stderr").string();
            const std::vector<std::string> variables = Environment();
            std::vector<char*> envp;
            for (const std::string& variable : variables) {
                envp.push_back(const_cast<char*>(variable.c_str()));
            }
            envp.push_back(nullptr);
            std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
            for (const std::string& argument : options.arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);

            // Between fork and exec only async-signal-safe calls: the test may run threads.
            pid = fork();
            if (pid < 0) {
                throw std::runtime_error("fork failed");
            }
            if (pid == 0) {
                const rlimit noCore{0, 0};
                setrlimit(RLIMIT_CORE, &noCore);
                const int in = open("/dev/null", O_RDONLY);
                const int stdoutFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const int stderrFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (in < 0 || stdoutFile < 0 || stderrFile < 0 ||
                    chdir(options.workingDirectory.c_str()) != 0) {
                    _exit(126);
                }
                dup2(in, STDIN_FILENO);
                dup2(stdoutFile, STDOUT_FILENO);
                dup2(stderrFile, STDERR_FILENO);
                execve(program.c_str(), argv.data(), envp.data());
                _exit(127);
            }
        }
    };

    // The Vulkan warnings and errors among the sample's standard output. Each debug message
    // begins a line with "Vulkan <type> (<severity>): " and may continue on the following
    // lines; the layer prints messages of its own, from before the program's messenger
    // exists, as "Validation Warning: " / "Validation Error: ". The layer's notices about its
    // own settings (isSettingNotice) are not faults of the program. Output of a program that
    // ran without the layer (the loader names every layer it inserts) is a problem too: it
    // would pass unchecked.
    template <typename SettingNotice>
    std::vector<std::string> ValidationProblems(const std::string& output,
                                                SettingNotice isSettingNotice) {
        std::vector<std::string> messages;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("Vulkan ", 0) == 0 || line.rfind("Validation ", 0) == 0 ||
                messages.empty()) {
                messages.push_back(line);
            } else {
                messages.back() += "\n" + line;
            }
        }
        std::vector<std::string> problems;
        if (output.find("VK_LAYER_KHRONOS_validation") == std::string::npos) {
            problems.push_back("the output shows no validation layer at work");
        }
        for (const std::string& message : messages) {
            const std::string head = message.substr(0, message.find('\n'));
            const bool serious = head.find("(warning): ") != std::string::npos ||
                                 head.find("(error): ") != std::string::npos ||
                                 head.rfind("Validation Warning", 0) == 0 ||
                                 head.rfind("Validation Error", 0) == 0;
            if (serious && !isSettingNotice(message)) {
                problems.push_back(message);
            }
        }
        return problems;
    }
} // namespace VelmoraTest
