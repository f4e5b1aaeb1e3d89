// SceneViewer: a ray-traced view of a built-in scene or of a model file, in a window that
// follows the compositor and draws continuously, steered with the keyboard and the mouse.
#include <vulkan/vulkan.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "KeyHold.h"
#include "TitleNotice.h"
#include "ViewerOptions.h"
#include "ViewerTitle.h"
#include "ViewerGeometry.h"
#include "ViewerStage.h"
#include "ModelReload.h"
#include "ModelDrop.h"
#include "OffscreenRender.h"
#include "LoadReport.h"

using namespace Velmora;
using namespace SceneViewer;

namespace {
    // The shaders lie beside the program, so that it runs from any directory.
    std::filesystem::path ProgramDirectory() {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::filesystem::path(".") : self.parent_path();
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

    // The keys that move the camera, two to each direction of CameraInput: forward, back,
    // left, right.
    constexpr VelmoraKeys moveKeys[4][2] = {{VelmoraKeys::W, VelmoraKeys::Up},
                                            {VelmoraKeys::S, VelmoraKeys::Down},
                                            {VelmoraKeys::A, VelmoraKeys::Left},
                                            {VelmoraKeys::D, VelmoraKeys::Right}};

    // What the keys, the pointer and the wheel did since the last frame, taken as they come
    // rather than from the state at each frame: at a few frames a second a key pressed and
    // released between two frames, or a drag begun and ended there, still counts in full.
    class InputSinceLastFrame {
    public:
        explicit InputSinceLastFrame(Window& window) : window(window) {
            for (int direction = 0; direction < 4; direction++) {
                for (int i = 0; i < 2; i++) {
                    KeyHold& hold = holds[direction][i];
                    const int key = static_cast<int>(moveKeys[direction][i]);
                    Listen(window.onKeyDown[key], [this, &hold] {
                        hold.Press(this->window.keyTime, KeyHold::Clock::now());
                    });
                    Listen(window.onKeyUp[key], [this, &hold] {
                        hold.Release(this->window.keyTime, KeyHold::Clock::now());
                    });
                }
            }
            Listen(window.onMouseEnter, [this] { pointerKnown = false; });
            Listen(window.onMouseMove, [this] { Moved(); });
            scroll.SetEvent(
                &window.onScroll,
                [this](const ScrollInput& input) {
                    if (input.axis == ScrollAxis::Vertical) {
                        steps += WheelSteps(input.value, input.value120);
                    }
                },
                0);
        }

        // The input up to the start of the frame at `now`; the next frame gets what follows.
        CameraInput Take(KeyHold::Clock::time_point now) {
            float held[4];
            for (int direction = 0; direction < 4; direction++) {
                // Both keys of a direction held at once move no faster than one.
                held[direction] = static_cast<float>(
                    std::max(holds[direction][0].Take(now), holds[direction][1].Take(now)));
            }
            CameraInput input{held[0], held[1], held[2], held[3], drag[0], drag[1], steps};
            drag = {0.0f, 0.0f};
            steps = 0.0f;
            return input;
        }

    private:
        Window& window;
        KeyHold holds[4][2];
        std::array<float, 2> drag{0.0f, 0.0f};
        float steps = 0.0f;
        // Where the pointer was at its last motion; after it entered, the first motion only
        // tells where it is.
        Vector<float, 2, 0> pointer{0.0f, 0.0f};
        bool pointerKnown = false;
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        EventListener<ScrollInput> scroll;

        template <typename Action> void Listen(Event<void>& event, Action action) {
            listeners.push_back(std::make_unique<EventListener<void>>(&event, action, 0));
        }

        void Moved() {
            const Vector<float, 2, 0> now = window.currentMousePos;
            if (pointerKnown && window.mouseLeftHeld) {
                drag[0] += now.x - pointer.x;
                drag[1] += now.y - pointer.y;
            }
            pointer = now;
            pointerKnown = true;
        }
    };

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
        Viewer(Window& window, ViewerStage& stage, const OrbitCamera& home, std::string name)
            : window(window), stage(stage), controller(home), name(std::move(name)),
              presentMode(PresentModeName(window.presentMode)), input(window) {
            OnKey(VelmoraKeys::Escape, [this] { this->window.Close(); });
            OnKey(VelmoraKeys::Q, [this] { this->window.Close(); });
            OnKey(VelmoraKeys::Space, [this] { paused = !paused; });
            OnKey(VelmoraKeys::R, [this] { controller.Reset(); });
            OnKey(VelmoraKeys::H, [this] { Notify(ControlsLine()); });
            // The compositor's last configure says which state the window is in.
            OnKey(VelmoraKeys::F,
                  [this] { this->window.SetFullscreen(!this->window.lastConfigure.fullscreen); });
            update.SetEvent(&window.onUpdate, [this](const FrameTime& time) { Frame(time); }, 0);
        }

        // Another model on show: its name in the title, the camera framing it.
        void ShowModel(std::string shownName, const OrbitCamera& home) {
            name = std::move(shownName);
            controller = CameraController(home);
            window.SetTitle(FormatTitle(name, std::nullopt, {}));
        }

        // `text` in the title for a few seconds, from the next frame on.
        void Notify(std::string text) { notice.Show(std::move(text), TitleNotice::Clock::now()); }

        // The usual title again from the next frame on, in place of a load's progress.
        void Retitle() { retitle = true; }

    private:
        Window& window;
        ViewerStage& stage;
        CameraController controller;
        std::string name;
        // The mode the swapchain has; it stays as the window was made.
        std::string_view presentMode;
        TitleClock titleClock;
        std::optional<double> frameTime;
        TitleNotice notice;
        double sceneTime = 0.0;
        bool paused = false;
        bool retitle = false;
        InputSinceLastFrame input;
        std::vector<std::unique_ptr<EventListener<void>>> keys;
        EventListener<FrameTime> update;

        template <typename Action> void OnKey(VelmoraKeys key, Action action) {
            keys.push_back(std::make_unique<EventListener<void>>(
                &window.onKeyDown[static_cast<int>(key)], action, 0));
        }

        void Frame(const FrameTime& time) {
            // The scene's own motion must not jump at the first frame or after a long pause;
            // the camera follows the input however long the frames take.
            if (!paused) {
                sceneTime += std::clamp(time.delta.count(), 0.0, 0.25);
            }
            controller.Frame(input.Take(time.now));
            stage.Renderer().Frame(window.drawCmdBuffers[window.currentFrame], window.currentFrame,
                                   sceneTime, controller.Camera());
            UpdateTitle(time);
        }

        // A notice takes the place of the frame time while it lasts.
        void UpdateTitle(const FrameTime& time) {
            const auto now = std::chrono::steady_clock::now();
            const std::optional<double> mean = titleClock.Frame(now, time.delta.count());
            frameTime = mean ? mean : frameTime;
            const bool changed = notice.Changed(now) || std::exchange(retitle, false);
            const std::optional<std::string> shown = notice.Current(now);
            if (shown && changed) {
                window.SetTitle(FormatTitle(name, std::nullopt, {}) + " - " + *shown);
            } else if (!shown && (mean || changed)) {
                window.SetTitle(FormatTitle(name, frameTime, presentMode));
            }
        }
    };

    // The scene to show, read with `progress` told (the built-in one needs no reading); none
    // when the load was stopped. A model that cannot be loaded: its one line on standard
    // error, and modelStatus in `status`.
    std::optional<SceneDescription> StartScene(const std::string& model, LoadReport& progress,
                                               int& status) {
        if (model.empty()) {
            return BuiltInScene();
        }
        try {
            return ReadScene(model, progress);
        } catch (const std::runtime_error& error) {
            progress.Finish();
            std::fprintf(stderr, "%s\n", ModelFailureLine(error.what()).c_str());
            status = modelStatus;
            return std::nullopt;
        }
    }

    int RenderPicture(const ViewerArguments& arguments) {
        LoadReport progress(arguments.model);
        int status = 0;
        const std::optional<SceneDescription> scene = StartScene(arguments.model, progress, status);
        if (!scene) {
            return status;
        }
        // A picture to a file needs the Vulkan half of the device only: no compositor.
        Device::InitializeVulkan();
        const PictureSize size = arguments.size;
        const OrbitCamera home =
            HomeCamera(*scene, arguments.model.empty(),
                       static_cast<float>(size.width) / static_cast<float>(size.height));
        RenderToFile(*scene, home, size, ProgramDirectory(), arguments.output);
        return 0;
    }

    // 0 once the window was closed; one line and 1 when the compositor went away with the
    // window still open.
    int ClosedStatus(const Window& window) {
        if (window.open) {
            std::fputs("SceneViewer: the connection to the Wayland compositor was lost\n", stderr);
            return 1;
        }
        return 0;
    }

    // After a large model's structures were built, with no look at the window meanwhile:
    // whether it is still open, so that a close during the build shows no frame of the model.
    bool StillOpen(Window& window) {
        return Device::DispatchPending() != -1 && window.open;
    }

    // One frame of the placeholder: a compositor shows no window before its first buffer, so
    // that without it neither the window nor the load's progress in its title would be seen.
    void ShowPlaceholder(Window& window, ViewerStage& stage) {
        const OrbitCamera camera = HomeCamera(stage.Scene(), true, 1.0f);
        const EventListener<FrameTime> draw(
            &window.onUpdate,
            [&](const FrameTime&) {
                stage.Renderer().Frame(window.drawCmdBuffers[window.currentFrame],
                                       window.currentFrame, 0.0, camera);
            },
            0);
        window.Render();
    }

    int RunViewer(const ViewerArguments& arguments) {
        // The hit shaders pick each material's textures from the heaps.
        Device::nonUniformSampledImages = true;
        if (!arguments.output.empty()) {
            return RenderPicture(arguments);
        }
        const std::string name = ModelDisplayName(arguments.model);
        // A large model is read once the window is open, showing how far it has come; any
        // other before the compositor is reached, so that its errors need none.
        const bool inWindow = !arguments.model.empty() && LoadsInWindow(arguments.model);
        LoadReport progress(arguments.model);
        int status = 0;
        std::optional<SceneDescription> scene;
        if (!inWindow) {
            scene = StartScene(arguments.model, progress, status);
            if (!scene) {
                return status;
            }
        }
        Device::Initialize();
        // A title bar, buttons and resize edges of the program's own where the compositor
        // draws none.
        Window::clientSideDecorations = true;
        Window window(1280, 720,
                      inWindow ? LoadingTitle(name, "reading", 0.0f)
                               : FormatTitle(name, std::nullopt, {}),
                      arguments.present);
        if (window.presentMode != arguments.present) {
            std::fprintf(stderr, "%s\n", PresentFallbackLine(arguments.present).c_str());
        }
        window.SetAppId("SceneViewer");
        PointerLook pointer(window);
        const BuildSteps steps = [&progress](std::string_view step) {
            progress.Step(step, std::nullopt);
        };
        // The placeholder's renderer gives way to the model's once the model is read.
        std::optional<ViewerStage> stage;
        if (inWindow) {
            stage.emplace(window, PlaceholderScene(), ProgramDirectory());
            ShowPlaceholder(window, *stage);
            progress.ShowIn(window);
            scene = StartScene(arguments.model, progress, status);
            if (!scene) {
                // Stopped: by a close (status 0, as any close) or by the connection's loss.
                return status != 0 ? status : ClosedStatus(window);
            }
        }
        const OrbitCamera home =
            HomeCamera(*scene, arguments.model.empty(),
                       static_cast<float>(window.width) / static_cast<float>(window.height));
        if (stage) {
            stage->Replace(std::move(*scene), steps);
        } else {
            stage.emplace(window, std::move(*scene), ProgramDirectory(), steps);
        }
        progress.RethrowFailure();
        progress.Finish();
        if (inWindow) {
            if (!StillOpen(window)) {
                return ClosedStatus(window);
            }
            window.SetTitle(FormatTitle(name, std::nullopt, {}));
        }
        // The next frame is recorded while the device still draws the last ones; each frame
        // writes only its own slot (window.currentFrame), which the window hands it free.
        window.KeepFramesInFlight(arguments.framesInFlight);

        Viewer viewer(window, *stage, home, name);
        const auto kept = [&viewer](const std::string& notice) {
            std::fprintf(stderr, "%s\n", ModelFailureLine(notice).c_str());
            viewer.Notify(notice);
        };
        // A model read while the window shows another: a large one with its progress in the
        // title, and stopped by a close.
        const SceneReader read =
            [&window,
             &viewer](const std::filesystem::path& file) -> std::optional<SceneDescription> {
            LoadReport told(file.string());
            if (LoadsInWindow(file)) {
                told.ShowIn(window);
            }
            std::optional<SceneDescription> scene = ReadScene(file, told);
            viewer.Retitle();
            return scene;
        };
        std::optional<ModelReload> reload;
        if (arguments.watch) {
            reload.emplace(window, *stage, arguments.model, read, kept);
        }
        // A model dropped onto the window takes the place of the one shown (and of the one
        // watched).
        ModelDrop drop(
            window, read,
            [&](SceneDescription dropped, const std::filesystem::path& file) {
                const OrbitCamera framing = HomeCamera(dropped, false,
                                                       static_cast<float>(window.width) /
                                                           static_cast<float>(window.height));
                stage->Replace(std::move(dropped));
                if (LoadsInWindow(file) && !StillOpen(window)) {
                    return;
                }
                viewer.ShowModel(ModelDisplayName(file.string()), framing);
                if (reload) {
                    reload.emplace(window, *stage, file.string(), read, kept);
                }
            },
            kept);
        // Frame callbacks are requested before the first frame, whose commit carries the
        // request; from then on every callback draws the next frame.
        window.StartUpdate();
        // From here on the window takes the size and scale the compositor gives it; switching
        // it on applies the configure received so far (and presents at that size).
        window.FollowCompositor(true);
        window.Render();
        try {
            window.StartSync();
        } catch (const std::runtime_error&) {
            // Once the compositor is gone, every later failure (a surface lost) stems from it.
            if (!Device::ConnectionLost()) {
                throw;
            }
        }
        return ClosedStatus(window);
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
