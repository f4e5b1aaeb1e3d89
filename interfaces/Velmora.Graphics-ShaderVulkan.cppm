module;
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:ShaderVulkan;

export namespace Velmora {
    // One SPIR-V file as a shader module, with the stage, entry point and specialisation
    // a pipeline stage needs. The stage list points into the object, so it neither copies
    // nor moves.
    struct VulkanShader {
        std::vector<VkSpecializationMapEntry> specilizations;
        VkSpecializationInfo* specilizationInfo = nullptr;
        VkShaderStageFlagBits stage{};
        std::string entrypoint;
        VkShaderModule shader = VK_NULL_HANDLE;

        static constexpr std::uint32_t spirvMagic = 0x07230203;

        // Reads `path` and creates the module. A file that cannot be opened or read, is
        // empty, is not a whole number of 32-bit words or is not SPIR-V raises an error
        // naming the file; no module is built from it.
        VulkanShader(const std::filesystem::path& path, std::string entrypoint,
                     VkShaderStageFlagBits stage, VkSpecializationInfo* specilizationInfo);
        VulkanShader(const VulkanShader&) = delete;
        VulkanShader& operator=(const VulkanShader&) = delete;
        // Destroys the module. A pipeline keeps what it needs of its modules, so they may go
        // as soon as the pipelines made from them exist.
        ~VulkanShader();

        // The words of a SPIR-V file, checked as above.
        static std::vector<std::uint32_t> ReadSpirv(const std::filesystem::path& path);
    };
} // namespace Velmora
