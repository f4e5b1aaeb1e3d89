// Fuzzes what the framework itself does with model data: the first input byte picks the format
// hint and the mode, the rest is the data.
//  - Bytes (most inputs, and every seed): the checks LoadModelFromMemory makes before Assimp
//    reads a file (CheckModelBytes), over every format's header and glTF document.
//  - Scene: a scene built from the bytes as Assimp could hand it over (any counts, indices past
//    the vertices, values that are not finite, faces of any size, nodes naming missing meshes)
//    through ModelFromScene, the conversion every loaded model goes through.
//  - Assimp (only with VELMORA_FUZZ_ASSIMP=1 in the environment): the whole of
//    LoadModelFromMemory, Assimp's parsers included. Assimp crashes and hangs on many malformed
//    files of its own accord; that mode finds the next one to guard, e.g.
//    `VELMORA_FUZZ_ASSIMP=1 ModelFuzzer -fork=4 -ignore_crashes=1 -ignore_timeouts=1 DIR`,
//    and is not what CI runs.
// An input may be refused with std::runtime_error naming it; whatever is returned must hold
// what MeshData promises (triangles only, indices inside the positions, finite positions and
// normals, normals absent or one per position, no triangle without area). Anything else aborts.
#include <array>
#include <assimp/mesh.h>
#include <assimp/scene.h>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

namespace {
    // Reads the fuzz input front to back; past its end every value is zero.
    class InputBytes {
    public:
        explicit InputBytes(std::span<const std::uint8_t> bytes) : bytes(bytes) {}

        std::uint8_t Byte() { return position < bytes.size() ? bytes[position++] : 0; }
        std::uint32_t Word() {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; i++) {
                value |= std::uint32_t(Byte()) << (8 * i);
            }
            return value;
        }
        float Float() {
            const std::uint32_t word = Word();
            float value;
            std::memcpy(&value, &word, sizeof value);
            return value;
        }
        // A small count, so that the scene stays small enough to convert quickly.
        unsigned int Count(unsigned int below) { return Byte() % below; }
        // Mostly a value below `typical`, sometimes any word.
        unsigned int Index(unsigned int typical) {
            const std::uint8_t kind = Byte();
            return kind < 240 ? (typical ? Word() % typical : 0) : Word();
        }

    private:
        std::span<const std::uint8_t> bytes;
        std::size_t position = 0;
    };

    aiMesh* FuzzedMesh(InputBytes& in) {
        auto* mesh = new aiMesh;
        mesh->mPrimitiveTypes = in.Byte() & 0xF;
        mesh->mNumVertices = in.Count(48);
        if (mesh->mNumVertices > 0) {
            mesh->mVertices = new aiVector3D[mesh->mNumVertices];
            for (unsigned int v = 0; v < mesh->mNumVertices; v++) {
                // Small integers mostly, so that triangles with area are common.
                const std::uint8_t kind = in.Byte();
                for (int axis = 0; axis < 3; axis++) {
                    mesh->mVertices[v][axis] =
                        kind < 200 ? float(std::int8_t(in.Byte())) : in.Float();
                }
            }
            if (in.Byte() & 1) {
                mesh->mNormals = new aiVector3D[mesh->mNumVertices];
                for (unsigned int v = 0; v < mesh->mNumVertices; v++) {
                    mesh->mNormals[v] = aiVector3D(in.Float(), in.Float(), in.Float());
                }
            }
        }
        mesh->mNumFaces = in.Count(48);
        if (mesh->mNumFaces > 0) {
            mesh->mFaces = new aiFace[mesh->mNumFaces];
            for (unsigned int f = 0; f < mesh->mNumFaces; f++) {
                aiFace& face = mesh->mFaces[f];
                face.mNumIndices = in.Count(6);
                face.mIndices = face.mNumIndices ? new unsigned int[face.mNumIndices] : nullptr;
                for (unsigned int i = 0; i < face.mNumIndices; i++) {
                    face.mIndices[i] = in.Index(mesh->mNumVertices);
                }
            }
        }
        return mesh;
    }

    aiNode* FuzzedNode(InputBytes& in, unsigned int meshes, int depth) {
        auto* node = new aiNode;
        if (in.Byte() & 1) {
            for (unsigned int i = 0; i < 16; i++) {
                const std::uint8_t kind = in.Byte();
                node->mTransformation[i / 4][i % 4] =
                    kind < 200 ? float(std::int8_t(in.Byte())) / 16.0f : in.Float();
            }
        }
        node->mNumMeshes = in.Count(4);
        if (node->mNumMeshes > 0) {
            node->mMeshes = new unsigned int[node->mNumMeshes];
            for (unsigned int i = 0; i < node->mNumMeshes; i++) {
                node->mMeshes[i] = in.Index(meshes);
            }
        }
        node->mNumChildren = depth < 3 ? in.Count(3) : 0;
        if (node->mNumChildren > 0) {
            node->mChildren = new aiNode*[node->mNumChildren];
            for (unsigned int i = 0; i < node->mNumChildren; i++) {
                node->mChildren[i] = FuzzedNode(in, meshes, depth + 1);
                node->mChildren[i]->mParent = node;
            }
        }
        return node;
    }

    // A scene as an importer could leave it; the scene owns everything in it.
    std::unique_ptr<aiScene> FuzzedScene(InputBytes& in) {
        auto scene = std::make_unique<aiScene>();
        scene->mNumMeshes = in.Count(4);
        if (scene->mNumMeshes > 0) {
            scene->mMeshes = new aiMesh*[scene->mNumMeshes];
            for (unsigned int m = 0; m < scene->mNumMeshes; m++) {
                scene->mMeshes[m] = FuzzedMesh(in);
            }
        }
        scene->mRootNode = FuzzedNode(in, scene->mNumMeshes, 0);
        return scene;
    }

    void CheckModel(const ModelData& model) {
        Check(!model.meshes.empty(), "a model without meshes");
        for (const MeshData& mesh : model.meshes) {
            CheckMesh(mesh);
        }
        coverage.loaded++;
        coverage.triangles += TriangleCount(model);
    }

    void CheckRefusal(const std::runtime_error& error) {
        Check(std::string_view(error.what()).starts_with("Could not load model \"fuzz input\": "),
              "an error that does not name its input");
        coverage.refused++;
    }

    enum class Mode { Bytes, Scene, Assimp };

    Mode ModeOf(std::uint8_t first) {
        static const bool assimp = std::getenv("VELMORA_FUZZ_ASSIMP") != nullptr;
        switch (first / Hints.size() % 4) {
        case 1:
            return Mode::Scene;
        case 2:
            return assimp ? Mode::Assimp : Mode::Bytes;
        default:
            return Mode::Bytes;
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
    const auto rest = std::span(data + 1, size - 1);
    try {
        switch (ModeOf(data[0])) {
        case Mode::Bytes:
            CheckModelBytes(std::as_bytes(rest), hint, "fuzz input");
            break;
        case Mode::Scene: {
            InputBytes in(rest);
            const std::unique_ptr<aiScene> scene = FuzzedScene(in);
            CheckModel(ModelFromScene(*scene, "fuzz input"));
            break;
        }
        case Mode::Assimp:
            CheckModel(LoadModelFromMemory(std::as_bytes(rest), hint, "fuzz input"));
            break;
        }
    } catch (const std::runtime_error& error) {
        CheckRefusal(error);
    }
    return 0;
}
