// The viewer's camera: it circles a target point at a distance, and the controls move the
// target, turn the camera around it and change the distance. Plain functions of the input,
// free of any window.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace SceneViewer {
    using Vec3 = std::array<float, 3>;

    struct OrbitCamera {
        Vec3 target{0, 0, 0};
        float distance = 1.0f;
        float yaw = 0.0f;               // radians about +y; 0 looks along -z
        float pitch = 0.0f;             // radians above the target's horizon
        float verticalFov = 1.0471976f; // 60 degrees
    };

    // What the user did since the last frame: how long each direction's key was held (in
    // seconds), the pointer's motion while the left button was held, the wheel's steps.
    struct CameraInput {
        float forward = 0.0f; // W, Up
        float back = 0.0f;    // S, Down
        float left = 0.0f;    // A, Left
        float right = 0.0f;   // D, Right
        float dragX = 0.0f;   // pixels
        float dragY = 0.0f;
        float scroll = 0.0f; // positive moves away from the target
    };

    inline constexpr float maxPitch = 1.5f;
    inline constexpr float radiansPerPixel = 0.005f;
    inline constexpr float zoomPerStep = 1.1f;

    // Where the camera is: `distance` from the target, in the direction yaw and pitch give.
    // It looks at the target (ViewOf gives the framework's camera).
    Vec3 Position(const OrbitCamera& camera);

    // Wheel notches of one scroll from the compositor: its high-resolution steps (120 a
    // notch) when it has them, else a notch per 10 surface units, about what one notch
    // scrolls (touchpads send no steps).
    float WheelSteps(double value, std::int32_t value120);

    // A camera that shows all of the box from a view above and to the side, for images of
    // `aspect` = width / height.
    OrbitCamera FrameBox(const Vec3& min, const Vec3& max, float aspect);

    // The camera after `input`: W/S move the target along the view's direction on the
    // ground, A/D across it, at `speed` units per second held; a drag turns the camera (pitch
    // kept within +-maxPitch); the wheel multiplies the distance by zoomPerStep per step, kept
    // within [minDistance, maxDistance]. Nothing depends on how often it is called.
    OrbitCamera Step(OrbitCamera camera, const CameraInput& input, float speed, float minDistance,
                     float maxDistance);

    // The cursor drawn on the CPU where the compositor has no standard shapes: an arrow of
    // cursorSize x cursorSize pixels, R, G, B, A, row by row, black with a white outline on a
    // transparent ground, its tip on the hot spot at the top left corner.
    inline constexpr std::uint16_t cursorSize = 16;
    using CursorPixel = std::array<std::uint8_t, 4>;
    std::vector<CursorPixel> ArrowPixels();

    // The camera of a scene: where it starts and where R brings it back, and the speeds that
    // suit the scene's size.
    class CameraController {
    public:
        explicit CameraController(const OrbitCamera& home);

        void Frame(const CameraInput& input);
        void Reset();
        const OrbitCamera& Camera() const { return camera; }
        const OrbitCamera& Home() const { return home; }

    private:
        OrbitCamera home;
        OrbitCamera camera;
    };
} // namespace SceneViewer
