// Fuzzes model loading: the first input byte picks the format hint, the rest is the model
// file, read through LoadModelFromMemory. An input may be refused with std::runtime_error;
// whatever is returned must hold what MeshData promises (triangles only, indices inside the
// positions, finite positions and normals, normals absent or one per position, no
// triangle without area). Anything else aborts. Assimp itself is a system library without
// coverage instrumentation: the guidance covers the framework's side only.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
import Velmora.Asset;

using namespace Velmora;

namespace {
    constexpr std::array<std::string_view, 6> Hints{"glb", "gltf", "obj", "ply", "stl", "off"};

    struct Coverage {
        std::size_t loaded = 0;
        std::size_t refused = 0;
        std::size_t triangles = 0;
    } coverage;

    void PrintCoverage() {
        std::fprintf(stderr, "model fuzzer: %zu models loaded (%zu triangles), %zu refused\n",
                     coverage.loaded, coverage.triangles, coverage.refused);
    }

    void Check(bool condition, const char* what) {
        if (!condition) {
            std::fprintf(stderr, "model fuzzer: %s\n", what);
            std::abort();
        }
    }

    bool AllFinite(const std::vector<float>& values) {
        for (const float value : values) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
        return true;
    }

    bool HasArea(const MeshData& mesh, std::size_t triangle) {
        std::array<std::array<double, 3>, 3> p{};
        for (std::size_t corner = 0; corner < 3; corner++) {
            for (std::size_t axis = 0; axis < 3; axis++) {
                p[corner][axis] = mesh.positions[mesh.indices[triangle * 3 + corner] * 3 + axis];
            }
        }
        std::array<double, 3> u{}, v{};
        for (std::size_t axis = 0; axis < 3; axis++) {
            u[axis] = p[1][axis] - p[0][axis];
            v[axis] = p[2][axis] - p[0][axis];
        }
        return u[1] * v[2] - u[2] * v[1] != 0 || u[2] * v[0] - u[0] * v[2] != 0 ||
               u[0] * v[1] - u[1] * v[0] != 0;
    }

    void CheckMesh(const MeshData& mesh) {
        Check(mesh.positions.size() % 3 == 0, "positions are not xyz triples");
        Check(mesh.normals.empty() || mesh.normals.size() == mesh.positions.size(),
              "normals do not match the positions");
        Check(!mesh.indices.empty() && mesh.indices.size() % 3 == 0,
              "a mesh without whole triangles");
        Check(AllFinite(mesh.positions) && AllFinite(mesh.normals), "a value that is not finite");
        Check(AllFinite(std::vector<float>(mesh.transform.begin(), mesh.transform.end())),
              "a transform that is not finite");
        const std::size_t vertices = VertexCount(mesh);
        for (const std::uint32_t index : mesh.indices) {
            Check(index < vertices, "an index past the positions");
        }
        for (std::size_t t = 0; t < TriangleCount(mesh); t++) {
            Check(HasArea(mesh, t), "a triangle without area");
        }
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = (std::atexit(PrintCoverage), true);
    (void)registered;
    if (size < 1) {
        return 0;
    }
    const std::string_view hint = Hints[data[0] % Hints.size()];
    const auto bytes = std::as_bytes(std::span(data + 1, size - 1));
    try {
        const ModelData model = LoadModelFromMemory(bytes, hint, "fuzz input");
        Check(!model.meshes.empty(), "a model without meshes");
        for (const MeshData& mesh : model.meshes) {
            CheckMesh(mesh);
        }
        coverage.loaded++;
        coverage.triangles += TriangleCount(model);
    } catch (const std::runtime_error& error) {
        Check(std::string_view(error.what()).starts_with("Could not load model \"fuzz input\": "),
              "an error that does not name its input");
        coverage.refused++;
    }
    return 0;
}
