module;
#include <cstdint>
#include <span>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:PipelineRTVulkan;
import :Types;
import :VulkanBuffer;
import :ShaderVulkan;
import :ShaderBindingTableVulkan;
import :ShaderGroups;

export namespace Velmora {
    // Byte offsets of the binding table's regions from the start of its buffer.
    struct ShaderBindingTableLayout {
        std::uint32_t stride = 0;
        std::uint64_t raygenOffset = 0;
        std::uint64_t raygenSize = 0;
        std::uint64_t missOffset = 0;
        std::uint64_t missSize = 0;
        std::uint64_t hitOffset = 0;
        std::uint64_t hitSize = 0;
        std::uint64_t bufferSize = 0;
    };

    // A hit group of a pipeline; each shader optional, at least one given. With an
    // intersection shader the group is procedural, otherwise it is a triangles group.
    struct HitGroup {
        VulkanShader* closestHit = nullptr;
        VulkanShader* anyHit = nullptr;
        VulkanShader* intersection = nullptr;
    };

    // What a ray-tracing pipeline is made of: its ray-generation shaders, miss shaders (miss
    // index k of a trace is miss[k]) and hit groups (hit-group record k is hitGroups[k]), and
    // the ray recursion depth its shaders need. A shader named twice is one stage.
    struct RayTracingShaders {
        std::vector<VulkanShader*> raygen;
        std::vector<VulkanShader*> miss;
        std::vector<HitGroup> hitGroups;
        std::uint32_t recursionDepth = 1;
    };

    // The scene's ray-tracing pipeline, created for descriptor heaps (no layout), and its
    // shader binding table in host-visible memory.
    struct PipelineRTVulkan {
        VkPipeline pipeline = VK_NULL_HANDLE;
        std::vector<std::uint8_t> shaderHandles;
        VulkanBuffer<unsigned char, true, true> sbtBuffer;
        VkStridedDeviceAddressRegionKHR raygenRegion{};
        VkStridedDeviceAddressRegionKHR missRegion{};
        VkStridedDeviceAddressRegionKHR hitRegion{};
        VkStridedDeviceAddressRegionKHR callableRegion{};

        static constexpr std::uint32_t maxRecursionDepth = 1;

    private:
        // Creates the pipeline and its table from a complete stage list and the groups in
        // pipeline order (R ray-generation, M miss, H hit groups).
        void Create(VkCommandBuffer cmd, std::span<const VkPipelineShaderStageCreateInfo> stages,
                    std::span<const VkRayTracingShaderGroupCreateInfoKHR> groups, std::uint32_t R,
                    std::uint32_t M, std::uint32_t H, std::uint32_t recursionDepth);

    public:
        PipelineRTVulkan() = default;
        PipelineRTVulkan(const PipelineRTVulkan&) = delete;
        PipelineRTVulkan& operator=(const PipelineRTVulkan&) = delete;
        // Destroys the pipeline once the queue has finished the work that may trace with it;
        // the binding table's buffer follows with the members.
        ~PipelineRTVulkan();

        // Creates the pipeline from the stage list and the groups (ray generation, then
        // miss, then hit: that concatenation numbers them), fills the binding table and
        // records into `cmd` the barrier that makes it visible to ray tracing.
        void Init(VkCommandBuffer cmd, std::span<VkRayTracingShaderGroupCreateInfoKHR> raygenGroups,
                  std::span<VkRayTracingShaderGroupCreateInfoKHR> missGroups,
                  std::span<VkRayTracingShaderGroupCreateInfoKHR> hitGroups,
                  ShaderBindingTableVulkan& shaderTable);

        // Creates the pipeline from the shader lists: plans its stages and groups
        // (PlanShaderGroups), lays out and fills the binding table and records the barrier as
        // above. Raises an error for lists PlanShaderGroups refuses and for a recursion depth
        // the device does not offer, before anything is created. The shaders need to live
        // only during the call.
        void Init(VkCommandBuffer cmd, const RayTracingShaders& shaders);

        // The stage list and groups the lists give.
        static ShaderGroupPlan Plan(const RayTracingShaders& shaders);

        // Every region starts on a multiple of the base alignment only if the buffer does:
        // raises an error naming the address otherwise.
        static void CheckTableAddress(VkDeviceAddress address, std::uint32_t baseAlignment);

        // The table's layout for `raygen`, `miss` and `hit` groups with the given handle size
        // and alignments: records of AlignUp(handleSize, handleAlignment) bytes, each
        // region starting on a multiple of the base alignment.
        static constexpr ShaderBindingTableLayout
        ComputeLayout(std::uint32_t handleSize, std::uint32_t handleAlignment,
                      std::uint32_t baseAlignment, std::uint32_t raygen, std::uint32_t miss,
                      std::uint32_t hit) {
            ShaderBindingTableLayout layout;
            layout.stride = AlignUp(handleSize, handleAlignment);
            layout.raygenOffset = 0;
            layout.raygenSize = std::uint64_t{raygen} * layout.stride;
            layout.missOffset = AlignUp(layout.raygenOffset + layout.raygenSize, baseAlignment);
            layout.missSize = std::uint64_t{miss} * layout.stride;
            layout.hitOffset = AlignUp(layout.missOffset + layout.missSize, baseAlignment);
            layout.hitSize = std::uint64_t{hit} * layout.stride;
            layout.bufferSize = layout.hitOffset + layout.hitSize;
            return layout;
        }
    };
} // namespace Velmora
