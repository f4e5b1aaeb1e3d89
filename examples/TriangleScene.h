// The HelloVulkan scene: one triangle, ray traced straight into the window's swapchain images.
// The sample program builds it, and so do the tests and benchmarks that drive its frames.
//
// Include it after every other header: it imports Velmora.Graphics, and GCC rejects headers
// included after an import.
#pragma once

#include <cstdint>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace Velmora {
    // The scene's objects, constructed in the order the sample builds them and destroyed in
    // reverse: the mesh first, the descriptor-heap object last. Destroy it before the window.
    struct TriangleScene {
        static constexpr std::uint32_t frames = Window::numFrames;

        // Creates the heaps, reads "raygen.spv", "miss.spv" and "closesthit.spv" from the
        // working directory, builds the pipeline, the mesh and the top-level structure of every
        // frame slot, and records all of their GPU work into the start-up command buffer `cmd`.
        TriangleScene(Window& window, VkCommandBuffer cmd);
        TriangleScene(const TriangleScene&) = delete;
        TriangleScene& operator=(const TriangleScene&) = delete;

        // Once the start-up work has completed (FinishInit): writes the descriptors of every
        // frame slot, and from then on keeps each slot's storage-image descriptor on the
        // swapchain image the slot draws into.
        void WriteDescriptors();

        Window& window;
        DescriptorHeapVulkan descriptorHeap;
        // Specialisation constant 0 of the ray-generation shader: the slot of the scene's
        // structure among the buffer descriptors, fixed once the heaps exist.
        VkSpecializationMapEntry heapSlotEntry{0, 0, 2};
        VkSpecializationInfo heapSlot{};
        VulkanShader shaders[3];
        PipelineRTVulkan pipeline;
        Mesh mesh;
        RenderingElement3D element;
        EventListener<FrameImage> followImage;
    };
} // namespace Velmora
