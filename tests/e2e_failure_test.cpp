// The built HelloVulkan given bad surroundings: no compositor to connect to, and shader files
// that are missing, empty, cut short, not SPIR-V or of another stage (each a copy of the good
// files with one broken, in a working directory of its own). Each run ends with a message that
// names the problem and a failure status, never with a signal or a core file.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include "support/e2e_support.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using VelmoraTest::SampleProcess;
using VelmoraTest::TempDirectory;

namespace {
    std::string Describe(const std::optional<int>& status) {
        return status ? VelmoraTest::DescribeStatus(*status) : "still running";
    }

    // An ordinary failure: the program ended by itself with a non-zero status and left no core
    // file behind.
    void ExpectCleanFailure(SampleProcess& sample, const fs::path& workingDirectory) {
        const std::optional<int> ended = sample.WaitForExit(120s);
        ASSERT_TRUE(ended.has_value()) << "the sample is still running\n" << sample.Stderr();
        EXPECT_TRUE(WIFEXITED(*ended)) << Describe(ended) << "\n" << sample.Stderr();
        EXPECT_NE(WIFEXITED(*ended) ? WEXITSTATUS(*ended) : 0, 0) << Describe(ended);
        for (const auto& entry : fs::directory_iterator(workingDirectory)) {
            EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos)
                << entry.path();
        }
        EXPECT_EQ(sample.Stderr().find("Sanitizer"), std::string::npos) << sample.Stderr();
    }

    std::vector<char> Bytes(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(file), {});
    }

    void Write(const fs::path& path, const std::vector<char>& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    enum class Breakage {
        Missing,
        Empty,
        CutInsideAWord,  // a size that is not a whole number of words
        CutInHalf,       // whole words, ending inside an instruction
        LastWordMissing, // whole instructions, but the module's end is gone
        Text,            // not SPIR-V at all
        AnotherStage,    // valid SPIR-V of the wrong stage
    };

    struct ShaderCase {
        const char* name;
        const char* file;
        Breakage breakage;
    };

    // The good shaders, with `file` broken as the case says.
    void PrepareShaders(const fs::path& directory, const ShaderCase& c) {
        const fs::path good = VelmoraTest::SampleDirectory();
        for (const char* name : {"raygen.spv", "miss.spv", "closesthit.spv"}) {
            fs::copy_file(good / name, directory / name);
        }
        const fs::path target = directory / c.file;
        std::vector<char> bytes = Bytes(target);
        switch (c.breakage) {
        case Breakage::Missing:
            fs::remove(target);
            return;
        case Breakage::Empty:
            bytes.clear();
            break;
        case Breakage::CutInsideAWord:
            bytes.resize(bytes.size() - 3);
            break;
        case Breakage::CutInHalf:
            bytes.resize(bytes.size() / 8 * 4);
            break;
        case Breakage::LastWordMissing:
            bytes.resize(bytes.size() - 4);
            break;
        case Breakage::Text: {
            const std::string text = "#version 460\nvoid main() {}\n...\n";
            bytes.assign(text.begin(), text.end());
            bytes.resize(bytes.size() / 4 * 4);
            break;
        }
        case Breakage::AnotherStage:
            bytes =
                Bytes(good / (std::string(c.file) == "miss.spv" ? "closesthit.spv" : "miss.spv"));
            break;
        }
        Write(target, bytes);
    }
} // namespace

TEST(SampleFailure, WithoutACompositorSaysItCannotConnect) {
    TempDirectory runtime;
    fs::permissions(runtime.path, fs::perms::owner_all);
    SampleProcess sample(
        {.environment = {{"WAYLAND_DISPLAY", (runtime.path / "no-such-socket").string()},
                         {"XDG_RUNTIME_DIR", runtime.path.string()}}});
    ExpectCleanFailure(sample, VelmoraTest::SampleDirectory());
    EXPECT_NE(sample.Stderr().find("Could not connect to wayland display"), std::string::npos)
        << sample.Stderr();
}

class SampleShaderFailure : public testing::TestWithParam<ShaderCase> {};

TEST_P(SampleShaderFailure, NamesTheFileAndFails) {
    const ShaderCase& c = GetParam();
    TempDirectory shaders;
    PrepareShaders(shaders.path, c);
    VelmoraTest::ScriptedCompositor compositor;
    SampleProcess sample({.workingDirectory = shaders.path.string(), .environment = {}});
    ExpectCleanFailure(sample, shaders.path);
    const std::string stderrText = sample.Stderr();
    EXPECT_NE(stderrText.find(std::string("\"") + c.file + "\""), std::string::npos) << stderrText;
    if (c.breakage == Breakage::Missing) {
        EXPECT_NE(stderrText.find(std::string("Error: Could not open file \"") + c.file + "\"\n"),
                  std::string::npos)
            << stderrText;
    }
    // The scene never reached the screen.
    for (const VelmoraTest::Message& attach : compositor.Requests("wl_surface", "attach")) {
        EXPECT_EQ(attach.args.at(0).value, 0) << "a buffer was attached";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SampleShaderFailure,
    testing::Values(
        ShaderCase{"MissingRaygen", "raygen.spv", Breakage::Missing},
        ShaderCase{"MissingClosestHit", "closesthit.spv", Breakage::Missing},
        ShaderCase{"EmptyMiss", "miss.spv", Breakage::Empty},
        ShaderCase{"ClosestHitCutInsideAWord", "closesthit.spv", Breakage::CutInsideAWord},
        ShaderCase{"RaygenCutInHalf", "raygen.spv", Breakage::CutInHalf},
        ShaderCase{"MissWithoutItsLastWord", "miss.spv", Breakage::LastWordMissing},
        ShaderCase{"RaygenAsText", "raygen.spv", Breakage::Text},
        ShaderCase{"ClosestHitOfAnotherStage", "closesthit.spv", Breakage::AnotherStage}),
    [](const auto& info) { return std::string(info.param.name); });
