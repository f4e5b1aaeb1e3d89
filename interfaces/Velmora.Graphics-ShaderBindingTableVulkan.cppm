module;
#include <span>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:ShaderBindingTableVulkan;
import :ShaderVulkan;

export namespace Velmora {
    // The pipeline's shader stages, one per shader in the given order: a shader's position
    // is the index the shader groups name. Valid while the shaders live where they are.
    struct ShaderBindingTableVulkan {
        std::vector<VkPipelineShaderStageCreateInfo> shaderStages;

        void Init(std::span<VulkanShader> shaders) {
            shaderStages.reserve(shaderStages.size() + shaders.size());
            for (const VulkanShader& shader : shaders) {
                shaderStages.push_back(StageOf(shader));
            }
        }

        // The stage description of one shader, pointing into it.
        static VkPipelineShaderStageCreateInfo StageOf(const VulkanShader& shader) {
            VkPipelineShaderStageCreateInfo stageInfo{};
            stageInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stageInfo.stage = shader.stage;
            stageInfo.module = shader.shader;
            stageInfo.pName = shader.entrypoint.c_str();
            stageInfo.pSpecializationInfo = shader.specilizationInfo;
            return stageInfo;
        }
    };
} // namespace Velmora
