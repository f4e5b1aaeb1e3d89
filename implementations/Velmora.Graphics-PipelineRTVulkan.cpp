// Builds a ray tracing pipeline and the shader binding table from which its shaders are launched.
// Both Init overloads end in Create: one takes ready-made group lists and a table of stages, the
// other plans stages and groups from shader objects. Create makes the pipeline, fetches the group
// handles, copies them into a host-visible buffer and derives the address regions that a trace
// command needs. Groups must stay in the order ray generation, miss, hit throughout, because the
// handles are split by counts alone.
module;
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:PipelineRTVulkan_impl;
import :PipelineRTVulkan;
import :Device;
import :VulkanBuffer;
import :ShaderVulkan;
import :ShaderBindingTableVulkan;
import :ShaderGroups;

namespace Velmora {
    namespace {
        // Copies `count` handles into consecutive records starting at `records`.
        void CopyHandles(unsigned char* records, const std::uint8_t* handles, std::uint32_t count,
                         std::uint32_t handleSize, std::uint32_t stride) {
            for (std::uint32_t i = 0; i < count; ++i) {
                // Handles are packed tightly in the source but spaced by the stride in the table.
                // With a handle size of 32 and a stride of 64, handle 2 is read from byte 64 and
                // written at byte 128.
                std::memcpy(records + std::size_t{i} * stride,
                            handles + std::size_t{i} * handleSize, handleSize);
            }
        }

        VkStridedDeviceAddressRegionKHR Region(VkDeviceAddress base, std::uint64_t offset,
                                               std::uint32_t stride, std::uint64_t size) {
            return {base + offset, stride, size};
        }
    } // namespace

    PipelineRTVulkan::~PipelineRTVulkan() {
        if (pipeline != VK_NULL_HANDLE) {
            // A submitted trace may still be using the pipeline, and destroying it then is not
            // allowed.
            vkQueueWaitIdle(Device::queue);
            vkDestroyPipeline(Device::device, pipeline, nullptr);
        }
    }

    void PipelineRTVulkan::CheckTableAddress(VkDeviceAddress address, std::uint32_t baseAlignment) {
        // An alignment of 0 or 1 asks for nothing, and skipping 0 also avoids a division by zero.
        // With an alignment of 64, address 4160 passes (65 * 64) and 4128 throws.
        if (baseAlignment > 1 && address % baseAlignment != 0) {
            throw std::runtime_error(
                "Shader binding table at device address " + std::to_string(address) +
                ", not a multiple of shaderGroupBaseAlignment " + std::to_string(baseAlignment));
        }
    }

    void PipelineRTVulkan::Init(VkCommandBuffer cmd,
                                std::span<VkRayTracingShaderGroupCreateInfoKHR> raygenGroups,
                                std::span<VkRayTracingShaderGroupCreateInfoKHR> missGroups,
                                std::span<VkRayTracingShaderGroupCreateInfoKHR> hitGroups,
                                ShaderBindingTableVulkan& shaderTable) {
        const auto R = static_cast<std::uint32_t>(raygenGroups.size());
        const auto M = static_cast<std::uint32_t>(missGroups.size());
        const auto H = static_cast<std::uint32_t>(hitGroups.size());
        std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups;
        // Widening the first operand keeps the whole sum out of 32-bit arithmetic.
        groups.reserve(std::size_t{R} + M + H);
        groups.insert(groups.end(), raygenGroups.begin(), raygenGroups.end());
        groups.insert(groups.end(), missGroups.begin(), missGroups.end());
        groups.insert(groups.end(), hitGroups.begin(), hitGroups.end());
        // The groups refer to their stages by index into shaderStages, so that list must keep the
        // order it had when the groups were written. The recursion depth is the class's own value,
        // as this overload receives none.
        Create(cmd, shaderTable.shaderStages, groups, R, M, H, maxRecursionDepth);
    }

    // Reduces the shader objects to slots of identity and stage, then lets PlanShaderGroups decide
    // on stages and groups. The plan keeps pointers to the shaders, so they must outlive its use
    // in Init.
    ShaderGroupPlan PipelineRTVulkan::Plan(const RayTracingShaders& shaders) {
        const auto slot = [](const VulkanShader* shader) {
            // A null shader becomes an empty slot instead of being skipped, so positions are kept
            // and a hit group may lack some of its three shaders.
            return shader == nullptr ? ShaderSlot{} : ShaderSlot{shader, shader->stage};
        };
        std::vector<ShaderSlot> raygen, miss;
        std::vector<HitGroupSlots> hits;
        for (const VulkanShader* shader : shaders.raygen) {
            raygen.push_back(slot(shader));
        }
        for (const VulkanShader* shader : shaders.miss) {
            miss.push_back(slot(shader));
        }
        for (const HitGroup& group : shaders.hitGroups) {
            hits.push_back({slot(group.closestHit), slot(group.anyHit), slot(group.intersection)});
        }
        return PlanShaderGroups(raygen, miss, hits);
    }

    void PipelineRTVulkan::Init(VkCommandBuffer cmd, const RayTracingShaders& shaders) {
        // Checked before any planning, so that an excessive depth fails early; Create checks again
        // because the other overload arrives there unchecked.
        CheckRecursionDepth(shaders.recursionDepth,
                            Device::rayTracingProperties.maxRayRecursionDepth);
        const ShaderGroupPlan plan = Plan(shaders);
        // The plan names each shader by the object given, so the stage list is made from them.
        std::vector<VkPipelineShaderStageCreateInfo> stages;
        stages.reserve(plan.stages.size());
        for (const void* stage : plan.stages) {
            // The cast is valid because Plan fills the slots with VulkanShader pointers only.
            // Stages are appended in plan order, which the indices inside plan.groups depend on.
            stages.push_back(
                ShaderBindingTableVulkan::StageOf(*static_cast<const VulkanShader*>(stage)));
        }
        Create(cmd, stages, plan.groups, plan.raygenCount, plan.missCount, plan.hitCount,
               shaders.recursionDepth);
    }

    void PipelineRTVulkan::Create(VkCommandBuffer cmd,
                                  std::span<const VkPipelineShaderStageCreateInfo> stages,
                                  std::span<const VkRayTracingShaderGroupCreateInfoKHR> groups,
                                  std::uint32_t R, std::uint32_t M, std::uint32_t H,
                                  std::uint32_t recursionDepth) {
        const VkPhysicalDeviceRayTracingPipelinePropertiesKHR& rt = Device::rayTracingProperties;
        const ShaderBindingTableLayout layout =
            ComputeLayout(rt.shaderGroupHandleSize, rt.shaderGroupHandleAlignment,
                          rt.shaderGroupBaseAlignment, R, M, H);
        // Limits the table and the pipeline must respect on this device.
        CheckRecursionDepth(recursionDepth, rt.maxRayRecursionDepth);
        // The stride comes from device alignment rules, so it is held against the device's maximum
        // before any object is created.
        if (layout.stride > rt.maxShaderGroupStride) {
            throw std::runtime_error("Shader binding table stride exceeds maxShaderGroupStride");
        }

        // No layout: every resource reaches the shaders through the descriptor heaps.
        VkPipelineCreateFlags2CreateInfo flags2{};
        flags2.sType = VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO;
        flags2.flags = VK_PIPELINE_CREATE_2_DESCRIPTOR_HEAP_BIT_EXT;

        VkRayTracingPipelineCreateInfoKHR rtPipelineInfo{};
        rtPipelineInfo.sType = VK_STRUCTURE_TYPE_RAY_TRACING_PIPELINE_CREATE_INFO_KHR;
        rtPipelineInfo.pNext = &flags2;
        // Vulkan takes the flags from the chained flags2 structure and ignores this field.
        rtPipelineInfo.flags = 0;
        rtPipelineInfo.stageCount = static_cast<std::uint32_t>(stages.size());
        rtPipelineInfo.pStages = stages.data();
        rtPipelineInfo.groupCount = static_cast<std::uint32_t>(groups.size());
        rtPipelineInfo.pGroups = groups.data();
        rtPipelineInfo.maxPipelineRayRecursionDepth = recursionDepth;
        rtPipelineInfo.layout = VK_NULL_HANDLE;
        rtPipelineInfo.basePipelineHandle = VK_NULL_HANDLE;
        rtPipelineInfo.basePipelineIndex = 0;
        Device::CheckVkResult(
            Device::vkCreateRayTracingPipelinesKHR(Device::device, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                   1, &rtPipelineInfo, nullptr, &pipeline));

        const std::uint32_t handleSize = rt.shaderGroupHandleSize;
        const std::uint32_t dataSize = handleSize * rtPipelineInfo.groupCount;
        shaderHandles.resize(dataSize);
        // Handles come back tightly packed in group order: with R = 1, M = 2 and H = 3, handle 0
        // is ray generation, 1 and 2 are miss, and 3 to 5 are hit.
        Device::CheckVkResult(Device::vkGetRayTracingShaderGroupHandlesKHR(
            Device::device, pipeline, 0, rtPipelineInfo.groupCount, dataSize,
            shaderHandles.data()));

        sbtBuffer.Create(VK_BUFFER_USAGE_SHADER_BINDING_TABLE_BIT_KHR |
                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                         static_cast<std::uint32_t>(layout.bufferSize));
        // The address is known only once the buffer exists, and a misaligned one is refused before
        // any region is built on it.
        CheckTableAddress(sbtBuffer.address, rt.shaderGroupBaseAlignment);
        const std::uint8_t* handles = shaderHandles.data();
        CopyHandles(sbtBuffer.value + layout.raygenOffset, handles, R, handleSize, layout.stride);
        // Steps over the ray generation handles in packed units of handleSize, not in table
        // strides, since this pointer walks the source array.
        handles += std::size_t{R} * handleSize;
        CopyHandles(sbtBuffer.value + layout.missOffset, handles, M, handleSize, layout.stride);
        handles += std::size_t{M} * handleSize;
        CopyHandles(sbtBuffer.value + layout.hitOffset, handles, H, handleSize, layout.stride);
        // Must follow all three copies; it names the ray tracing stage as the reader of the table.
        sbtBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                              VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR);

        const VkDeviceAddress base = sbtBuffer.address;
        raygenRegion = Region(base, layout.raygenOffset, layout.stride, layout.raygenSize);
        missRegion = Region(base, layout.missOffset, layout.stride, layout.missSize);
        hitRegion = Region(base, layout.hitOffset, layout.stride, layout.hitSize);
        // No callable shaders are supported, but vkCmdTraceRaysKHR still needs a region, and an
        // empty one is valid.
        callableRegion = {0, 0, 0};
    }
} // namespace Velmora
