module;
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:ShaderVulkan_impl;
import :ShaderVulkan;
import :Device;

namespace Velmora {
    namespace {
        [[noreturn]] void Fail(const std::filesystem::path& path, const char* problem) {
            std::ostringstream message;
            message << "Shader file " << path << ": " << problem;
            throw std::runtime_error(message.str());
        }
    } // namespace

    std::vector<std::uint32_t> VulkanShader::ReadSpirv(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        if (file.fail()) {
            std::cerr << "Error: Could not open file " << path << std::endl;
            Fail(path, "could not be opened");
        }
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.seekg(0, std::ios::beg);
        if (file.fail() || size < 0) {
            std::cerr << "Error: Could not read data from file" << std::endl;
            Fail(path, "could not be read");
        }
        if (size == 0) {
            Fail(path, "is empty");
        }
        if (size % 4 != 0) {
            Fail(path, "is not a whole number of 32-bit words");
        }
        std::vector<std::uint32_t> spirv(static_cast<std::size_t>(size) / 4);
        file.read(reinterpret_cast<char*>(spirv.data()), size);
        if (file.fail() || file.gcount() != size) {
            std::cerr << "Error: Could not read data from file" << std::endl;
            Fail(path, "could not be read");
        }
        if (spirv[0] != spirvMagic) {
            Fail(path, "is not SPIR-V (wrong magic number)");
        }
        return spirv;
    }

    VulkanShader::VulkanShader(const std::filesystem::path& path, std::string entrypoint,
                               VkShaderStageFlagBits stage, VkSpecializationInfo* specilizationInfo)
        : specilizationInfo(specilizationInfo), stage(stage), entrypoint(std::move(entrypoint)) {
        const std::vector<std::uint32_t> spirv = ReadSpirv(path);
        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        moduleInfo.codeSize = spirv.size() * sizeof(std::uint32_t);
        moduleInfo.pCode = spirv.data();
        Device::CheckVkResult(vkCreateShaderModule(Device::device, &moduleInfo, nullptr, &shader));
    }
} // namespace Velmora
