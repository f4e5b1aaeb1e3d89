/*
 * Checks the Vulkan device layer, first without a GPU and then on a real driver. The device-free
 * tests feed result codes, invented memory tables, messenger calls and hand-built DeviceOffer
 * values to the layer and compare exact strings, indices and scores. The tests on the
 * InitializeVulkan fixture read the handles, properties and entry points that Device keeps as
 * static members. The memory table is part of that shared state, so a test that needs another one
 * swaps it in through a scope guard. Names and sizes expected from the driver are those of
 * lavapipe, a CPU implementation.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
// Last: it imports the module, and headers must come before imports.
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;

namespace {
    // Turns the outcome into one string that a table can compare: the exception's text, or a
    // marker when the call returns. The marker equals none of the expected messages, so a missing
    // throw shows up as a mismatch.
    std::string ErrorOf(VkResult result) {
        try {
            Device::CheckVkResult(result);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(no error)";
    }

    // Replaces the device's memory table for one test and puts the real one back.
    class MemoryTable {
    public:
        // The initialiser list copies the current table before the body overwrites it; assigning
        // first would lose the real one. The Vulkan array has a fixed length of
        // VK_MAX_MEMORY_TYPES, so the list passed in must not be longer.
        explicit MemoryTable(std::vector<VkMemoryPropertyFlags> types)
            : saved(Device::memoryProperties) {
            // Clearing the whole struct also wipes the flags past the new count, so no property of
            // the real device can take part in a search.
            Device::memoryProperties = {};
            Device::memoryProperties.memoryTypeCount = static_cast<std::uint32_t>(types.size());
            for (std::size_t i = 0; i < types.size(); ++i) {
                Device::memoryProperties.memoryTypes[i].propertyFlags = types[i];
            }
        }
        // Restoring in the destructor covers early exits too, such as a failed ASSERT or an
        // exception in the middle of a test.
        ~MemoryTable() { Device::memoryProperties = saved; }

    private:
        VkPhysicalDeviceMemoryProperties saved;
    };

    // Calls the messenger callback directly, with no Vulkan instance involved, and returns what it
    // wrote to standard output. The callback's own return value goes through the optional pointer,
    // which callers interested in the text alone leave null.
    std::string PrintedBy(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                          VkDebugUtilsMessageTypeFlagsEXT type, const char* text,
                          VkBool32* returned = nullptr) {
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessage = text;
        // The capture has to start before the callback runs and end after it. GoogleTest permits
        // one standard output capture at a time, so calls to this helper cannot overlap.
        testing::internal::CaptureStdout();
        const VkBool32 result = onError(severity, type, &data, nullptr);
        if (returned) {
            *returned = result;
        }
        return testing::internal::GetCapturedStdout();
    }

    constexpr VkMemoryPropertyFlags hostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags deviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags hostCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
} // namespace

TEST(CheckVkResult, SuccessReturns) {
    EXPECT_NO_THROW(Device::CheckVkResult(VK_SUCCESS));
}

// Positive codes such as VK_INCOMPLETE and VK_SUBOPTIMAL_KHR are not failures in Vulkan, yet they
// throw here just as errors do. A caller that wants to tolerate them has to look at the result
// before handing it to CheckVkResult. Numbers without a name, positive or negative, share one
// message.
TEST(CheckVkResult, EveryOtherResultRaisesItsName) {
    struct Case {
        VkResult result;
        const char* message;
    };
    for (Case c : {Case{VK_INCOMPLETE, "VK_INCOMPLETE"},
                   Case{VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"}, Case{VK_NOT_READY, "VK_NOT_READY"},
                   Case{VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
                   Case{VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
                   Case{static_cast<VkResult>(123456), "Unhandled VkResult"},
                   Case{static_cast<VkResult>(-123456), "Unhandled VkResult"}}) {
        EXPECT_EQ(ErrorOf(c.result), c.message) << c.result;
    }
}

// Bit i of typeBits allows memory type i, and a type fits when its flags contain the requested
// ones. With typeBits 6, binary 110, type 0 is passed over although it is host-visible, and the
// answer is 1; with 7 it is 0, and with 4 it is 2.
TEST(GetMemoryType, LowestAllowedTypeWithAllRequestedBits) {
    struct Case {
        std::vector<VkMemoryPropertyFlags> types;
        std::uint32_t typeBits;
        VkMemoryPropertyFlags properties;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        // Types 0 to 2 all host-visible; only 1 and 2 allowed.
        {{hostVisible, hostVisible, hostVisible}, 6, hostVisible, 1},
        {{hostVisible, hostVisible, hostVisible}, 7, hostVisible, 0},
        {{hostVisible, hostVisible, hostVisible}, 4, hostVisible, 2},
        // Extra property bits are allowed; missing ones are not.
        {{deviceLocal, deviceLocal | hostVisible | hostCoherent}, 3, hostVisible, 1},
        {{hostVisible, hostVisible | hostCoherent}, 3, hostVisible | hostCoherent, 1},
        // No properties asked: the first allowed type.
        {{deviceLocal, hostVisible}, 2, 0, 1},
    };
    for (const Case& c : cases) {
        // The guard lives for one iteration. It is destroyed before the next one is built, so the
        // copy it saves is the real table and not the one of the case before.
        MemoryTable table(c.types);
        EXPECT_EQ(Device::GetMemoryType(c.typeBits, c.properties), c.expected)
            << "typeBits " << c.typeBits << " properties " << c.properties;
    }
}

// A failed search throws and returns no index. Mask 0xFFFFFFFE clears bit 0 while the table holds
// type 0 alone, so the allowed bits all name types that do not exist.
TEST(GetMemoryType, NoMatchRaises) {
    struct Case {
        std::vector<VkMemoryPropertyFlags> types;
        std::uint32_t typeBits;
        VkMemoryPropertyFlags properties;
    };
    const std::vector<Case> cases = {
        {{deviceLocal, deviceLocal}, 3, hostVisible},
        {{hostVisible, deviceLocal}, 2, hostVisible}, // the matching type is not allowed
        {{hostVisible}, 0, hostVisible},              // nothing allowed
        {{deviceLocal}, 0xFFFFFFFE, deviceLocal},     // allowed bits beyond the count
        {{}, 0xFFFFFFFF, 0},                          // no memory types at all
    };
    for (const Case& c : cases) {
        // Entries past the count are zero, and a request for no properties would match such an
        // entry. The last case therefore passes only if the search stops at memoryTypeCount.
        MemoryTable table(c.types);
        try {
            Device::GetMemoryType(c.typeBits, c.properties);
            ADD_FAILURE() << "no error for typeBits " << c.typeBits;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not find a matching memory type");
        }
    }
}

// Runs the full cross product, 7 types by 6 severities, or 42 lines. Each type word carries its
// own trailing space, so an empty word leaves a single space: "Vulkan (info): the message".
TEST(OnError, OneLinePerMessageWithTypeWordAndSeverityTag) {
    struct Type {
        VkDebugUtilsMessageTypeFlagsEXT type;
        const char* word;
    };
    struct Severity {
        VkDebugUtilsMessageSeverityFlagBitsEXT severity;
        const char* tag;
    };
    const Type types[] = {
        {VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, "general "},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, "validation "},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT, "performance "},
        // Combinations and other bits name no type.
        {VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
             VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
         ""},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
             VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
         ""},
        {VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, ""},
        {0, ""},
    };
    const Severity severities[] = {
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, "(verbose): "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, "(info): "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, "(warning): "},
        {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, "(error): "},
        // Anything else is shown as information.
        {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0x1100), "(info): "},
        {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0), "(info): "},
    };
    for (const Type& t : types) {
        for (const Severity& s : severities) {
            // Starts as VK_TRUE so that the check below proves the callback returned VK_FALSE. In
            // Vulkan, a callback returning VK_TRUE asks for the call that triggered it to be
            // aborted.
            VkBool32 returned = VK_TRUE;
            const std::string printed = PrintedBy(s.severity, t.type, "the message", &returned);
            EXPECT_EQ(printed, std::string("Vulkan ") + t.word + s.tag + "the message\n")
                << "type " << t.type << " severity " << s.severity;
            EXPECT_EQ(returned, VK_FALSE);
        }
    }
}

// The text must be printed as data and not used as a format string: %s stays as it is. The literal
// \\n is a backslash and an n, which also stay, and the real line break after them is the one the
// callback adds.
TEST(OnError, CombinedTypeWarningHasNoTypeWord) {
    EXPECT_EQ(PrintedBy(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                        VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
                        "Layer text: 100%s \\n"),
              "Vulkan (warning): Layer text: 100%s \\n\n");
}

// An empty text still gives a complete line, including the space after the colon and the line
// break.
TEST(OnError, ValidationErrorLine) {
    EXPECT_EQ(PrintedBy(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
                        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, ""),
              "Vulkan validation (error): \n");
}

// The scores are distinct, so two types rank equal only if they are the same type. Zero is kept
// for values the enum does not name, and a device with that score is not chosen.
TEST(PhysicalDeviceChoice, ScoresByType) {
    EXPECT_EQ(Device::ScoreDeviceType(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 5);
    EXPECT_EQ(Device::ScoreDeviceType(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), 4);
    EXPECT_EQ(Device::ScoreDeviceType(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU), 3);
    EXPECT_EQ(Device::ScoreDeviceType(VK_PHYSICAL_DEVICE_TYPE_CPU), 2);
    EXPECT_EQ(Device::ScoreDeviceType(VK_PHYSICAL_DEVICE_TYPE_OTHER), 1);
    EXPECT_EQ(Device::ScoreDeviceType(static_cast<VkPhysicalDeviceType>(42)), 0);
}

// The result is a position in the input list, and a later device replaces the current best only
// with a higher score. For cpu, cpu, integrated, integrated the scores are 2, 2, 4, 4, so index 2
// wins; for other, unknown, cpu they are 1, 0, 2, which also gives 2.
TEST(PhysicalDeviceChoice, BestTypeWinsFirstAmongEquals) {
    constexpr auto discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    constexpr auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    constexpr auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    constexpr auto other = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    constexpr auto unknown = static_cast<VkPhysicalDeviceType>(42);
    struct Case {
        std::vector<VkPhysicalDeviceType> types;
        std::optional<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {{integrated, discrete}, 1},
        {{discrete, discrete}, 0},
        {{discrete, integrated}, 0},
        {{cpu}, 0},
        {{other, unknown, cpu}, 2},
        {{unknown, other}, 1},
        {{cpu, cpu, integrated, integrated}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Device::ChoosePhysicalDevice(c.types), c.expected);
    }
}

// An empty optional keeps "no device" apart from index 0, which is a valid choice. An empty list
// and a list in which every score is 0 end the same way.
TEST(PhysicalDeviceChoice, NoDeviceOfAKnownTypeChoosesNone) {
    EXPECT_EQ(Device::ChoosePhysicalDevice({}), std::nullopt);
    const std::vector<VkPhysicalDeviceType> unknown = {static_cast<VkPhysicalDeviceType>(42),
                                                       VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM};
    EXPECT_EQ(Device::ChoosePhysicalDevice(unknown), std::nullopt);
}

namespace {
    // The macro packs major, minor and patch from high to low bits, so versions of the same
    // variant can be compared as plain integers.
    constexpr std::uint32_t version14 = VK_MAKE_API_VERSION(0, 1, 4, 354);

    // A device that offers everything, as lavapipe does (with an extension more).
    DeviceOffer Complete(const char* name, VkPhysicalDeviceType type) {
        // Extensions and features start empty and are filled from the program's own requirement
        // lists, so a requirement added there becomes part of this offer without a change here.
        DeviceOffer offer{name, type, version14, {}, {}};
        offer.extensions.assign(std::begin(deviceExtensionNames), std::end(deviceExtensionNames));
        // The extra name goes between required ones, so a check that compared the lists by
        // position would fail; the names have to be searched for.
        offer.extensions.insert(offer.extensions.begin() + 2, "VK_KHR_present_id");
        for (const RequiredFeature& feature : RequiredDeviceFeatures()) {
            offer.features.emplace_back(feature.name);
        }
        return offer;
    }

    // Works on a copy, so the offer passed in stays complete. A name is erased from both lists,
    // which lets callers mix extension and feature names; one that is in neither list changes
    // nothing.
    DeviceOffer Without(DeviceOffer offer, std::vector<std::string> names) {
        for (const std::string& name : names) {
            std::erase(offer.extensions, name);
            std::erase(offer.features, name);
        }
        return offer;
    }

    DeviceOffer AtVersion(DeviceOffer offer, std::uint32_t version) {
        offer.apiVersion = version;
        return offer;
    }

    const DeviceOffer llvmpipe = Complete("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU);

    // The error ChooseDevice raises, or the index it chose.
    std::variant<std::size_t, std::string> Choice(const std::vector<DeviceOffer>& offers) {
        // Folds both outcomes into one variant, so a case can expect an index or a message with a
        // single comparison. Two variants holding different alternatives compare unequal, so an
        // index where an error was expected fails too.
        try {
            return ChooseDevice(offers);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
    }
} // namespace

// MissingRequirements lists the gaps in a fixed order: Vulkan version, then extensions, then
// features. A feature is left out when the extension or the core version that brings it is already
// reported, so one cause is named once.
TEST(DeviceRequirements, TheMessageNamesTheDeviceAndEverythingItLacks) {
    struct Case {
        const char* what;
        DeviceOffer offer;
        const char* message; // empty: it lacks nothing
    };
    // In the "several" case Vulkan is 1.3, which has bufferDeviceAddress in its core, so that
    // feature is still reported; at 1.1 it is covered by the version. The last case spells out the
    // full requirement lists, so its text must change whenever a requirement is added, removed or
    // moved.
    const Case cases[] = {
        {"everything", llvmpipe, ""},
        {"no descriptor heaps: the extension, not its feature as well",
         Without(llvmpipe, {"VK_EXT_descriptor_heap", "descriptorHeap"}),
         "llvmpipe lacks VK_EXT_descriptor_heap"},
        {"the extension without its feature", Without(llvmpipe, {"rayTracingPipeline"}),
         "llvmpipe lacks feature rayTracingPipeline"},
        {"an older Vulkan", AtVersion(llvmpipe, VK_MAKE_API_VERSION(0, 1, 3, 280)),
         "llvmpipe lacks Vulkan 1.4"},
        {"several, in the order of the lists",
         AtVersion(Without(llvmpipe,
                           {"bufferDeviceAddress", "VK_EXT_descriptor_heap", "descriptorHeap",
                            "shaderInt16", "VK_KHR_ray_tracing_pipeline", "rayTracingPipeline"}),
                   VK_MAKE_API_VERSION(0, 1, 3, 0)),
         "llvmpipe lacks Vulkan 1.4, VK_KHR_ray_tracing_pipeline, VK_EXT_descriptor_heap, "
         "feature shaderInt16, feature bufferDeviceAddress"},
        {"Vulkan 1.1: the features of 1.2's core go with the version",
         AtVersion(Without(llvmpipe, {"runtimeDescriptorArray", "bufferDeviceAddress"}),
                   VK_MAKE_API_VERSION(0, 1, 1, 0)),
         "llvmpipe lacks Vulkan 1.4"},
        {"no extension and no feature",
         DeviceOffer{"Old GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, version14, {}, {}},
         "Old GPU lacks VK_KHR_swapchain, VK_KHR_spirv_1_4, VK_KHR_shader_float_controls, "
         "VK_KHR_acceleration_structure, VK_KHR_ray_tracing_pipeline, VK_EXT_descriptor_heap, "
         "VK_KHR_deferred_host_operations, VK_KHR_maintenance5, VK_KHR_shader_untyped_pointers, "
         "feature samplerAnisotropy, feature shaderInt16, feature runtimeDescriptorArray, "
         "feature bufferDeviceAddress, feature storageBuffer16BitAccess"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> missing = MissingRequirements(c.offer);
        EXPECT_EQ(missing.empty() ? "" : LacksMessage(c.offer, missing), c.message);
        // The device that lacks something is refused with that message, alone.
        if (!missing.empty()) {
            EXPECT_EQ(Choice({c.offer}), (std::variant<std::size_t, std::string>(c.message)));
        }
    }
}

// Completeness is judged before type: a discrete GPU without descriptor heaps loses to a complete
// integrated one, although its type scores higher. If no device is complete, the reasons are
// joined with "; " by type rank, so GPU comes before llvmpipe although it is second in the input.
// Unknown types are treated as if no device were there.
TEST(DeviceRequirements, ChoosesTheBestTypeAmongDevicesThatLackNothing) {
    const DeviceOffer discrete = Complete("GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    const DeviceOffer integrated = Complete("iGPU", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    const DeviceOffer other = Complete("Other", VK_PHYSICAL_DEVICE_TYPE_OTHER);
    const DeviceOffer unknown = Complete("Unknown", static_cast<VkPhysicalDeviceType>(42));
    const DeviceOffer noHeaps = Without(discrete, {"VK_EXT_descriptor_heap", "descriptorHeap"});
    const DeviceOffer noRays =
        Without(llvmpipe, {"VK_KHR_ray_tracing_pipeline", "rayTracingPipeline"});
    struct Case {
        const char* what;
        std::vector<DeviceOffer> offers;
        // The cases write std::size_t explicitly because the variant's constructor refuses a plain
        // int, whose conversion would be narrowing.
        std::variant<std::size_t, std::string> chosen;
    };
    const Case cases[] = {
        {"lavapipe alone", {llvmpipe}, std::size_t{0}},
        {"discrete over integrated", {integrated, discrete}, std::size_t{1}},
        {"integrated over a discrete that lacks something", {noHeaps, integrated}, std::size_t{1}},
        {"the first of two equals", {discrete, discrete}, std::size_t{0}},
        {"CPU over other", {other, llvmpipe}, std::size_t{1}},
        {"a CPU that lacks something is no choice", {noRays, other}, std::size_t{1}},
        {"never a device of unknown type", {unknown, llvmpipe}, std::size_t{1}},
        {"none complete: each, best type first",
         {noRays, noHeaps},
         std::string(
             "GPU lacks VK_EXT_descriptor_heap; llvmpipe lacks VK_KHR_ray_tracing_pipeline")},
        {"no device", {}, std::string("No Vulkan physical device found")},
        {"only unknown types", {unknown}, std::string("No Vulkan physical device found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Choice(c.offers), c.chosen);
    }
}

class InitializeVulkan : public VelmoraTest::VulkanTest {};

TEST_F(InitializeVulkan, CreatesEverythingOnLavapipe) {
    EXPECT_NE(Device::instance, VK_NULL_HANDLE);
    EXPECT_NE(Device::debugMessenger, VK_NULL_HANDLE);
    // Asserted, unlike its neighbours, because the queries below pass this handle to Vulkan and
    // cannot go on without it.
    ASSERT_NE(Device::physDevice, VK_NULL_HANDLE);
    EXPECT_NE(Device::device, VK_NULL_HANDLE);
    EXPECT_NE(Device::queue, VK_NULL_HANDLE);
    EXPECT_NE(Device::commandPool, VK_NULL_HANDLE);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(Device::physDevice, &properties);
    EXPECT_EQ(properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_NE(std::string(properties.deviceName).find("llvmpipe"), std::string::npos);
    EXPECT_GE(properties.apiVersion, VK_MAKE_API_VERSION(0, 1, 4, 0));

    // The usual two calls: with a null array Vulkan reports how many families there are, and the
    // second call fills a vector of that size.
    std::uint32_t familyCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &familyCount, families.data());
    // Guards the indexing on the next line, which would read past the vector if the stored index
    // were out of range.
    ASSERT_LT(Device::queueFamilyIndex, familyCount);
    EXPECT_TRUE(families[Device::queueFamilyIndex].queueFlags & VK_QUEUE_GRAPHICS_BIT);
    EXPECT_GT(Device::memoryProperties.memoryTypeCount, 0u);
}

// Vulkan fills a chain of property structs by following pNext until it meets null, so the links
// must still be intact after the query. The exact sizes are the ones lavapipe reports, and another
// driver may give different ones; the recursion depth is checked against the minimum of 1 instead.
TEST_F(InitializeVulkan, FillsTheDevicePropertiesThroughTheChain) {
    // The chain itself is left as it was set up statically.
    EXPECT_EQ(Device::rayTracingProperties.pNext, &Device::descriptorHeapProperties);
    EXPECT_EQ(Device::descriptorHeapProperties.pNext, nullptr);

    const auto& rt = Device::rayTracingProperties;
    EXPECT_EQ(rt.shaderGroupHandleSize, 32u);
    EXPECT_EQ(rt.shaderGroupHandleAlignment, 16u);
    EXPECT_EQ(rt.shaderGroupBaseAlignment, 32u);
    EXPECT_GE(rt.maxRayRecursionDepth, 1u);

    const auto& heap = Device::descriptorHeapProperties;
    EXPECT_EQ(heap.imageDescriptorSize, 64u);
    EXPECT_EQ(heap.bufferDescriptorSize, 16u);
    EXPECT_EQ(heap.samplerDescriptorSize, 32u);
    EXPECT_EQ(heap.minResourceHeapReservedRange, 0u);
    EXPECT_EQ(heap.minSamplerHeapReservedRange, 0u);

    EXPECT_EQ(
        Device::accelerationStructureProperties.minAccelerationStructureScratchOffsetAlignment, 8u);
}

// Extension functions are fetched by name at run time, and a failed lookup gives a null pointer
// that would crash at its first call. One of them is also called, which shows the pointer works:
// its 64 agrees with imageDescriptorSize above.
TEST_F(InitializeVulkan, LoadsTheElevenExtensionEntryPoints) {
    EXPECT_NE(Device::vkGetAccelerationStructureBuildSizesKHR, nullptr);
    EXPECT_NE(Device::vkCreateAccelerationStructureKHR, nullptr);
    EXPECT_NE(Device::vkCmdBuildAccelerationStructuresKHR, nullptr);
    EXPECT_NE(Device::vkGetAccelerationStructureDeviceAddressKHR, nullptr);
    EXPECT_NE(Device::vkCreateRayTracingPipelinesKHR, nullptr);
    EXPECT_NE(Device::vkGetRayTracingShaderGroupHandlesKHR, nullptr);
    EXPECT_NE(Device::vkCmdTraceRaysKHR, nullptr);
    EXPECT_NE(Device::vkCmdBindResourceHeapEXT, nullptr);
    EXPECT_NE(Device::vkCmdBindSamplerHeapEXT, nullptr);
    EXPECT_NE(Device::vkWriteResourceDescriptorsEXT, nullptr);
    EXPECT_NE(Device::vkGetPhysicalDeviceDescriptorSizeEXT, nullptr);
    EXPECT_EQ(Device::vkGetPhysicalDeviceDescriptorSizeEXT(Device::physDevice,
                                                           VK_DESCRIPTOR_TYPE_STORAGE_IMAGE),
              64u);
}

TEST_F(InitializeVulkan, CommandPoolAndQueueRunWork) {
    VelmoraTest::SubmitAndWait([](VkCommandBuffer) {});
}

TEST_F(InitializeVulkan, ValidationMessagesReachTheRecorder) {
    // A harmless mistake: a buffer without any usage.
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 16;
    info.usage = 0;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Starting from a null handle keeps the destroy call valid even when creation fails, since
    // Vulkan ignores a null buffer there.
    VkBuffer buffer = VK_NULL_HANDLE;
    vkCreateBuffer(Device::device, &info, nullptr, &buffer);
    vkDestroyBuffer(Device::device, buffer, nullptr);
    const std::vector<std::string> messages = VelmoraTest::VulkanMessages::Take();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("error"), std::string::npos) << messages[0];
}

// Sends the real device through the same rules as the invented offers above. Searching backwards
// from position 0 can match only at the start, so the reported name may continue after "llvmpipe".
TEST_F(InitializeVulkan, LavapipeOffersEverythingTheFrameworkNeeds) {
    const DeviceOffer offer = QueryDeviceOffer(Device::physDevice);
    EXPECT_EQ(offer.name.rfind("llvmpipe", 0), 0u) << offer.name;
    EXPECT_EQ(MissingRequirements(offer), std::vector<std::string>{});
    EXPECT_EQ(ChooseDevice(std::vector<DeviceOffer>{offer}), 0u);
}
