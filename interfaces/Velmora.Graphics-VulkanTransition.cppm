module;
#include <cstdint>
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:VulkanTransition;

// Every pipeline barrier the framework records is made here, so that the whole of its
// synchronisation reads in one place: image layout transitions, the swapchain image's way
// into storage and back to presentation, host writes before device reads, and the
// dependencies of acceleration-structure builds.
export namespace Velmora {
    // Accesses that a barrier waits on (old layout) or makes available to (new layout).
    // A layout outside the table raises an error naming it, in every build type.
    VkAccessFlags getAccessFlags(VkImageLayout layout);

    // Stages that use an image in the layout. A layout outside the table raises an error.
    VkPipelineStageFlags getPipelineStageFlags(VkImageLayout layout);

    // Records one barrier with the stages and accesses given by the caller.
    void image_layout_transition(VkCommandBuffer command_buffer, VkImage image,
                                 VkPipelineStageFlags src_stage_mask,
                                 VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                                 VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                                 VkImageLayout new_layout,
                                 const VkImageSubresourceRange& subresource_range);

    // Records one barrier whose stages and accesses follow from the two layouts. Nothing is
    // recorded when either layout is outside the tables.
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

    // A swapchain image (all levels and layers) from the layout recorded for it into the
    // general layout the ray-tracing shaders write, and from there back to presentation.
    void swapchain_image_to_storage(VkCommandBuffer command_buffer, VkImage image,
                                    VkImageLayout recorded_layout);
    void swapchain_image_to_present(VkCommandBuffer command_buffer, VkImage image);

    // An offscreen colour image from its undefined start into the general layout the
    // ray-tracing shaders write, then from there to a transfer source for its readback; and
    // the readback's copy made visible to the host.
    void offscreen_image_to_storage(VkCommandBuffer command_buffer, VkImage image);
    void offscreen_image_to_transfer_source(VkCommandBuffer command_buffer, VkImage image);
    void transfer_to_host_barrier(VkCommandBuffer command_buffer);

    // A sampled image's upload and mip chain: all `levels` from undefined to transfer
    // destination before the staging copy into level 0; one level from transfer destination
    // to transfer source once it is written, before the next level is blitted from it; and
    // at the end levels 0 to levels - 2 (blit sources) and the last level (written only) to
    // shader-read for the ray-tracing shaders.
    void sampled_image_to_transfer_destination(VkCommandBuffer command_buffer, VkImage image,
                                               std::uint32_t levels);
    void mip_level_to_blit_source(VkCommandBuffer command_buffer, VkImage image,
                                  std::uint32_t level);
    void sampled_image_to_shader_read(VkCommandBuffer command_buffer, VkImage image,
                                      std::uint32_t levels);

    // One buffer barrier over `size` bytes from the start of `buffer`.
    void buffer_memory_barrier(VkCommandBuffer command_buffer, VkBuffer buffer, VkDeviceSize size,
                               VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                               VkPipelineStageFlags src_stage_mask,
                               VkPipelineStageFlags dst_stage_mask);

    // Host writes to the whole of `buffer` before the given device accesses.
    void host_write_barrier(VkCommandBuffer command_buffer, VkBuffer buffer,
                            VkAccessFlags dst_access_mask, VkPipelineStageFlags dst_stage_mask);

    // A memory barrier from acceleration-structure accesses of earlier work at `src_stages`
    // to later accesses at `dst_stages`.
    void acceleration_structure_barrier(VkCommandBuffer command_buffer,
                                        VkPipelineStageFlags src_stages,
                                        VkAccessFlags src_access_mask,
                                        VkPipelineStageFlags dst_stages,
                                        VkAccessFlags dst_access_mask);

    // A finished bottom-level build before the top-level builds and ray traversal that read
    // it later in the same command buffer.
    void bottom_level_build_barrier(VkCommandBuffer command_buffer);

    // Earlier builds and traversals in the command buffer (the bottom-level structures a
    // top-level build reads, the scratch an earlier build used, the structure an earlier
    // trace read and this build rewrites) finish before the next build.
    void before_acceleration_structure_build(VkCommandBuffer command_buffer);

    // A finished top-level build before ray traversal reads it.
    void top_level_build_barrier(VkCommandBuffer command_buffer);
} // namespace Velmora
