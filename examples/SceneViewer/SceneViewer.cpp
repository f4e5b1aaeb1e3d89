// SceneViewer: a ray-traced view of a built-in scene or of a model file, in a window that
// follows the compositor and draws continuously, steered with the keyboard and the mouse.
#include <vulkan/vulkan.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "ViewerOptions.h"
#include "ViewerTitle.h"
#include "ViewerGeometry.h"
#include "ViewerRenderer.h"

using namespace Velmora;
using namespace SceneViewer;

namespace {
    // The shaders lie beside the program, so that it runs from any directory.
    std::filesystem::path ProgramDirectory() {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path(".") : self.parent_path();
    }

    // The scene to show; a model that cannot be loaded raises its loader's error.
    SceneDescription LoadScene(const std::string& model) {
        SceneDescription scene = model.empty() ? BuiltInScene() : ModelScene(LoadModel(model));
        for (Velmora::MeshData& mesh : scene.meshes) {
            EnsureNormals(mesh);
        }
        return scene;
    }

    // Where the camera starts: above and in front of the built-in scene's centre sphere, or
    // framing the model.
    OrbitCamera HomeCamera(const SceneDescription& scene, bool builtIn, float aspect) {
        if (builtIn) {
            OrbitCamera camera;
            camera.target = {0.0f, 1.0f, 0.0f};
            camera.distance = 12.0f;
            camera.pitch = 0.35f;
            return camera;
        }
        const BoundingBox box = SceneBounds(scene);
        return FrameBox(box.min, box.max, aspect);
    }

    bool Held(const Window& window, VelmoraKeys key) {
        return window.heldkeys[static_cast<int>(key)];
    }

    CameraInput ReadInput(const Window& window) {
        CameraInput input;
        input.forward = Held(window, VelmoraKeys::W) || Held(window, VelmoraKeys::Up);
        input.back = Held(window, VelmoraKeys::S) || Held(window, VelmoraKeys::Down);
        input.left = Held(window, VelmoraKeys::A) || Held(window, VelmoraKeys::Left);
        input.right = Held(window, VelmoraKeys::D) || Held(window, VelmoraKeys::Right);
        if (window.mouseLeftHeld) {
            input.dragX = window.mouseDelta.x;
            input.dragY = window.mouseDelta.y;
        }
        return input;
    }

    // The pointer over the window: the compositor's standard arrow, a closed hand while
    // dragging; where the compositor has no standard shapes, an arrow drawn on the CPU.
    class PointerLook {
    public:
        explicit PointerLook(Window& window) : window(window) {
            try {
                window.SetCursorShape(CursorShape::Default);
            } catch (const std::runtime_error&) {
                ShowArrow();
                return;
            }
            grab.SetEvent(&window.onMouseLeftClick, [this] { Show(CursorShape::Grabbing); }, 0);
            release.SetEvent(&window.onMouseLeftRelease, [this] { Show(CursorShape::Default); }, 0);
        }

    private:
        struct Arrow : RenderingElement2DBase<std::uint8_t, 1> {
            void UpdatePosition(RendertargetBase<1>& target, Transform2D& parent) override {
                RenderingElement2DBase::UpdatePosition(target, parent);
                scaled = ScaleData2D{0, 0, cursorSize, cursorSize};
            }
        };

        Window& window;
        Arrow arrow;
        EventListener<void> grab;
        EventListener<void> release;

        void Show(CursorShape shape) { window.SetCursorShape(shape); }

        void ShowArrow() {
            window.SetCusorImage(cursorSize, cursorSize);
            for (const CursorPixel& pixel : ArrowPixels()) {
                arrow.buffer.emplace_back(pixel[0], pixel[1], pixel[2], pixel[3]);
            }
            arrow.opaque = OpaqueType::SemiOpaque;
            window.cursorRenderer.transform.children.push_back(&arrow);
            arrow.UpdatePosition(window.cursorRenderer, window.cursorRenderer.transform);
            window.UpdateCursorImage();
        }
    };

    // The controls and the per-frame work of one window: listeners live as long as it.
    class Viewer {
    public:
        Viewer(Window& window, ViewerRenderer& renderer, const OrbitCamera& home, std::string name)
            : window(window), renderer(renderer), controller(home), name(std::move(name)) {
            OnKey(VelmoraKeys::Escape, [this] { this->window.Close(); });
            OnKey(VelmoraKeys::Q, [this] { this->window.Close(); });
            OnKey(VelmoraKeys::Space, [this] { paused = !paused; });
            OnKey(VelmoraKeys::R, [this] { controller.Reset(); });
            // The compositor's last configure says which state the window is in.
            OnKey(VelmoraKeys::F,
                  [this] { this->window.SetFullscreen(!this->window.lastConfigure.fullscreen); });
            update.SetEvent(&window.onUpdate, [this](const FrameTime& time) { Frame(time); }, 0);
            scroll.SetEvent(
                &window.onScroll,
                [this](const ScrollInput& input) {
                    if (input.axis == ScrollAxis::Vertical) {
                        scrollSteps += WheelSteps(input.value, input.value120);
                    }
                },
                0);
        }

    private:
        Window& window;
        ViewerRenderer& renderer;
        CameraController controller;
        std::string name;
        TitleClock titleClock;
        double sceneTime = 0.0;
        bool paused = false;
        std::vector<std::unique_ptr<EventListener<void>>> keys;
        EventListener<FrameTime> update;
        EventListener<ScrollInput> scroll;
        float scrollSteps = 0.0f; // since the last frame

        template <typename Action> void OnKey(VelmoraKeys key, Action action) {
            keys.push_back(std::make_unique<EventListener<void>>(
                &window.onKeyDown[static_cast<int>(key)], action, 0));
        }

        void Frame(const FrameTime& time) {
            // The first frame, and a frame after a long pause, must not jump.
            const double seconds = std::clamp(time.delta.count(), 0.0, 0.25);
            if (!paused) {
                sceneTime += seconds;
            }
            CameraInput input = ReadInput(window);
            input.scroll = scrollSteps;
            scrollSteps = 0.0f;
            controller.Frame(input, seconds);
            renderer.Frame(window.drawCmdBuffers[window.currentFrame], window.currentFrame,
                           sceneTime, controller.Camera());
            if (const std::optional<double> mean =
                    titleClock.Frame(std::chrono::steady_clock::now(), time.delta.count())) {
                window.SetTitle(FormatTitle(name, mean));
            }
        }
    };

    int RunViewer(const ViewerArguments& arguments) {
        SceneDescription scene;
        try {
            scene = LoadScene(arguments.model);
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "%s\n", ModelFailureLine(error.what()).c_str());
            return modelStatus;
        }
        const std::string name = ModelDisplayName(arguments.model);

        Device::Initialize();
        Window window(1280, 720, FormatTitle(name, std::nullopt));
        window.SetAppId("SceneViewer");
        PointerLook pointer(window);
        VkCommandBuffer cmd = window.StartInit();
        ViewerRenderer renderer(window, cmd, scene, ProgramDirectory());
        window.FinishInit();
        renderer.WriteDescriptors();
        window.pipeline = &renderer.pipeline;
        window.descriptorHeap = &renderer.descriptorHeap;

        Viewer viewer(
            window, renderer,
            HomeCamera(scene, arguments.model.empty(),
                       static_cast<float>(window.width) / static_cast<float>(window.height)),
            name);
        // Frame callbacks are requested before the first frame, whose commit carries the
        // request; from then on every callback draws the next frame.
        window.StartUpdate();
        // From here on the window takes the size and scale the compositor gives it; switching
        // it on applies the configure received so far (and presents at that size).
        window.FollowCompositor(true);
        window.Render();
        window.StartSync();
        if (window.open) {
            std::fputs("SceneViewer: the connection to the Wayland compositor was lost\n", stderr);
            return 1;
        }
        return 0;
    }
} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
    const ViewerArguments arguments = ParseViewerArguments(words);
    if (arguments.action == ViewerArguments::Action::Help) {
        std::fputs(arguments.message.c_str(), stdout);
        return arguments.status;
    }
    if (arguments.action == ViewerArguments::Action::Fail) {
        std::fprintf(stderr, "%s\n", arguments.message.c_str());
        return arguments.status;
    }
    try {
        return RunViewer(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", ModelFailureLine(error.what()).c_str());
        return 1;
    }
}
