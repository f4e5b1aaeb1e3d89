export module Velmora.Graphics:ForwardDeclarations;

// Types that refer to each other across partitions by pointer only.
export namespace Velmora {
    struct Window;
    struct MouseElement;
    struct DescriptorHeapVulkan;
    struct PipelineRTVulkan;
    struct ShaderBindingTableVulkan;
    struct VulkanShader;
    struct Mesh;
    struct RenderingElement3D;
} // namespace Velmora
