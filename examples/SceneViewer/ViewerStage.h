// The scene on show and its renderer, which a newly loaded scene replaces whole while the
// window stays: the window's pipeline and heaps are pointed at the new renderer.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <filesystem>
#include <memory>
#include "ViewerRenderer.h"

namespace SceneViewer {
    class ViewerStage {
    public:
        // Builds the renderer of `scene` with the window's start-up command buffer; `steps`
        // hears the build's steps, the device's work last.
        ViewerStage(Velmora::Window& window, SceneDescription scene,
                    std::filesystem::path shaderDirectory, const BuildSteps& steps = {});

        // Outside a frame's recording: waits for the device, drops the renderer shown and
        // builds one of `scene` through a one-off command buffer, `steps` told as by the
        // constructor. The shown renderer's pipeline is kept while the heaps' layout stays.
        void Replace(SceneDescription scene, const BuildSteps& steps = {});

        ViewerRenderer& Renderer() { return *renderer; }
        const SceneDescription& Scene() const { return *scene; }

    private:
        Velmora::Window& window;
        std::filesystem::path shaderDirectory;
        std::unique_ptr<SceneDescription> scene;
        std::unique_ptr<ViewerRenderer> renderer;

        void Show();
    };
} // namespace SceneViewer
