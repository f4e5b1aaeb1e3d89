// Loads a SPIR-V file and makes a Vulkan shader module from it, refusing input that fails a check
// before the driver sees it. The constructor calls ReadSpirv, which checks the size, the magic
// number and the instruction framing, and then looks for an entry point matching the requested
// name and stage. The order matters: HasEntryPoint walks the words with no bounds checks of its
// own and relies on the framing having been verified. File and entry point failures are thrown as
// std::runtime_error through Fail, with the path in the message.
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

        constexpr std::size_t headerWords = 5;
        constexpr std::uint32_t opFunctionEnd = 56;

        // A cut-off or damaged module crashes the validation layer and drivers that parse it,
        // so its instruction framing is checked first: after the header, each instruction's
        // first word holds its word count in the high half, the instructions end exactly at
        // the end of the file, and the last one closes a function.
        void CheckFraming(const std::filesystem::path& path,
                          const std::vector<std::uint32_t>& spirv) {
            if (spirv.size() <= headerWords) {
                Fail(path, "is truncated (no instructions after the SPIR-V header)");
            }
            std::uint32_t lastOpcode = 0;
            for (std::size_t at = headerWords; at < spirv.size();) {
                // A function end, for example, is 0x00010038: one word long, opcode 56.
                const std::uint32_t words = spirv[at] >> 16;
                // A count of 0 would keep the loop at the same word forever. Subtracting on the
                // right keeps the comparison free of overflow, as at is below the size here.
                if (words == 0 || words > spirv.size() - at) {
                    Fail(path, "is truncated or damaged (an instruction runs past its end)");
                }
                lastOpcode = spirv[at] & 0xFFFF;
                at += words;
            }
            // A file cut exactly between two instructions gets through the loop, so the last
            // opcode is tested as well.
            if (lastOpcode != opFunctionEnd) {
                Fail(path, "is truncated (it does not end with the end of a function)");
            }
        }

        // The SPIR-V execution model of a shader stage; 0xFFFFFFFF for a stage not listed.
        std::uint32_t ExecutionModel(VkShaderStageFlagBits stage) {
            switch (stage) {
            case VK_SHADER_STAGE_VERTEX_BIT:
                return 0;
            case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT:
                return 1;
            case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT:
                return 2;
            case VK_SHADER_STAGE_GEOMETRY_BIT:
                return 3;
            case VK_SHADER_STAGE_FRAGMENT_BIT:
                return 4;
            case VK_SHADER_STAGE_COMPUTE_BIT:
                return 5;
            case VK_SHADER_STAGE_RAYGEN_BIT_KHR:
                return 5313;
            case VK_SHADER_STAGE_INTERSECTION_BIT_KHR:
                return 5314;
            case VK_SHADER_STAGE_ANY_HIT_BIT_KHR:
                return 5315;
            case VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR:
                return 5316;
            case VK_SHADER_STAGE_MISS_BIT_KHR:
                return 5317;
            case VK_SHADER_STAGE_CALLABLE_BIT_KHR:
                return 5318;
            default:
                // The constructor takes this value as a sign to skip the entry point check.
                return 0xFFFFFFFF;
            }
        }

        // Whether the (framed) module declares `name` as an entry point of the execution
        // model: a pipeline built from a module of another stage crashes the validation layer.
        bool HasEntryPoint(const std::vector<std::uint32_t>& spirv, std::uint32_t model,
                           const std::string& name) {
            constexpr std::uint32_t opEntryPoint = 15;
            // Stepping by the word count terminates only because CheckFraming has ruled out zero
            // counts.
            for (std::size_t at = headerWords; at < spirv.size(); at += spirv[at] >> 16) {
                const std::size_t words = spirv[at] >> 16;
                // The length test comes before spirv[at + 1] is read, so a short instruction at
                // the end of the module is not read past.
                if ((spirv[at] & 0xFFFF) != opEntryPoint || words < 4 || spirv[at + 1] != model) {
                    continue;
                }
                // The name is a nul-terminated string packed into the words after the function.
                std::string declared;
                // Three words precede the name: the opcode word, the execution model and the
                // function id. The bound also takes in the interface ids behind the name, but the
                // nul ends the loop before them.
                for (std::size_t byte = 0; byte < (words - 3) * 4; byte++) {
                    // Characters are packed low byte first: 0x6E69616D yields m, a, i, n.
                    const char c = static_cast<char>(spirv[at + 3 + byte / 4] >> (8 * (byte % 4)));
                    if (c == '\0') {
                        break;
                    }
                    declared += c;
                }
                if (declared == name) {
                    return true;
                }
            }
            return false;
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
        // Handled apart because 0 also passes the multiple-of-4 test and spirv[0] below needs an
        // element.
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
        // Tested before the framing so that an unrelated file is reported as not SPIR-V rather
        // than as damaged.
        if (spirv[0] != spirvMagic) {
            Fail(path, "is not SPIR-V (wrong magic number)");
        }
        CheckFraming(path, spirv);
        return spirv;
    }

    VulkanShader::VulkanShader(const std::filesystem::path& path, std::string entrypoint,
                               VkShaderStageFlagBits stage, VkSpecializationInfo* specilizationInfo)
        : specilizationInfo(specilizationInfo), stage(stage), entrypoint(std::move(entrypoint)) {
        const std::vector<std::uint32_t> spirv = ReadSpirv(path);
        const std::uint32_t model = ExecutionModel(stage);
        // Uses the member because the parameter of the same name has been moved from.
        if (model != 0xFFFFFFFF && !HasEntryPoint(spirv, model, this->entrypoint)) {
            const std::string problem =
                "has no entry point \"" + this->entrypoint + "\" for the shader's stage";
            Fail(path, problem.c_str());
        }
        VkShaderModuleCreateInfo moduleInfo{};
        moduleInfo.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // Vulkan wants the size in bytes although pCode points at words.
        moduleInfo.codeSize = spirv.size() * sizeof(std::uint32_t);
        moduleInfo.pCode = spirv.data();
        // The code is consumed during the call, so the local vector may be freed afterwards.
        Device::CheckVkResult(vkCreateShaderModule(Device::device, &moduleInfo, nullptr, &shader));
    }

    VulkanShader::~VulkanShader() {
        if (shader != VK_NULL_HANDLE) {
            vkDestroyShaderModule(Device::device, shader, nullptr);
        }
    }
} // namespace Velmora
