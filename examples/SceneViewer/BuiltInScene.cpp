/*
 * Builds scene descriptions, either from fixed shapes or from a loaded model, and works out where
 * their instances stand at a given time. A scene keeps its meshes in one list, and its instances
 * refer to them by index, so several instances can share a mesh. Motion is not stored: a transform
 * is computed afresh from the instance's resting position, its phase and the time, so times may be
 * asked for in any order. Transforms are 3 x 4 matrices stored row by row, with the translation in
 * elements 3, 7 and 11.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>
#include <numbers>
#include <stdexcept>
#include <utility>
#include "ViewerGeometry.h"
#include "BuiltInScene.h"

namespace SceneViewer {
    namespace {
        // The values are positions in the mesh list, so their order must match the order in which
        // BuiltInScene pushes the meshes.
        enum MeshIndex : std::uint32_t {
            GroundMesh,
            BoxMesh,
            TriangleMesh,
            SphereMesh,
            SmallSphereMesh
        };

        constexpr float twoPi = 2.0f * std::numbers::pi_v<float>;

        // A palette without red, so that the centre sphere is the only red thing in view.
        constexpr std::array<std::array<float, 3>, 6> palette{{{0.95f, 0.8f, 0.2f},
                                                               {0.2f, 0.5f, 0.95f},
                                                               {0.85f, 0.85f, 0.85f},
                                                               {0.3f, 0.85f, 0.8f},
                                                               {0.65f, 0.35f, 0.9f},
                                                               {0.95f, 0.55f, 0.8f}}};

        std::array<float, 12> Translated(std::array<float, 12> transform, std::array<float, 3> by) {
            transform[3] += by[0];
            transform[7] += by[1];
            transform[11] += by[2];
            return transform;
        }

        // The rotation comes first and the position is added after it, so a mesh turns about its
        // own origin. Its local +z axis ends up along (sin angle, cos angle) in x and z, the same
        // direction Ring uses to place instances.
        std::array<float, 12> TurnedAboutY(float angle, std::array<float, 3> position) {
            const float c = std::cos(angle), s = std::sin(angle);
            return {c, 0, s, position[0], 0, 1, 0, position[1], -s, 0, c, position[2]};
        }

        void Ring(SceneDescription& scene, std::uint32_t count, float radius, float height,
                  float offset, std::uint32_t mesh, Motion motion) {
            for (std::uint32_t i = 0; i < count; i++) {
                const float angle =
                    offset + twoPi * static_cast<float>(i) / static_cast<float>(count);
                SceneInstance instance;
                instance.mesh = mesh;
                // Starting at the mesh's index gives each ring a different first colour: boxes
                // (mesh 1) start at palette[1], and the sixth box wraps round to palette[0].
                instance.colour = palette[(i + mesh) % palette.size()];
                instance.position = {radius * std::sin(angle), height, radius * std::cos(angle)};
                instance.motion = motion;
                // The phase has to be the placing angle, because Orbit rebuilds the position from
                // it; with another value the instance would not start where it was placed.
                instance.phase = angle;
                scene.instances.push_back(instance);
            }
        }
    } // namespace

    SceneDescription BuiltInScene() {
        SceneDescription scene;
        scene.meshes.push_back(GroundPlane(40.0f));
        scene.meshes.push_back(Box({0.5f, 0.5f, 0.5f}));
        scene.meshes.push_back(Triangle(1.6f));
        scene.meshes.push_back(Sphere(1.0f, 24, 48));
        scene.meshes.push_back(Sphere(0.4f, 12, 24));

        scene.instances.push_back({GroundMesh, groundColour, {0, 0, 0}, Motion::Still, 0});
        scene.instances.push_back({SphereMesh, centreColour, {0, 1, 0}, Motion::Still, 0});
        // Twelve boxes stand 30 degrees apart; the offset of 15 degrees, half a step, keeps them
        // off angle 0, where the other two rings start.
        Ring(scene, 12, 6.0f, 0.5f, twoPi / 24.0f, BoxMesh, Motion::Spin);
        Ring(scene, 8, 9.5f, 0.0f, 0.0f, TriangleMesh, Motion::Bob);
        Ring(scene, 6, 3.5f, 0.6f, 0.0f, SmallSphereMesh, Motion::Orbit);
        // Still boxes in the corners of the ground, stacked two high.
        for (const float x : {-14.0f, 14.0f}) {
            for (const float z : {-14.0f, 14.0f}) {
                for (const float y : {0.5f, 1.5f}) {
                    scene.instances.push_back({BoxMesh, palette[2], {x, y, z}, Motion::Still, 0});
                }
            }
        }
        return scene;
    }

    SceneDescription PlaceholderScene() {
        SceneDescription scene;
        scene.meshes.push_back(GroundPlane(40.0f));
        scene.instances.push_back({0, groundColour, {0, 0, 0}, Motion::Still, 0});
        return scene;
    }

    std::array<float, 12> InstanceTransform(const SceneInstance& instance, double t) {
        // Reduced while still a double, so that after a long run the float keeps steps well below
        // a millisecond.
        const float time = static_cast<float>(std::fmod(t, 3600.0));
        switch (instance.motion) {
        case Motion::Spin:
            return TurnedAboutY(instance.phase + time, instance.position);
        // The phase also delays the rise: at time 0 an instance at phase 0 is at its lowest, while
        // the one opposite, at phase pi, is 1.5 higher.
        case Motion::Bob: {
            // Facing the centre, rising up to 1.5 above the ground and back.
            const float rise = 0.75f * (1.0f - std::cos(2.0f * time + instance.phase));
            return TurnedAboutY(instance.phase, {instance.position[0], instance.position[1] + rise,
                                                 instance.position[2]});
        }
        // Only the distance from the y axis is taken from the position; the direction comes from
        // the phase. At 0.5 radians a second, one round takes about 12.6 seconds.
        case Motion::Orbit: {
            const float angle = instance.phase + 0.5f * time;
            const float radius = std::hypot(instance.position[0], instance.position[2]);
            return TurnedAboutY(
                angle, {radius * std::sin(angle), instance.position[1], radius * std::cos(angle)});
        }
        case Motion::Still:
            break;
        }
        return Translated(identityTransform, instance.position);
    }

    // Gives each mesh one instance and moves the model's data instead of copying it. Materials and
    // images are moved as whole lists, so their order is kept.
    SceneDescription ModelScene(Velmora::ModelData model) {
        SceneDescription scene;
        for (Velmora::MeshData& mesh : model.meshes) {
            SceneInstance instance;
            // Read before the push, the size is the index the mesh is about to get.
            instance.mesh = static_cast<std::uint32_t>(scene.meshes.size());
            scene.meshes.push_back(std::move(mesh));
            scene.instances.push_back(instance);
        }
        scene.materials = std::move(model.materials);
        scene.images = std::move(model.images);
        return scene;
    }

    // The result applies b first, then a. Both are treated as having a fourth row of 0 0 0 1, so
    // a's translation enters column 3 alone: moving by 3 in x and then by 2 gives 2 + 1 * 3 = 5.
    std::array<float, 12> Compose(const std::array<float, 12>& a, const std::array<float, 12>& b) {
        std::array<float, 12> out{};
        for (int row = 0; row < 3; row++) {
            for (int column = 0; column < 4; column++) {
                float sum = column == 3 ? a[4 * row + 3] : 0.0f;
                for (int k = 0; k < 3; k++) {
                    sum += a[4 * row + k] * b[4 * k + column];
                }
                out[4 * row + column] = sum;
            }
        }
        return out;
    }

    // The mesh's own transform is applied before the instance's motion. The mesh index is not
    // checked, so it must lie within the scene's list.
    std::array<float, 12> PlacedTransform(const SceneDescription& scene,
                                          const SceneInstance& instance, double t) {
        return Compose(InstanceTransform(instance, t), scene.meshes[instance.mesh].transform);
    }

    // Covers the instances as they stand at time 0; later motion is not included.
    Velmora::BoundingBox SceneBounds(const SceneDescription& scene) {
        // Starts inside out, so that the first point sets both corners.
        Velmora::BoundingBox box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
        bool any = false;
        for (const SceneInstance& instance : scene.instances) {
            const std::array<float, 12> transform = PlacedTransform(scene, instance, 0.0);
            const std::vector<float>& positions = scene.meshes[instance.mesh].positions;
            // Stops before an incomplete triple: seven floats give two vertices, and an empty list
            // gives none.
            for (std::size_t v = 0; v + 2 < positions.size(); v += 3) {
                const std::array<float, 3> point = Velmora::TransformPoint(
                    transform, {positions[v], positions[v + 1], positions[v + 2]});
                for (int axis = 0; axis < 3; axis++) {
                    box.min[axis] = std::min(box.min[axis], point[axis]);
                    box.max[axis] = std::max(box.max[axis], point[axis]);
                }
                any = true;
            }
        }
        // Without a vertex the box would still be inside out and infinite, so the caller gets an
        // exception instead.
        if (!any) {
            throw std::runtime_error("the scene has no vertices");
        }
        return box;
    }
} // namespace SceneViewer
