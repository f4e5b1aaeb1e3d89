/*
 * Holds the camera's arithmetic. FrameBox makes a starting view from a scene's box, Step turns one
 * frame's input into a new camera, and CameraController keeps the current camera beside its home,
 * whose distance scales the speeds and limits. Position derives the eye point from the angles on
 * demand, so only target, angles and distance are stored.
 */
#include "OrbitCamera.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace SceneViewer {
    namespace {
        Vec3 Scaled(const Vec3& v, float s) {
            return {v[0] * s, v[1] * s, v[2] * s};
        }
        Vec3 Sum(const Vec3& a, const Vec3& b) {
            return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
        }
    } // namespace

    Vec3 Position(const OrbitCamera& camera) {
        const float c = std::cos(camera.pitch);
        // From the target towards the camera.
        const Vec3 back{std::sin(camera.yaw) * c, std::sin(camera.pitch), std::cos(camera.yaw) * c};
        return Sum(camera.target, Scaled(back, camera.distance));
    }

    // A value120 of 60 gives half a step; with value120 zero, a value of 15 gives 1.5.
    float WheelSteps(double value, std::int32_t value120) {
        return value120 != 0 ? static_cast<float>(value120) / 120.0f
                             : static_cast<float>(value / 10.0);
    }

    OrbitCamera FrameBox(const Vec3& min, const Vec3& max, float aspect) {
        OrbitCamera camera;
        camera.target = Scaled(Sum(min, max), 0.5f);
        const Vec3 size{max[0] - min[0], max[1] - min[1], max[2] - min[2]};
        // The floor keeps the distance above zero for a box shrunk to a point.
        const float radius = std::max(
            0.5f * std::sqrt(size[0] * size[0] + size[1] * size[1] + size[2] * size[2]), 1e-4f);
        // The sphere around the box fits the narrower of the two fields of view, with a margin.
        const float halfVertical = 0.5f * camera.verticalFov;
        // Halving the width halves the tangent, not the angle: with 30 degrees vertically, an
        // aspect of 0.5 gives about 16.1 degrees.
        const float halfHorizontal = std::atan(std::tan(halfVertical) * std::max(aspect, 1e-3f));
        // Sine, not tangent, because the view's edge touches the sphere. At a 30 degree half angle
        // the distance is 2.2 radii.
        camera.distance = 1.1f * radius / std::sin(std::min(halfVertical, halfHorizontal));
        camera.yaw = 0.6f;
        camera.pitch = 0.35f;
        return camera;
    }

    OrbitCamera Step(OrbitCamera camera, const CameraInput& input, float speed, float minDistance,
                     float maxDistance) {
        const float along = speed * (input.forward - input.back);
        const float across = speed * (input.right - input.left);
        // At yaw 0 ahead is -z and side is +x. Pitch is left out, so looking down does not slow
        // the movement or sink the target.
        const Vec3 ahead{-std::sin(camera.yaw), 0.0f, -std::cos(camera.yaw)};
        const Vec3 side{std::cos(camera.yaw), 0.0f, -std::sin(camera.yaw)};
        camera.target = Sum(camera.target, Sum(Scaled(ahead, along), Scaled(side, across)));

        camera.yaw -= input.dragX * radiansPerPixel;
        // Wraps yaw to within half a turn either way, so it keeps its float precision after many
        // turns.
        camera.yaw = std::remainder(camera.yaw, 6.2831853f);
        // The limit of 1.5 lies just short of a quarter turn (about 1.571), so the camera never
        // stands straight above or below the target.
        camera.pitch =
            std::clamp(camera.pitch + input.dragY * radiansPerPixel, -maxPitch, maxPitch);
        // A power makes steps add up: scrolling 1 and then 2 equals scrolling 3, unless a limit
        // cuts in.
        camera.distance = std::clamp(camera.distance * std::pow(zoomPerStep, input.scroll),
                                     minDistance, maxDistance);
        return camera;
    }

    std::vector<CursorPixel> ArrowPixels() {
        // The arrow: rows 0 to 11 widen by two pixels every three rows, from the tip at the
        // top left corner; its edge pixels are white, the rest black.
        auto inside = [](int x, int y) { return x >= 0 && y >= 0 && y < 12 && 3 * x <= 2 * y; };
        std::vector<CursorPixel> pixels(std::size_t{cursorSize} * cursorSize,
                                        CursorPixel{0, 0, 0, 0});
        for (int y = 0; y < cursorSize; y++) {
            for (int x = 0; x < cursorSize; x++) {
                if (!inside(x, y)) {
                    continue;
                }
                // A pixel is edge when one of its four direct neighbours lies outside; row 11 is
                // therefore wholly white, as row 12 is outside.
                const bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) ||
                                  !inside(x, y + 1);
                const std::uint8_t shade = edge ? 255 : 0;
                pixels[static_cast<std::size_t>(y) * cursorSize + x] = {shade, shade, shade, 255};
            }
        }
        return pixels;
    }

    CameraController::CameraController(const OrbitCamera& home) : home(home), camera(home) {}

    // With a home distance of 10, a held key moves the target 5 units a second and the distance
    // stays between 0.2 and 500.
    void CameraController::Frame(const CameraInput& input) {
        // Speeds and limits follow the scene's size, which the home distance stands for.
        camera =
            Step(camera, input, 0.5f * home.distance, 0.02f * home.distance, 50.0f * home.distance);
    }

    void CameraController::Reset() {
        camera = home;
    }
} // namespace SceneViewer
