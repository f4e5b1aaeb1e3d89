module;
#include <assimp/BaseImporter.h>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>
module Velmora.Asset:Model_impl;
import :Model;
import :ModelHead_impl;
import :GltfCheck_impl;
import :Materials_impl;
import :TextureSource_impl;
import :AssimpLog_impl;

namespace Velmora {
    namespace {
        // Polygons triangulated and the scene validated by Assimp; points and lines are dropped
        // while copying. No step merges or adds vertices: a mesh keeps the vertices of its file.
        // Texture coordinates are flipped from Assimp's v up the image to glTF's v down it.
        constexpr unsigned int PostProcessing =
            aiProcess_Triangulate | aiProcess_ValidateDataStructure | aiProcess_FlipUVs;

        [[noreturn]] void Fail(std::string_view name, std::string_view reason) {
            throw std::runtime_error("Could not load model \"" + std::string(name) +
                                     "\": " + std::string(reason));
        }

        std::string AssimpReason(const Assimp::Importer& importer) {
            std::string reason = importer.GetErrorString();
            return reason.empty() ? std::string("Assimp could not read it") : reason;
        }

        // Data in memory stands alone: references to other files (a glTF's .bin, an OBJ's
        // material library) are not followed to the disk.
        struct NoFileSystem : Assimp::IOSystem {
            bool Exists(const char*) const override { return false; }
            char getOsSeparator() const override { return '/'; }
            Assimp::IOStream* Open(const char*, const char*) override { return nullptr; }
            void Close(Assimp::IOStream* stream) override { delete stream; }
        };

        // An importer that reads a model only with Assimp's readers of its format (its file
        // extension). Otherwise, when those reject it, Assimp asks every reader whether it
        // recognises the contents, and some of those accept what they then loop on (the
        // CharacterStudio motion reader, for one). A format Assimp does not know keeps them all.
        struct FormatImporter {
            Assimp::Importer importer;
            std::vector<std::unique_ptr<Assimp::BaseImporter>> removed;

            explicit FormatImporter(std::string_view format) {
                const std::string extension = Lowercase(format);
                if (extension.empty() || !importer.IsExtensionSupported(extension)) {
                    return;
                }
                const std::set<std::string> kept = ReadersOf(extension);
                for (std::size_t i = importer.GetImporterCount(); i-- > 0;) {
                    Assimp::BaseImporter* reader = importer.GetImporter(i);
                    std::set<std::string> extensions;
                    reader->GetExtensionList(extensions);
                    const bool keep = std::any_of(
                        extensions.begin(), extensions.end(),
                        [&](const std::string& e) { return kept.contains(Lowercase(e)); });
                    if (!keep && importer.UnregisterLoader(reader) == AI_SUCCESS) {
                        removed.emplace_back(reader);
                    }
                }
            }

            // The extensions whose readers may read a file of extension. "xml" names no one
            // format: the XML formats Assimp tells apart by their contents come with it.
            static std::set<std::string> ReadersOf(const std::string& extension) {
                if (extension == "xml") {
                    return {"xml", "xgl", "zgl", "amf", "x3d", "dae", "irr", "irrmesh"};
                }
                return {extension};
            }
        };

        bool IsFinite(const aiVector3D& v) {
            return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
        }

        std::array<float, 12> ToTransform(const aiMatrix4x4& m) {
            return {m.a1, m.a2, m.a3, m.a4, m.b1, m.b2, m.b3, m.b4, m.c1, m.c2, m.c3, m.c4};
        }

        bool IsFinite(const std::array<float, 12>& transform) {
            return std::all_of(transform.begin(), transform.end(),
                               [](float value) { return std::isfinite(value); });
        }

        std::string MeshName(const aiMesh& mesh, unsigned int index) {
            const std::string name = mesh.mName.C_Str();
            return name.empty() ? "mesh " + std::to_string(index) : "mesh \"" + name + "\"";
        }

        struct Instance {
            unsigned int mesh;
            aiMatrix4x4 transform;
        };

        // Mesh instances of the node tree in depth-first order, each with its accumulated
        // transform. Iterative, so that a deep tree cannot exhaust the stack.
        std::vector<Instance> CollectInstances(const aiScene& scene, std::string_view name) {
            std::vector<Instance> instances;
            if (!scene.mRootNode) {
                return instances;
            }
            std::vector<std::pair<const aiNode*, aiMatrix4x4>> pending{
                {scene.mRootNode, scene.mRootNode->mTransformation}};
            std::unordered_set<const aiNode*> visited;
            while (!pending.empty()) {
                const auto [node, transform] = pending.back();
                pending.pop_back();
                if (!visited.insert(node).second) {
                    Fail(name, "a node appears twice in its node tree");
                }
                for (unsigned int i = 0; i < node->mNumMeshes; i++) {
                    if (node->mMeshes[i] >= scene.mNumMeshes) {
                        Fail(name, "a node refers to a mesh that does not exist");
                    }
                    instances.push_back({node->mMeshes[i], transform});
                }
                // Pushed in reverse so that children come out in their file order.
                for (unsigned int i = node->mNumChildren; i-- > 0;) {
                    if (const aiNode* child = node->mChildren[i]) {
                        pending.emplace_back(child, transform * child->mTransformation);
                    }
                }
            }
            return instances;
        }

        // Vectors of a mesh as xyz triples; a value that is not finite would reach the GPU as
        // garbage, so it is refused.
        std::vector<float> CopyVectors(const aiVector3D* vectors, const aiMesh& mesh,
                                       std::string_view what, std::string_view name,
                                       unsigned int index) {
            std::vector<float> values;
            values.reserve(std::size_t{mesh.mNumVertices} * 3);
            for (unsigned int i = 0; i < mesh.mNumVertices; i++) {
                const aiVector3D& v = vectors[i];
                if (!IsFinite(v)) {
                    Fail(name, MeshName(mesh, index) + " has a " + std::string(what) +
                                   " that is not finite");
                }
                values.insert(values.end(), {v.x, v.y, v.z});
            }
            return values;
        }

        // A triangle whose corners lie on one line (or on one point) covers nothing: its area,
        // computed in double, is exactly zero.
        bool IsDegenerate(const std::vector<float>& positions,
                          const std::array<std::uint32_t, 3>& corners) {
            std::array<std::array<double, 3>, 2> edges{};
            for (std::size_t e = 0; e < 2; e++) {
                for (std::size_t axis = 0; axis < 3; axis++) {
                    edges[e][axis] = double{positions[std::size_t{corners[e + 1]} * 3 + axis]} -
                                     double{positions[std::size_t{corners[0]} * 3 + axis]};
                }
            }
            const auto& [u, v] = edges;
            return u[1] * v[2] - u[2] * v[1] == 0 && u[2] * v[0] - u[0] * v[2] == 0 &&
                   u[0] * v[1] - u[1] * v[0] == 0;
        }

        std::vector<std::uint32_t> CopyTriangles(const aiMesh& mesh,
                                                 const std::vector<float>& positions,
                                                 std::string_view name, unsigned int index) {
            if (mesh.mNumFaces > 0 && !mesh.mFaces) {
                Fail(name, MeshName(mesh, index) + " has no faces");
            }
            std::vector<std::uint32_t> indices;
            indices.reserve(std::size_t{mesh.mNumFaces} * 3);
            for (unsigned int f = 0; f < mesh.mNumFaces; f++) {
                const aiFace& face = mesh.mFaces[f];
                if (face.mNumIndices < 3) {
                    continue; // a point or a line
                }
                if (!face.mIndices) {
                    Fail(name, MeshName(mesh, index) + " has a face without indices");
                }
                if (face.mNumIndices > 3) {
                    Fail(name, MeshName(mesh, index) + " has a polygon Assimp did not triangulate");
                }
                const std::array<std::uint32_t, 3> corners{face.mIndices[0], face.mIndices[1],
                                                           face.mIndices[2]};
                for (const std::uint32_t corner : corners) {
                    if (corner >= mesh.mNumVertices) {
                        Fail(name, MeshName(mesh, index) + " has an index past its " +
                                       std::to_string(mesh.mNumVertices) + " vertices");
                    }
                }
                if (!IsDegenerate(positions, corners)) {
                    indices.insert(indices.end(), corners.begin(), corners.end());
                }
            }
            return indices;
        }

        // Frees an array of Assimp's once it is copied and no other instance needs it, so that
        // the copy of a large mesh never coexists with all of the original.
        void Release(aiVector3D*& vectors, bool lastUse) {
            if (lastUse) {
                delete[] vectors;
                vectors = nullptr;
            }
        }

        bool AllFinite(const aiVector3D* vectors, unsigned int count) {
            return std::all_of(vectors, vectors + count,
                               [](const aiVector3D& v) { return IsFinite(v); });
        }

        // uv pairs of one set; a set with a value that is not finite is left out, as if the file
        // had none.
        std::vector<float> CopyTexCoords(const aiVector3D* coordinates, unsigned int count) {
            std::vector<float> values;
            values.reserve(std::size_t{count} * 2);
            for (unsigned int i = 0; i < count; i++) {
                const aiVector3D& c = coordinates[i];
                if (!std::isfinite(c.x) || !std::isfinite(c.y)) {
                    return {};
                }
                values.insert(values.end(), {c.x, c.y});
            }
            return values;
        }

        // rgba per vertex; colours with a value that is not finite are left out.
        std::vector<float> CopyColors(const aiColor4D* colors, unsigned int count) {
            std::vector<float> values;
            values.reserve(std::size_t{count} * 4);
            for (unsigned int i = 0; i < count; i++) {
                const aiColor4D& c = colors[i];
                if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b) ||
                    !std::isfinite(c.a)) {
                    return {};
                }
                values.insert(values.end(), {c.r, c.g, c.b, c.a});
            }
            return values;
        }

        MeshData ConvertMesh(aiMesh& mesh, unsigned int index, const aiMatrix4x4& transform,
                             bool lastUse, std::size_t materials, std::string_view name) {
            if (mesh.mNumVertices > 0 && !mesh.mVertices) {
                Fail(name, MeshName(mesh, index) + " has no positions");
            }
            MeshData data;
            data.name = mesh.mName.C_Str();
            data.transform = ToTransform(transform);
            if (!IsFinite(data.transform)) {
                Fail(name, "a node places " + MeshName(mesh, index) +
                               " with a transform that is not finite");
            }
            data.positions = CopyVectors(mesh.mVertices, mesh, "position", name, index);
            Release(mesh.mVertices, lastUse);
            // Normals the file gives wrong are made from the triangles instead, as where it
            // gives none.
            const bool normalsBad =
                mesh.HasNormals() && !AllFinite(mesh.mNormals, mesh.mNumVertices);
            if (mesh.HasNormals() && !normalsBad) {
                data.normals = CopyVectors(mesh.mNormals, mesh, "normal", name, index);
            }
            Release(mesh.mNormals, lastUse);
            for (std::size_t set = 0; set < data.texCoords.size(); set++) {
                if (mesh.HasTextureCoords(static_cast<unsigned int>(set))) {
                    data.texCoords[set] =
                        CopyTexCoords(mesh.mTextureCoords[set], mesh.mNumVertices);
                }
                Release(mesh.mTextureCoords[set], lastUse);
            }
            if (mesh.HasVertexColors(0)) {
                data.colors = CopyColors(mesh.mColors[0], mesh.mNumVertices);
            }
            if (lastUse) {
                delete[] mesh.mColors[0];
                mesh.mColors[0] = nullptr;
            }
            data.material = mesh.mMaterialIndex;
            if (data.material >= materials) {
                Fail(name, MeshName(mesh, index) + " refers to material " +
                               std::to_string(data.material) + " of " + std::to_string(materials));
            }
            data.indices = CopyTriangles(mesh, data.positions, name, index);
            if (normalsBad) {
                data.normals = VertexNormals(data.positions, data.indices);
            }
            return data;
        }

        // Takes the scene apart as it goes: once the last instance of a mesh is copied, Assimp's
        // mesh is freed, so a large model is never held twice in full; likewise an embedded
        // texture once it is decoded. External textures are read from textureDirectory, none
        // when there is none.
        ModelData ConvertScene(aiScene& scene, std::string_view name,
                               std::optional<std::filesystem::path> textureDirectory) {
            const std::size_t materials =
                scene.mMaterials ? std::max(scene.mNumMaterials, 1u) : std::size_t{1};
            const std::vector<Instance> instances = CollectInstances(scene, name);
            std::vector<std::size_t> usesLeft(scene.mNumMeshes, 0);
            for (const Instance& instance : instances) {
                usesLeft[instance.mesh]++;
            }
            ModelData model;
            model.meshes.reserve(instances.size());
            std::size_t triangles = 0; // before those without area are dropped
            for (const Instance& instance : instances) {
                aiMesh* mesh = scene.mMeshes[instance.mesh];
                if (!mesh) {
                    Fail(name, "a node refers to a mesh that does not exist");
                }
                const bool lastUse = --usesLeft[instance.mesh] == 0;
                triangles +=
                    std::count_if(mesh->mFaces, mesh->mFaces + (mesh->mFaces ? mesh->mNumFaces : 0),
                                  [](const aiFace& face) { return face.mNumIndices == 3; });
                MeshData data =
                    ConvertMesh(*mesh, instance.mesh, instance.transform, lastUse, materials, name);
                if (lastUse) {
                    delete scene.mMeshes[instance.mesh];
                    scene.mMeshes[instance.mesh] = nullptr;
                }
                if (!data.indices.empty()) {
                    model.meshes.push_back(std::move(data));
                }
            }
            if (model.meshes.empty() && triangles > 0) {
                Fail(name, triangles == 1 ? std::string("its only triangle has zero area")
                                          : "all of its " + std::to_string(triangles) +
                                                " triangles have zero area");
            }
            if (model.meshes.empty()) {
                Fail(name, "it contains no triangles");
            }
            ModelImages images(scene, std::move(textureDirectory), name);
            model.materials = ConvertMaterials(scene, images);
            model.images = std::move(images.images);
            images.WarnAboutNotes();
            return model;
        }

        ModelData TakeScene(Assimp::Importer& importer, const aiScene* read, std::string_view name,
                            const AssimpLog& log,
                            std::optional<std::filesystem::path> textureDirectory) {
            if (!read) {
                Fail(name, log.WithMessages(AssimpReason(importer)));
            }
            const std::unique_ptr<aiScene> scene(importer.GetOrphanedScene());
            return ConvertScene(*scene, name, std::move(textureDirectory));
        }

        // The first bytes of a file, enough for the header checks.
        std::vector<std::byte> ReadHead(const std::filesystem::path& file, std::string_view name) {
            std::vector<std::byte> head(4096);
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                Fail(name, "it cannot be opened for reading");
            }
            in.read(reinterpret_cast<char*>(head.data()),
                    static_cast<std::streamsize>(head.size()));
            head.resize(static_cast<std::size_t>(in.gcount()));
            return head;
        }

        // The bytes of range in file.
        std::string ReadRange(const std::filesystem::path& file, ByteRange range,
                              std::string_view name) {
            std::string bytes(range.size, '\0');
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(range.offset));
            if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
                Fail(name, "it cannot be read");
            }
            return bytes;
        }

        // Refuses what Assimp would crash or hang on, before it reads: head is the first bytes
        // of the model, readRange gives any other part of it.
        template <typename ReadRange>
        void CheckBeforeAssimp(std::span<const std::byte> head, std::uintmax_t size,
                               std::string_view format, std::string_view name,
                               ReadRange readRange) {
            if (const std::string problem = ModelHeadProblem(head, size, format);
                !problem.empty()) {
                Fail(name, problem);
            }
            if (const std::optional<ByteRange> json = GltfJsonRange(head, size, format)) {
                if (const std::string problem = GltfProblem(readRange(*json)); !problem.empty()) {
                    Fail(name, problem);
                }
            }
        }

        // The extension a model file is read by: the longest ending of its name after a dot
        // that Assimp knows, so that "Mesh.mesh.xml" goes to the Ogre reader rather than to
        // those of "xml"; the last one when Assimp knows none.
        std::string ModelFormat(const Assimp::Importer& importer, const std::string& fileName) {
            std::string last;
            for (std::size_t dot = fileName.find('.', 1); dot != std::string::npos;
                 dot = fileName.find('.', dot + 1)) {
                const std::string extension = Lowercase(fileName.substr(dot + 1));
                if (!extension.empty() && importer.IsExtensionSupported(extension)) {
                    return extension;
                }
                last = extension;
            }
            return last;
        }

        std::string_view TypeProblem(std::filesystem::file_type type) {
            switch (type) {
            case std::filesystem::file_type::regular:
                return {};
            case std::filesystem::file_type::not_found:
                return "the file does not exist";
            case std::filesystem::file_type::directory:
                return "it is a directory, not a file";
            default:
                return "it is not a regular file";
            }
        }

        // The size of a model file; anything but a regular file with contents is refused.
        std::uintmax_t RegularFileSize(const std::filesystem::path& file, std::string_view name) {
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::status(file, error);
            if (error && status.type() != std::filesystem::file_type::not_found) {
                Fail(name, error.message());
            }
            if (const std::string_view problem = TypeProblem(status.type()); !problem.empty()) {
                Fail(name, problem);
            }
            const std::uintmax_t size = std::filesystem::file_size(file, error);
            if (error) {
                Fail(name, error.message());
            }
            if (size == 0) {
                Fail(name, "the file is empty");
            }
            return size;
        }
    } // namespace

    ModelData LoadModel(const std::filesystem::path& file) {
        const std::string name = file.string();
        const std::uintmax_t size = RegularFileSize(file, name);
        FormatImporter probe("");
        const std::string format = ModelFormat(probe.importer, file.filename().string());
        CheckBeforeAssimp(ReadHead(file, name), size, format, name,
                          [&](ByteRange range) { return ReadRange(file, range, name); });
        FormatImporter reader(format);
        const AssimpLog log;
        const aiScene* scene = reader.importer.ReadFile(name, PostProcessing);
        return TakeScene(reader.importer, scene, name, log, file.parent_path());
    }

    ModelData LoadModelFromMemory(std::span<const std::byte> data, std::string_view formatHint,
                                  std::string_view name) {
        CheckModelBytes(data, formatHint, name);
        FormatImporter reader(formatHint);
        reader.importer.SetIOHandler(new NoFileSystem);
        const std::string hint(formatHint);
        const AssimpLog log;
        const aiScene* scene = reader.importer.ReadFileFromMemory(data.data(), data.size(),
                                                                  PostProcessing, hint.c_str());
        return TakeScene(reader.importer, scene, name, log, std::nullopt);
    }

    void CheckModelBytes(std::span<const std::byte> data, std::string_view formatHint,
                         std::string_view name) {
        if (data.empty()) {
            Fail(name, "there is no data");
        }
        CheckBeforeAssimp(data, data.size(), formatHint, name, [&](ByteRange range) {
            return std::string(reinterpret_cast<const char*>(data.data()) + range.offset,
                               range.size);
        });
    }

    ModelData ModelFromScene(aiScene& scene, std::string_view name,
                             const std::filesystem::path& textureDirectory) {
        return ConvertScene(
            scene, name, textureDirectory.empty() ? std::nullopt : std::optional(textureDirectory));
    }
} // namespace Velmora
