#include <filesystem>
#include <memory>
#include <utility>
#include <vulkan/vulkan.h>
#include "ViewerStage.h"

using namespace Velmora;

namespace SceneViewer {
    ViewerStage::ViewerStage(Window& window, SceneDescription shown,
                             std::filesystem::path shaderDirectory, const BuildSteps& steps)
        : window(window), shaderDirectory(std::move(shaderDirectory)),
          scene(std::make_unique<SceneDescription>(std::move(shown))) {
        VkCommandBuffer cmd = window.StartInit();
        renderer =
            std::make_unique<ViewerRenderer>(window, cmd, *scene, this->shaderDirectory, steps);
        if (steps) {
            steps("building on the device");
        }
        window.FinishInit();
        Show();
    }

    void ViewerStage::Replace(SceneDescription shown, const BuildSteps& steps) {
        // The old renderer's structures and buffers may still be read by frames in flight;
        // its instances must be gone before the new ones are registered. Until the new one
        // is shown, no frame may trace with the old pipeline.
        Device::CheckVkResult(vkDeviceWaitIdle(Device::device));
        window.pipeline = nullptr;
        std::unique_ptr<ViewerTracing> tracing = renderer ? std::move(renderer->tracing) : nullptr;
        renderer.reset();
        // Heaps made for fewer images or samplers (the placeholder's, say) cannot grow: they
        // are made anew, which nothing refers to once the renderer is gone.
        if (DescriptorHeapVulkan::HeapsExist() && !HeapsHold(SceneHeapNeeds(shown))) {
            DescriptorHeapVulkan::Release();
        }
        scene = std::make_unique<SceneDescription>(std::move(shown));
        VkCommandBuffer cmd = window.GetCmd();
        renderer = std::make_unique<ViewerRenderer>(window, cmd, *scene, shaderDirectory, steps,
                                                    std::move(tracing));
        if (steps) {
            steps("building on the device");
        }
        window.EndCmd(cmd);
        Show();
    }

    void ViewerStage::Show() {
        renderer->WriteDescriptors();
        window.pipeline = &renderer->pipeline;
        window.descriptorHeap = &renderer->descriptorHeap;
    }
} // namespace SceneViewer
