module;
#include <algorithm>
#include <array>
#include <cstddef>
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
        return Sum(model, TriangleCount);
    }

    std::size_t VertexCount(const MeshData& mesh) {
        return mesh.positions.size() / 3;
    }

    std::size_t VertexCount(const ModelData& model) {
        return Sum(model, VertexCount);
    }

    std::array<float, 3> TransformPoint(const std::array<float, 12>& t, std::array<float, 3> p) {
        return {t[0] * p[0] + t[1] * p[1] + t[2] * p[2] + t[3],
                t[4] * p[0] + t[5] * p[1] + t[6] * p[2] + t[7],
                t[8] * p[0] + t[9] * p[1] + t[10] * p[2] + t[11]};
    }

    BoundingBox Bounds(const ModelData& model) {
        constexpr float Far = std::numeric_limits<float>::infinity();
        BoundingBox box{{Far, Far, Far}, {-Far, -Far, -Far}};
        for (const MeshData& mesh : model.meshes) {
            for (std::size_t i = 0; i + 2 < mesh.positions.size(); i += 3) {
                const std::array<float, 3> p =
                    TransformPoint(mesh.transform, {mesh.positions[i], mesh.positions[i + 1],
                                                    mesh.positions[i + 2]});
                for (std::size_t axis = 0; axis < 3; axis++) {
                    box.min[axis] = std::min(box.min[axis], p[axis]);
                    box.max[axis] = std::max(box.max[axis], p[axis]);
                }
            }
        }
        if (!(box.min[0] <= box.max[0])) {
            throw std::runtime_error("Bounds: the model has no positions");
        }
        return box;
    }
} // namespace Velmora
