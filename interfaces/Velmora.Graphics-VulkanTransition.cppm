module;
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:VulkanTransition;

export namespace Velmora {
    // Accesses that a barrier waits on (old layout) or makes available to (new layout).
    // A layout outside the table is a caller error and stops the process.
    VkAccessFlags getAccessFlags(VkImageLayout layout);

    // Stages that use an image in the layout. A layout outside the table stops the process.
    VkPipelineStageFlags getPipelineStageFlags(VkImageLayout layout);

    // Records one barrier with the stages and accesses given by the caller.
    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkPipelineStageFlags src_stage_mask,
                                 VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                                 VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                                 VkImageLayout new_layout,
                                 const VkImageSubresourceRange& subresource_range);

    // Records one barrier whose stages and accesses follow from the two layouts.
    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkImageLayout old_layout, VkImageLayout new_layout,
                                 const VkImageSubresourceRange& subresource_range);

    // The same for the first mip level of the first layer of a colour image.
    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkImageLayout old_layout, VkImageLayout new_layout);

    // One barrier command carrying one image barrier per pair, in the order of the pairs.
    void image_layout_transition(
        VkCommandBuffer command_buffer,
        const std::vector<std::pair<VkImage, VkImageSubresourceRange>>& imagesAndRanges,
        VkImageLayout old_layout, VkImageLayout new_layout);
} // namespace Velmora
