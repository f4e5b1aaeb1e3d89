module;
#include <concepts>
#include <utility>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:WindowScene;
import :ForwardDeclarations;
import :Window;

export namespace Velmora {
    // What WindowScene needs of a scene: a constructor from the window, the start-up command
    // buffer and arguments of its own, which records the scene's one-time GPU work into that
    // buffer; WriteDescriptors, once that work is done; and the pipeline and descriptor-heap
    // object the window draws with.
    template <typename Scene>
    concept SceneForWindow = requires(Scene& scene) {
        scene.WriteDescriptors();
        { &scene.pipeline } -> std::convertible_to<PipelineRTVulkan*>;
        { &scene.descriptorHeap } -> std::convertible_to<DescriptorHeapVulkan*>;
    };

    // A scene made ready on a window as every program starts one: StartInit, the scene built
    // into the start-up command buffer, FinishInit, its descriptors written, the window pointed
    // at its pipeline and heap object. The first Render may follow at once. It is the scene
    // itself (its members are the scene's); destroy it before the window, which it then no
    // longer leaves pointing at the scene.
    template <SceneForWindow Scene> struct WindowScene : Scene {
        template <typename... Args>
        explicit WindowScene(Window& window, Args&&... args)
            : Scene(window, window.StartInit(), std::forward<Args>(args)...), shownOn(window) {
            window.FinishInit();
            this->WriteDescriptors();
            window.pipeline = &this->pipeline;
            window.descriptorHeap = &this->descriptorHeap;
        }
        ~WindowScene() {
            if (shownOn.pipeline == &this->pipeline) {
                shownOn.pipeline = nullptr;
            }
            if (shownOn.descriptorHeap == &this->descriptorHeap) {
                shownOn.descriptorHeap = nullptr;
            }
        }
        WindowScene(const WindowScene&) = delete;
        WindowScene& operator=(const WindowScene&) = delete;

    private:
        Window& shownOn;
    };
} // namespace Velmora
