// SceneViewer's ray-traced picture of a scene on a window: the scene's device side
// (ViewerScene) drawn into the window's images, its moving instances placed per frame.
// Shading: base colour (material factor x texture x vertex colour x instance tint) lit by the
// vertex normals and a directional light, with a shadow ray towards it, and emission added;
// alpha-mask cut-outs let primary and shadow rays through.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vulkan/vulkan.h>
// The scene's header first: it includes standard headers, which cannot follow an import.
#include "ViewerScene.h"
#include "OrbitCamera.h"
#include "BuiltInScene.h"
#include "ViewerCamera.h"

namespace SceneViewer {
    struct ViewerRenderer : ViewerScene {
        // Builds the scene (ViewerScene, with `kept` tracing where it suits) into the start-up
        // command buffer `cmd`. `scene` must outlive the renderer.
        ViewerRenderer(Velmora::Window& window, VkCommandBuffer cmd, const SceneDescription& scene,
                       const std::filesystem::path& shaderDirectory, const BuildSteps& steps = {},
                       std::unique_ptr<ViewerTracing> kept = {});

        // Once the start-up work has completed: writes every slot's descriptors, and from then
        // on keeps the storage-image descriptors on the images the slots draw into.
        void WriteDescriptors();

        // Inside a frame's recording (the window's onUpdate; the device is done with slot
        // `slot`, the window's currentFrame): places the moving
        // instances at scene time `t`, rebuilds slot `slot`'s structure when its instances
        // moved since it was last built, and writes the slot's camera.
        void Frame(VkCommandBuffer cmd, std::uint32_t slot, double t, const OrbitCamera& camera);

        Velmora::Window& window;
        // The scene time each slot's structure was built for; moving instances are placed
        // again only for a slot built at another time.
        double builtAt[frames] = {};
        bool anyMoving = false;
        Velmora::EventListener<Velmora::FrameImage> followImage;
    };
} // namespace SceneViewer
