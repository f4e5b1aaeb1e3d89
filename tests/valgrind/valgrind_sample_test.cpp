// HelloVulkan under valgrind's memcheck on a private headless sway: start-up, its one
// ray-traced frame, the event loop and the close must show no invalid access, no use of
// uninitialised memory and no definitely lost block of the project's own (the driver stack's
// blocks of the never-destroyed device are suppressed in velmora.supp). The validation layer
// runs with synchronization validation, and the sample's standard output must carry none of
// its messages but the notices about its own settings.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/HeadlessSway.h"

namespace {
    using Clock = std::chrono::steady_clock;
    using VelmoraTest::HeadlessCompositor;

    // lavapipe compiles its shaders with LLVM, which memcheck slows down about fivefold over
    // valgrind's bare core. The shaders are compiled once under --tool=none into a cache of
    // this test's own (valgrind reports its own CPU, so a cache filled natively does not
    // match); memcheck then runs the program with warm shaders.
    constexpr auto mapTimeout = std::chrono::seconds(240);
    constexpr auto closeTimeout = std::chrono::seconds(60);
    // After the window is mapped (its frame is on screen), the sample reaches its event loop.
    constexpr auto settle = std::chrono::seconds(2);
    constexpr int memcheckFinding = 99;

    std::string ReadFile(const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    std::string ShaderDir() {
        const char* dir = std::getenv("VELMORA_SHADER_DIR");
        return dir ? dir : "";
    }

    // The environment of the sample: the test's own plus the settings of this run.
    std::vector<std::string> SampleEnvironment() {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const std::string name = variable.substr(0, variable.find('='));
            if (name != "LP_NUM_THREADS" && name != "MESA_SHADER_CACHE_DIR") {
                variables.push_back(variable);
            }
        }
        // One rasteriser thread: valgrind runs one thread at a time anyway.
        variables.push_back("LP_NUM_THREADS=1");
        variables.push_back("MESA_SHADER_CACHE_DIR=" VELMORA_VALGRIND_SHADER_CACHE);
        if (!std::getenv("VK_KHRONOS_VALIDATION_VALIDATE_SYNC")) {
            variables.push_back("VK_KHRONOS_VALIDATION_VALIDATE_SYNC=1");
        }
        return variables;
    }

    struct Outcome {
        bool shown = false;
        bool exited = false;
        int status = -1; // exit status, or -1 for a signal
        std::string output;
    };

    // Runs the sample under the given valgrind arguments in the shader directory, waits until
    // sway has mapped its window, lets it settle, closes it like a user and waits for its end.
    Outcome RunSample(const HeadlessCompositor& sway, const std::vector<std::string>& valgrind,
                      const std::string& outputPath) {
        std::vector<std::string> arguments = {"valgrind"};
        arguments.insert(arguments.end(), valgrind.begin(), valgrind.end());
        arguments.push_back("./HelloVulkan");
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables = SampleEnvironment();
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const std::string shaderDir = ShaderDir();
        posix_spawn_file_actions_addchdir_np(&actions, shaderDir.c_str());
        pid_t pid = -1;
        const int spawned =
            posix_spawnp(&pid, "valgrind", &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        Outcome outcome;
        if (spawned != 0) {
            outcome.output = "could not start valgrind";
            return outcome;
        }

        int status = 0;
        auto exitedBy = [&](Clock::time_point deadline) {
            while (Clock::now() < deadline) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        const auto mapDeadline = Clock::now() + mapTimeout;
        while (!outcome.exited && Clock::now() < mapDeadline) {
            if (sway.Run("swaymsg -t get_tree").find("\"name\": \"HelloVulkan\"") !=
                std::string::npos) {
                outcome.shown = true;
                break;
            }
            outcome.exited = exitedBy(Clock::now() + std::chrono::milliseconds(200));
        }
        if (outcome.shown) {
            outcome.exited = exitedBy(Clock::now() + settle);
            sway.Run("swaymsg '[title=\"HelloVulkan\"] kill' >/dev/null 2>&1");
            outcome.exited = outcome.exited || exitedBy(Clock::now() + closeTimeout);
        }
        if (!outcome.exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.output = ReadFile(outputPath);
        return outcome;
    }

    // Validation messages on the sample's standard output, except the layer's notices about
    // its own settings (GPU-assisted validation is slow, it forces some features on).
    std::vector<std::string> ValidationFindings(const std::string& output) {
        std::vector<std::string> findings;
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            const bool deviceLine =
                line.rfind("Vulkan ", 0) == 0 && (line.find("(warning): ") != std::string::npos ||
                                                  line.find("(error): ") != std::string::npos);
            const bool layerLine = line.rfind("Validation Warning:", 0) == 0 ||
                                   line.rfind("Validation Error:", 0) == 0;
            const bool notice =
                line.find("VALIDATION-SETTINGS") != std::string::npos ||
                line.find("WARNING-Setting-Limit-Adjusted") != std::string::npos ||
                line.find("Warning that validation is adjusting settings") != std::string::npos;
            if ((deviceLine || layerLine) && !notice) {
                findings.push_back(line);
            }
        }
        return findings;
    }

    TEST(SampleUnderValgrind, ShowsItsFrameAndClosesWithoutMemoryErrorsOrHazards) {
        ASSERT_FALSE(ShaderDir().empty()) << "VELMORA_SHADER_DIR is not set";
        ASSERT_TRUE(std::filesystem::exists(ShaderDir() + "/HelloVulkan"));
        std::filesystem::create_directories(VELMORA_VALGRIND_SHADER_CACHE);
        HeadlessCompositor sway(HeadlessCompositor::Kind::Sway);

        const Outcome warmUp = RunSample(sway, {"--tool=none"}, sway.RuntimeDir() + "/warm-up.log");
        ASSERT_TRUE(warmUp.shown) << "the window did not appear:\n" << warmUp.output << sway.Log();
        ASSERT_EQ(warmUp.status, 0) << warmUp.output;
        EXPECT_EQ(ValidationFindings(warmUp.output), std::vector<std::string>{});

        const std::string report = sway.RuntimeDir() + "/memcheck.log";
        const Outcome checked = RunSample(
            sway,
            {"--error-exitcode=" + std::to_string(memcheckFinding), "--leak-check=full",
             "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
             // Deep enough to reach the driver's allocating frame the suppressions look at.
             "--num-callers=40", "--suppressions=" VELMORA_VALGRIND_SUPPRESSIONS,
             "--log-file=" + report},
            sway.RuntimeDir() + "/sample.log");
        const std::string findings = ReadFile(report);
        ASSERT_TRUE(checked.shown) << "the window did not appear:\n" << checked.output << findings;
        EXPECT_NE(checked.status, memcheckFinding) << "memcheck found errors:\n" << findings;
        EXPECT_EQ(checked.status, 0) << checked.output << findings;
        // The report proves that memcheck looked at the whole run.
        EXPECT_NE(findings.find("ERROR SUMMARY: 0 errors"), std::string::npos) << findings;
        EXPECT_EQ(ValidationFindings(checked.output), std::vector<std::string>{});
    }
} // namespace
