// How the end-to-end tests read the sample's standard output: which of its lines are
// validation warnings or errors, and which are notices the layer gives about itself.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "support/e2e_support.h"
#include "support/VulkanTestEnvironment.h"

namespace {
    // The predicate marks the layer's notices about its own settings, which are then left out of
    // the result.
    std::vector<std::string> Problems(const std::string& output) {
        return VelmoraTest::ValidationProblems(output, &VelmoraTest::IsLayerSettingNotice);
    }

    // Evidence that the layer was loaded. Output without such a line is itself reported as a
    // problem, so every case but the last starts with it.
    const std::string layerAtWork =
        "Vulkan general (info): Inserted device layer \"VK_LAYER_KHRONOS_validation\" (lib)\n";
} // namespace

TEST(SampleOutput, FindsTheWarningsAndErrorsAmongTheMessages) {
    struct Case {
        const char* name;
        std::string output;
        // One entry per message, with its continuation lines kept and the final line break
        // dropped: "first\n\tsecond" is a single entry that ends where the next "Vulkan general
        // (info)" line begins.
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"info only", layerAtWork + "Vulkan general (info): Loader Message\n", {}},
        {"an error",
         layerAtWork + "Vulkan validation (error): vkCmdTraceRaysKHR(): bad\n",
         {"Vulkan validation (error): vkCmdTraceRaysKHR(): bad"}},
        {"a warning over several lines",
         layerAtWork + "Vulkan performance (warning): first\n\tsecond\nVulkan general (info): x\n",
         {"Vulkan performance (warning): first\n\tsecond"}},
        {"the layer's own message before the messenger",
         layerAtWork + "Validation Error: [ VUID-x ] | MessageID = 0x1\ntext\n",
         {"Validation Error: [ VUID-x ] | MessageID = 0x1\ntext"}},
        {"setting notices",
         layerAtWork +
             "Validation Warning: [ VALIDATION-SETTINGS ] | MessageID = 0x7f1922d7\nslow\n\n"
             "Vulkan validation (warning): vkCreateDevice(): Warning that validation is "
             "adjusting settings:\n\tForcing shaderInt64 to VK_TRUE\n",
         {}},
        {"no layer",
         "Vulkan general (info): Loader Message\n",
         {"the output shows no validation layer at work"}},
    };
    // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(Problems(c.output), c.problems) << c.name;
    }
}
