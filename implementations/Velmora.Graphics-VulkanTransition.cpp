// Records the pipeline barriers that move images between layouts and order memory accesses on
// buffers and acceleration structures. The barrier functions only record into the given command
// buffer; nothing is submitted or waited for on the host. General image transitions derive stages
// and accesses from the old and new layouts through two tables, while the named helpers for
// swapchain, offscreen and sampled images pass explicit masks, chiefly for ray tracing. The caller
// tracks the layout an image is in: no state is kept here, and a wrong old layout is not detected.
module;
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
#include <vulkan/vk_enum_string_helper.h>
module Velmora.Graphics:VulkanTransition_impl;
import :VulkanTransition;

namespace Velmora {
    namespace {
        VkImageMemoryBarrier ImageBarrier(VkImage image, VkAccessFlags src_access_mask,
                                          VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                                          VkImageLayout new_layout,
                                          const VkImageSubresourceRange& subresource_range) {
            VkImageMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.pNext = nullptr;
            barrier.srcAccessMask = src_access_mask;
            barrier.dstAccessMask = dst_access_mask;
            barrier.oldLayout = old_layout;
            barrier.newLayout = new_layout;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = subresource_range;
            return barrier;
        }

        // The masks of a layout-driven transition. The stage table is consulted first, so an
        // unknown old layout fails there.
        struct DerivedMasks {
            VkPipelineStageFlags srcStages;
            VkPipelineStageFlags dstStages;
            VkAccessFlags srcAccess;
            VkAccessFlags dstAccess;
        };

        // The same error in every build type: a barrier with masks made up for an unknown
        // layout would be a silent hazard.
        [[noreturn]] void UnlistedLayout(const char* table, VkImageLayout layout) {
            throw std::runtime_error(std::string(table) + ": " + string_VkImageLayout(layout) +
                                     " (" + std::to_string(static_cast<long long>(layout)) +
                                     ") is outside the transition table");
        }

        // The remaining-count constants cover all levels and layers from 0 on, so the helpers need
        // not know how the image was created.
        constexpr VkImageSubresourceRange wholeColorImage{
            VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};

        DerivedMasks DeriveMasks(VkImageLayout old_layout, VkImageLayout new_layout) {
            DerivedMasks masks{};
            // Both tables list the same layouts, and each derived transition consults both, so a
            // layout added to one needs a case in the other.
            masks.srcStages = getPipelineStageFlags(old_layout);
            masks.dstStages = getPipelineStageFlags(new_layout);
            masks.srcAccess = getAccessFlags(old_layout);
            masks.dstAccess = getAccessFlags(new_layout);
            return masks;
        }
    } // namespace

    // The same mask serves a layout on either side of a transition: as the source it names writes
    // to make available, as the destination the accesses that must see them.
    VkAccessFlags getAccessFlags(VkImageLayout layout) {
        switch (layout) {
        case VK_IMAGE_LAYOUT_UNDEFINED:
        case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
            // No access to wait on: undefined contents are discarded, and presentation makes the
            // image visible by itself.
            return 0;
        case VK_IMAGE_LAYOUT_GENERAL:
            // A storage image written by ray-tracing shaders.
            return VK_ACCESS_SHADER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            // These reads have to agree with the vertex and fragment stages that
            // getPipelineStageFlags returns for this layout.
            return VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return VK_ACCESS_TRANSFER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_ACCESS_TRANSFER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_PREINITIALIZED:
            return VK_ACCESS_HOST_WRITE_BIT;
        case VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR:
            return VK_ACCESS_FRAGMENT_SHADING_RATE_ATTACHMENT_READ_BIT_KHR;
        case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        default:
            UnlistedLayout("getAccessFlags", layout);
        }
    }

    VkPipelineStageFlags getPipelineStageFlags(VkImageLayout layout) {
        switch (layout) {
        case VK_IMAGE_LAYOUT_UNDEFINED:
            // As a source this stage waits for no earlier work, which suits contents that are
            // about to be discarded.
            return VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        case VK_IMAGE_LAYOUT_GENERAL:
            return VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR;
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            // Ray tracing shaders are not included; sampled_image_to_shader_read names that stage
            // itself.
            return VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_PIPELINE_STAGE_TRANSFER_BIT;
        case VK_IMAGE_LAYOUT_PREINITIALIZED:
            return VK_PIPELINE_STAGE_HOST_BIT;
        case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR:
            // As a destination this stage blocks no later work, so presentation has to be ordered
            // by other means, such as a semaphore.
            return VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
        case VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR:
            return VK_PIPELINE_STAGE_FRAGMENT_SHADING_RATE_ATTACHMENT_BIT_KHR;
        case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL:
            // Depth is read and written in both test stages, so waiting on one alone would leave
            // accesses of the other unordered.
            return VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        default:
            UnlistedLayout("getPipelineStageFlags", layout);
        }
    }

    // The overloads for a single image end here. Masks are taken as given, so the caller must pair
    // stages with accesses they support.
    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkPipelineStageFlags src_stage_mask,
                                 VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                                 VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                                 VkImageLayout new_layout,
                                 const VkImageSubresourceRange& subresource_range) {
        const VkImageMemoryBarrier barrier = ImageBarrier(
            image, src_access_mask, dst_access_mask, old_layout, new_layout, subresource_range);
        vkCmdPipelineBarrier(command_buffer, src_stage_mask, dst_stage_mask, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
    }

    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkImageLayout old_layout, VkImageLayout new_layout,
                                 const VkImageSubresourceRange& subresource_range) {
        // Derived before anything is recorded, so an unlisted layout throws with the command
        // buffer untouched.
        const DerivedMasks masks = DeriveMasks(old_layout, new_layout);
        image_layout_transition(command_buffer, image, masks.srcStages, masks.dstStages,
                                masks.srcAccess, masks.dstAccess, old_layout, new_layout,
                                subresource_range);
    }

    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkImageLayout old_layout, VkImageLayout new_layout) {
        // Only the first mip level and array layer change layout; the others of a larger image
        // keep theirs. Depth images need the overload that takes a range.
        VkImageSubresourceRange range{};
        range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        range.baseMipLevel = 0;
        range.levelCount = 1;
        range.baseArrayLayer = 0;
        range.layerCount = 1;
        image_layout_transition(command_buffer, image, old_layout, new_layout, range);
    }

    // One command carries the barriers of the whole batch, so the images must share both layouts.
    // An empty list still records an execution dependency between the stages, with no images in
    // it.
    void image_layout_transition(
        VkCommandBuffer command_buffer,
        const std::vector<std::pair<VkImage, VkImageSubresourceRange>>& imagesAndRanges,
        VkImageLayout old_layout, VkImageLayout new_layout) {
        const DerivedMasks masks = DeriveMasks(old_layout, new_layout);
        std::vector<VkImageMemoryBarrier> barriers;
        barriers.reserve(imagesAndRanges.size());
        for (const auto& [image, range] : imagesAndRanges) {
            barriers.push_back(ImageBarrier(image, masks.srcAccess, masks.dstAccess, old_layout,
                                            new_layout, range));
        }
        vkCmdPipelineBarrier(command_buffer, masks.srcStages, masks.dstStages, 0, 0, nullptr, 0,
                             nullptr, static_cast<std::uint32_t>(barriers.size()), barriers.data());
    }

    // The source stage makes the transition wait for all earlier commands, but with no access
    // mask, as nothing needs to be made available.
    void swapchain_image_to_storage(VkCommandBuffer command_buffer, VkImage image,
                                    VkImageLayout recorded_layout) {
        // Undefined the first time an image is acquired after a (re)creation, the present
        // layout afterwards; either way its earlier contents are not read.
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, 0,
                                VK_ACCESS_SHADER_WRITE_BIT, recorded_layout,
                                VK_IMAGE_LAYOUT_GENERAL, wholeColorImage);
    }

    // The image must be in the general layout, where swapchain_image_to_storage leaves it. Shader
    // writes are made available before the layout changes; the destination mask is 0 because the
    // presentation engine is not a pipeline access.
    void swapchain_image_to_present(VkCommandBuffer command_buffer, VkImage image) {
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                                VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_SHADER_WRITE_BIT, 0,
                                VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                wholeColorImage);
    }

    // Starts from the undefined layout on each call, so earlier contents are lost. The top of pipe
    // source waits for nothing, hence an earlier use of the image, such as a copy out of it, must
    // be finished by other means.
    void offscreen_image_to_storage(VkCommandBuffer command_buffer, VkImage image) {
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, 0,
                                VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                VK_IMAGE_LAYOUT_GENERAL, wholeColorImage);
    }

    // Follows the ray tracing write: the copy waits until the shader output is available. The
    // image must be in the general layout, as offscreen_image_to_storage leaves it.
    void offscreen_image_to_transfer_source(VkCommandBuffer command_buffer, VkImage image) {
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, wholeColorImage);
    }

    // A global barrier, so it covers transfer writes to any buffer. The host must still wait for a
    // fence or similar before reading, since a barrier orders device work and does not block the
    // CPU.
    void transfer_to_host_barrier(VkCommandBuffer command_buffer) {
        VkMemoryBarrier toHost{};
        toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0, nullptr);
    }

    // Puts levels 0 to levels - 1 in one layout at once, so that both the copy and the later blits
    // find their destination ready. Old contents are discarded.
    void sampled_image_to_transfer_destination(VkCommandBuffer command_buffer, VkImage image,
                                               std::uint32_t levels) {
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1});
    }

    // Changes this one level and leaves the rest as they are. Both stages are transfer because the
    // write being waited for is a copy or blit and the reader is the next blit.
    void mip_level_to_blit_source(VkCommandBuffer command_buffer, VkImage image,
                                  std::uint32_t level) {
        image_layout_transition(command_buffer, image, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1});
    }

    void sampled_image_to_shader_read(VkCommandBuffer command_buffer, VkImage image,
                                      std::uint32_t levels) {
        // After the blits the levels are in two layouts. With levels = 4, levels 0 to 2 are blit
        // sources and level 3 is still a destination, so two barriers are needed; with levels = 1
        // only the second is used, on level 0. levels must be at least 1, or levels - 1 would wrap
        // around.
        VkImageMemoryBarrier barriers[2];
        std::uint32_t count = 0;
        if (levels > 1) {
            barriers[count++] = ImageBarrier(
                image, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels - 1, 0, 1});
        }
        barriers[count++] = ImageBarrier(
            image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            {VK_IMAGE_ASPECT_COLOR_BIT, levels - 1, 1, 0, 1});
        // Only ray tracing shaders are made to wait; sampling in another stage would need that
        // stage in the mask.
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR, 0, 0, nullptr, 0,
                             nullptr, count, barriers);
    }

    void buffer_memory_barrier(VkCommandBuffer command_buffer, VkBuffer buffer, VkDeviceSize size,
                               VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                               VkPipelineStageFlags src_stage_mask,
                               VkPipelineStageFlags dst_stage_mask) {
        VkBufferMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        barrier.srcAccessMask = src_access_mask;
        barrier.dstAccessMask = dst_access_mask;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.buffer = buffer;
        barrier.offset = 0;
        barrier.size = size;
        vkCmdPipelineBarrier(command_buffer, src_stage_mask, dst_stage_mask, 0, 0, nullptr, 1,
                             &barrier, 0, nullptr);
    }

    void host_write_barrier(VkCommandBuffer command_buffer, VkBuffer buffer,
                            VkAccessFlags dst_access_mask, VkPipelineStageFlags dst_stage_mask) {
        buffer_memory_barrier(command_buffer, buffer, VK_WHOLE_SIZE, VK_ACCESS_HOST_WRITE_BIT,
                              dst_access_mask, VK_PIPELINE_STAGE_HOST_BIT, dst_stage_mask);
    }

    void acceleration_structure_barrier(VkCommandBuffer command_buffer,
                                        VkPipelineStageFlags src_stages,
                                        VkAccessFlags src_access_mask,
                                        VkPipelineStageFlags dst_stages,
                                        VkAccessFlags dst_access_mask) {
        // A memory barrier without a handle covers all memory the given stages and accesses touch,
        // so no structure or buffer has to be named.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = src_access_mask;
        barrier.dstAccessMask = dst_access_mask;
        vkCmdPipelineBarrier(command_buffer, src_stages, dst_stages, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
    }

    void bottom_level_build_barrier(VkCommandBuffer command_buffer) {
        // The build stage is among the destinations because a top level build reads the bottom
        // level structures; ray tracing shaders read them during traversal.
        acceleration_structure_barrier(command_buffer,
                                       VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                                       VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                                       VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                                           VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                                       VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
    }

    void before_acceleration_structure_build(VkCommandBuffer command_buffer) {
        // Both reads and writes appear on both sides: a build may overwrite a structure that
        // earlier rays still traverse, and reuse scratch memory that an earlier build wrote.
        constexpr VkAccessFlags accesses = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR |
                                           VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
        acceleration_structure_barrier(
            command_buffer,
            VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
            accesses, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, accesses);
    }

    void top_level_build_barrier(VkCommandBuffer command_buffer) {
        // Unlike bottom_level_build_barrier, this does not make later builds wait;
        // before_acceleration_structure_build covers those.
        acceleration_structure_barrier(command_buffer,
                                       VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                                       VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                                       VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                                       VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
    }
} // namespace Velmora
