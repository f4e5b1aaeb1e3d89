module;
#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:ShaderGroups;

export namespace Velmora {
    // One shader as the group planning sees it: something that identifies it (the same shader
    // named twice is one stage) and its stage. Null stands for no shader.
    struct ShaderSlot {
        const void* shader = nullptr;
        VkShaderStageFlagBits stage{};
    };

    // A hit group: each of its three shaders optional, but not all three missing. With an
    // intersection shader the group is procedural, otherwise it is a triangles group.
    struct HitGroupSlots {
        ShaderSlot closestHit;
        ShaderSlot anyHit;
        ShaderSlot intersection;
    };

    // The stage list and the groups of a pipeline: `stages` holds every distinct shader once,
    // in the order first named (ray generation, miss, then each hit group's closest hit, any
    // hit, intersection); `groups` holds the ray-generation, then the miss, then the hit groups,
    // in the order given, naming shaders by their position in `stages`.
    struct ShaderGroupPlan {
        std::vector<const void*> stages;
        std::vector<VkShaderStageFlagBits> stageKinds;
        std::vector<VkRayTracingShaderGroupCreateInfoKHR> groups;
        std::uint32_t raygenCount = 0;
        std::uint32_t missCount = 0;
        std::uint32_t hitCount = 0;
    };

    // Plans the stages and groups of the lists. Raises an error when there is no
    // ray-generation shader, when a list names no shader or one of another stage, or when a
    // hit group has no shader at all.
    inline ShaderGroupPlan PlanShaderGroups(std::span<const ShaderSlot> raygen,
                                            std::span<const ShaderSlot> miss,
                                            std::span<const HitGroupSlots> hitGroups);

    // Raises an error unless 1 <= `requested` <= `deviceLimit` (maxRayRecursionDepth).
    inline void CheckRecursionDepth(std::uint32_t requested, std::uint32_t deviceLimit);

    // The name of a ray-tracing stage, for messages.
    inline const char* StageName(VkShaderStageFlagBits stage);
} // namespace Velmora

namespace Velmora {
    namespace shader_group_detail {
        inline VkRayTracingShaderGroupCreateInfoKHR
        EmptyGroup(VkRayTracingShaderGroupTypeKHR type) {
            VkRayTracingShaderGroupCreateInfoKHR group{};
            group.sType = VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR;
            group.type = type;
            group.generalShader = VK_SHADER_UNUSED_KHR;
            group.closestHitShader = VK_SHADER_UNUSED_KHR;
            group.anyHitShader = VK_SHADER_UNUSED_KHR;
            group.intersectionShader = VK_SHADER_UNUSED_KHR;
            return group;
        }

        inline std::string Where(const char* list, std::size_t index) {
            return std::string(list) + " " + std::to_string(index);
        }

        // The stage index of `slot`, adding it to the plan when it is new; VK_SHADER_UNUSED_KHR
        // for no shader. `where` names the slot in messages.
        inline std::uint32_t StageOf(ShaderGroupPlan& plan, const ShaderSlot& slot,
                                     VkShaderStageFlagBits expected, const std::string& where) {
            if (slot.shader == nullptr) {
                return VK_SHADER_UNUSED_KHR;
            }
            if (slot.stage != expected) {
                throw std::runtime_error("Ray-tracing pipeline: " + where + " is a " +
                                         StageName(slot.stage) + " shader, not a " +
                                         StageName(expected) + " shader");
            }
            const auto found = std::find(plan.stages.begin(), plan.stages.end(), slot.shader);
            if (found != plan.stages.end()) {
                return static_cast<std::uint32_t>(found - plan.stages.begin());
            }
            plan.stages.push_back(slot.shader);
            plan.stageKinds.push_back(slot.stage);
            return static_cast<std::uint32_t>(plan.stages.size() - 1);
        }

        inline void AddGeneralGroups(ShaderGroupPlan& plan, std::span<const ShaderSlot> list,
                                     VkShaderStageFlagBits stage, const char* name) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].shader == nullptr) {
                    throw std::runtime_error("Ray-tracing pipeline: " + Where(name, i) +
                                             " names no shader");
                }
                VkRayTracingShaderGroupCreateInfoKHR group =
                    EmptyGroup(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR);
                group.generalShader = StageOf(plan, list[i], stage, Where(name, i));
                plan.groups.push_back(group);
            }
        }
    } // namespace shader_group_detail

    inline const char* StageName(VkShaderStageFlagBits stage) {
        switch (stage) {
        case VK_SHADER_STAGE_RAYGEN_BIT_KHR:
            return "ray-generation";
        case VK_SHADER_STAGE_MISS_BIT_KHR:
            return "miss";
        case VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR:
            return "closest-hit";
        case VK_SHADER_STAGE_ANY_HIT_BIT_KHR:
            return "any-hit";
        case VK_SHADER_STAGE_INTERSECTION_BIT_KHR:
            return "intersection";
        case VK_SHADER_STAGE_CALLABLE_BIT_KHR:
            return "callable";
        default:
            return "non-ray-tracing";
        }
    }

    inline ShaderGroupPlan PlanShaderGroups(std::span<const ShaderSlot> raygen,
                                            std::span<const ShaderSlot> miss,
                                            std::span<const HitGroupSlots> hitGroups) {
        using namespace shader_group_detail;
        if (raygen.empty()) {
            throw std::runtime_error("Ray-tracing pipeline: no ray-generation shader");
        }
        ShaderGroupPlan plan;
        plan.raygenCount = static_cast<std::uint32_t>(raygen.size());
        plan.missCount = static_cast<std::uint32_t>(miss.size());
        plan.hitCount = static_cast<std::uint32_t>(hitGroups.size());
        AddGeneralGroups(plan, raygen, VK_SHADER_STAGE_RAYGEN_BIT_KHR, "ray-generation shader");
        AddGeneralGroups(plan, miss, VK_SHADER_STAGE_MISS_BIT_KHR, "miss shader");
        for (std::size_t i = 0; i < hitGroups.size(); ++i) {
            const HitGroupSlots& slots = hitGroups[i];
            const std::string where = Where("hit group", i);
            if (slots.closestHit.shader == nullptr && slots.anyHit.shader == nullptr &&
                slots.intersection.shader == nullptr) {
                throw std::runtime_error("Ray-tracing pipeline: " + where + " names no shader");
            }
            VkRayTracingShaderGroupCreateInfoKHR group =
                EmptyGroup(slots.intersection.shader != nullptr
                               ? VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR
                               : VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR);
            group.closestHitShader =
                StageOf(plan, slots.closestHit, VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, where);
            group.anyHitShader =
                StageOf(plan, slots.anyHit, VK_SHADER_STAGE_ANY_HIT_BIT_KHR, where);
            group.intersectionShader =
                StageOf(plan, slots.intersection, VK_SHADER_STAGE_INTERSECTION_BIT_KHR, where);
            plan.groups.push_back(group);
        }
        return plan;
    }

    inline void CheckRecursionDepth(std::uint32_t requested, std::uint32_t deviceLimit) {
        if (requested == 0) {
            throw std::runtime_error("Ray-tracing pipeline: a ray recursion depth of 0 traces "
                                     "no rays; ask for at least 1");
        }
        if (requested > deviceLimit) {
            throw std::runtime_error(
                "Ray-tracing pipeline: ray recursion depth " + std::to_string(requested) +
                " exceeds the device's maxRayRecursionDepth " + std::to_string(deviceLimit));
        }
    }
} // namespace Velmora
