// Counts the Vulkan objects the program creates and destroys, and records the
// acceleration-structure builds it records. The core commands are replaced by the test
// executable's own definitions, which count and go on to the real commands of the device;
// the extension commands, which the framework calls through Device's entry points, are wrapped
// once the device is up (Watch()). Only calls made after Watch() are seen for those.
// support/window_support.cpp replaces vkCreateSemaphore too: an executable links one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>

namespace VelmoraTest {
    enum class VulkanObject {
        Buffer,
        Memory,
        ShaderModule,
        Pipeline,
        AccelerationStructure,
        Image,
        // What a window holds.
        Surface,
        Swapchain,
        CommandBuffer,
        Semaphore,
        // Made for one-off work (compaction's size queries).
        QueryPool,
        Count
    };

    // Live objects of every kind, indexed by VulkanObject.
    using LiveCounts = std::array<std::int64_t, static_cast<std::size_t>(VulkanObject::Count)>;

    // One acceleration-structure build as it was recorded.
    struct RecordedBuild {
        std::size_t command = 0; // which vkCmdBuildAccelerationStructuresKHR call, from 0
        VkAccelerationStructureTypeKHR type{};
        VkBuildAccelerationStructureModeKHR mode{};
        VkBuildAccelerationStructureFlagsKHR flags = 0;
        VkAccelerationStructureKHR source = VK_NULL_HANDLE;
        VkAccelerationStructureKHR destination = VK_NULL_HANDLE;
        VkDeviceAddress scratch = 0;
        std::vector<std::uint32_t> primitiveCounts; // one per geometry
    };

    struct VulkanObjects {
        // Wraps the extension entry points of Device; call once the device is up (again
        // later does nothing).
        static void Watch();
        // Objects of the kind created and not yet destroyed through the counted commands.
        static std::int64_t Live(VulkanObject kind);
        static LiveCounts LiveAll();
        // Objects of the kind created through the counted commands so far, destroyed or not
        // (handles of destroyed objects may come back for new ones).
        static std::int64_t Made(VulkanObject kind);
        // The handle most recently destroyed of the kind (as a number), 0 before any.
        static std::uint64_t LastDestroyed(VulkanObject kind);
        // "buffers 3, memory 3, ..." for failure messages.
        static std::string Summary();

        // Builds recorded since the last ClearBuilds(), while recording is on (the default;
        // off, a build allocates nothing here).
        static void RecordBuilds(bool on);
        static std::vector<RecordedBuild>& Builds();
        static void ClearBuilds();
    };
} // namespace VelmoraTest
