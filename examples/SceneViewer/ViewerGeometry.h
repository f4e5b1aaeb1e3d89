// Plain mesh data of the built-in scene's shapes.
// Include it after every other header: it imports Velmora.Asset.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>
import Velmora.Asset;

namespace SceneViewer {
    // The transform that leaves a mesh where it is (3x4 row-major).
    inline constexpr std::array<float, 12> identityTransform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

    // A square of `size` x `size` in the plane y = 0, centred on the origin, facing +y.
    Velmora::MeshData GroundPlane(float size);
    // A box from -half to +half on each axis, with a normal per face.
    Velmora::MeshData Box(std::array<float, 3> half);
    // One upright triangle in the plane z = 0, of the given height, base centred on the origin.
    Velmora::MeshData Triangle(float height);
    // A sphere of `radius` around the origin: `rings` bands of latitude, `segments` of
    // longitude, normals pointing outwards.
    Velmora::MeshData Sphere(float radius, std::uint32_t rings, std::uint32_t segments);

} // namespace SceneViewer
