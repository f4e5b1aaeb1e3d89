// The scene SceneViewer shows without a model: generated meshes placed a few dozen times on a
// ground plane, some of them moving. Plain data: the renderer turns it into structures.
// Include it after every other header: it imports Velmora.Asset.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>
import Velmora.Asset;

namespace SceneViewer {
    // How an instance moves with the scene's time t (seconds).
    enum class Motion : std::uint8_t {
        Still,
        Spin,  // turns about its vertical axis
        Bob,   // rises and falls
        Orbit, // circles the vertical axis through the origin
    };

    struct SceneInstance {
        std::uint32_t mesh = 0; // index into SceneDescription::meshes
        std::array<float, 3> colour{1, 1, 1};
        std::array<float, 3> position{0, 0, 0};
        Motion motion = Motion::Still;
        float phase = 0.0f; // radians, so that moving instances do not move in step
    };

    // Each mesh's `material` indexes `materials`; a scene without materials is drawn in a
    // default white one, tinted by each instance's colour.
    struct SceneDescription {
        std::vector<Velmora::MeshData> meshes;
        std::vector<SceneInstance> instances;
        std::vector<Velmora::MaterialData> materials;
        std::vector<Velmora::ImageData> images;
    };

    // The colours the tests look for: the ground, the still sphere at the centre of the view
    // and the sky the miss shader draws (linear, as written into the image).
    inline constexpr std::array<float, 3> groundColour{0.35f, 0.6f, 0.3f};
    inline constexpr std::array<float, 3> centreColour{0.9f, 0.12f, 0.1f};

    // The built-in scene: a ground plane, a still red sphere at (0, 1, 0), a ring of spinning
    // boxes, bobbing triangles, small orbiting spheres and still boxes further out.
    SceneDescription BuiltInScene();

    // What the window shows while a large model loads: the built-in scene's ground alone,
    // under the sky.
    SceneDescription PlaceholderScene();

    // Where `instance` is at time t: a 3x4 row-major transform (rotation and translation).
    std::array<float, 12> InstanceTransform(const SceneInstance& instance, double t);

    // a applied after b: both 3x4 row-major transforms.
    std::array<float, 12> Compose(const std::array<float, 12>& a, const std::array<float, 12>& b);

    // Where an instance's mesh lies at time t: its motion applied after the mesh's own
    // transform.
    std::array<float, 12> PlacedTransform(const SceneDescription& scene,
                                          const SceneInstance& instance, double t);

    // A model file's meshes as a scene: one still instance per mesh, placed where the file
    // places it, untinted, with the file's materials and images.
    SceneDescription ModelScene(Velmora::ModelData model);

    // The box around every instance of `scene` at time 0 (moving instances may leave it);
    // raises std::runtime_error for a scene without vertices.
    Velmora::BoundingBox SceneBounds(const SceneDescription& scene);
} // namespace SceneViewer
