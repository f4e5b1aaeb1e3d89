// Measures and derives geometry from flat arrays in which three consecutive floats make a position
// and three consecutive indices a triangle. The model-wide counts sum the per-mesh ones, and the
// bounds pass each position through its mesh's transform first. Normals are built from positions
// and indices alone, untransformed, and come back in the same flat layout.
module;
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <limits>
#include <stdexcept>
module Velmora.Asset:ModelGeometry_impl;
import :Model;

namespace Velmora {
    namespace {
        std::size_t Sum(const ModelData& model, std::size_t (*count)(const MeshData&)) {
            std::size_t sum = 0;
            for (const MeshData& mesh : model.meshes) {
                sum += count(mesh);
            }
            return sum;
        }
    } // namespace

    std::size_t TriangleCount(const MeshData& mesh) {
        return mesh.indices.size() / 3;
    }

    std::size_t TriangleCount(const ModelData& model) {
        // The parameter type of Sum selects the MeshData overload here, so this does not call
        // itself.
        return Sum(model, TriangleCount);
    }

    std::size_t VertexCount(const MeshData& mesh) {
        return mesh.positions.size() / 3;
    }

    std::size_t VertexCount(const ModelData& model) {
        return Sum(model, VertexCount);
    }

    // t holds three rows of four, the last of each row being the translation: with an identity
    // rotation and t[3] = 5, the point (1, 2, 3) becomes (6, 2, 3).
    std::array<float, 3> TransformPoint(const std::array<float, 12>& t, std::array<float, 3> p) {
        return {t[0] * p[0] + t[1] * p[1] + t[2] * p[2] + t[3],
                t[4] * p[0] + t[5] * p[1] + t[6] * p[2] + t[7],
                t[8] * p[0] + t[9] * p[1] + t[10] * p[2] + t[11]};
    }

    BoundingBox Bounds(const ModelData& model) {
        constexpr float Far = std::numeric_limits<float>::infinity();
        // The box starts inside out, so the first finite point sets both corners.
        BoundingBox box{{Far, Far, Far}, {-Far, -Far, -Far}};
        for (const MeshData& mesh : model.meshes) {
            for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
                const std::array<float, 3> p =
                    TransformPoint(mesh.transform, {mesh.positions[i], mesh.positions[i + 1],
                                                    mesh.positions[i + 2]});
                for (std::size_t axis = 0; axis < 3; axis++) {
                    // The new value goes second: a NaN coordinate compares false and leaves the
                    // box as it was.
                    box.min[axis] = std::min(box.min[axis], p[axis]);
                    box.max[axis] = std::max(box.max[axis], p[axis]);
                }
            }
        }
        // Still inside out means that no point reached the box, as with no meshes or only empty
        // ones.
        if (!(box.min[0] <= box.max[0])) {
            throw std::runtime_error("Bounds: the model has no positions");
        }
        return box;
    }

    std::vector<float> VertexNormals(std::span<const float> positions,
                                     std::span<const std::uint32_t> indices) {
        using Point = std::array<float, 3>;
        const std::size_t vertices = positions.size() / 3;
        const auto at = [&](std::uint32_t v) {
            return Point{positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]};
        };
        std::vector<float> normals(3 * vertices, 0.0f);
        for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
            const std::uint32_t corner[3] = {indices[t], indices[t + 1], indices[t + 2]};
            // The lambda at does not check its index, so a triangle with a corner out of range is
            // dropped whole before any read.
            if (corner[0] >= vertices || corner[1] >= vertices || corner[2] >= vertices) {
                continue;
            }
            const Point a = at(corner[0]), b = at(corner[1]), c = at(corner[2]);
            const Point u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const Point w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            // The cross product's length is twice the area: larger triangles weigh more.
            const Point face{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                             u[0] * w[1] - u[1] * w[0]};
            for (const std::uint32_t v : corner) {
                for (int axis = 0; axis < 3; axis++) {
                    normals[3 * v + axis] += face[axis];
                }
            }
        }
        for (std::size_t v = 0; v < normals.size(); v += 3) {
            float* n = &normals[v];
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // Vertices without a usable triangle, or whose faces cancel out, have length 0, and
            // NaN fails the first test; they get +Y so that every normal returned has unit length,
            // up to rounding.
            if (length > 0.0f && std::isfinite(length)) {
                n[0] /= length, n[1] /= length, n[2] /= length;
            } else {
                n[0] = 0.0f, n[1] = 1.0f, n[2] = 0.0f;
            }
        }
        return normals;
    }
} // namespace Velmora
