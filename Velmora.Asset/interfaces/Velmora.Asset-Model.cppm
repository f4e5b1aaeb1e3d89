module;
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <VelmoraAssimpScene.h>
export module Velmora.Asset:Model;
import :Material;

export namespace Velmora {
    // One placed mesh of a model: triangles only, none without area, every index inside the
    // positions, positions and normals finite (normals made from the triangles where the
    // file's are not).
    struct MeshData {
        std::string name;
        std::vector<float> positions;       // xyz triples
        std::vector<float> normals;         // xyz triples, or empty when the file has none
        std::vector<std::uint32_t> indices; // three per triangle
        std::array<float, 12> transform;    // where the node tree places it, 3x4 row-major
        // uv pairs per vertex for texture-coordinate set 0 and 1, or empty when the file has
        // none; v runs down the image, as in glTF.
        std::array<std::vector<float>, 2> texCoords;
        std::vector<float> colors;  // rgba per vertex (linear), or empty when the file has none
        std::uint32_t material = 0; // index into ModelData::materials
    };

    // A transform that leaves a mesh where its positions put it.
    inline constexpr std::array<float, 12> IdentityTransform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

    struct ModelData {
        std::vector<MeshData> meshes; // one entry per mesh instance in the node tree
        // At least one: a mesh whose file gives it no material gets a default (white, opaque).
        std::vector<MaterialData> materials;
        std::vector<ImageData> images; // each decoded once, however many materials use it
    };

    // Axis-aligned box around the transformed positions of a model.
    struct BoundingBox {
        std::array<float, 3> min;
        std::array<float, 3> max;
    };

    // Reads a model file with every format Assimp knows (glTF 2.0, OBJ, PLY, STL, ...), by the
    // readers of its extension, the longest one Assimp knows ("mesh.xml"; content detection
    // only for an extension Assimp does not know, and among the XML formats for "xml"):
    // polygons triangulated, points, lines and triangles without area dropped, meshes that keep
    // no triangle left out, and its materials with the images their textures use, embedded or
    // beside the file (see TextureFilePath). Raises std::runtime_error naming the file and the
    // reason when the file is missing, not a regular file, empty, malformed (an index past the
    // vertices among it), holds no triangles (or only ones of zero area), has positions that
    // are not finite, or a texture that cannot be read. A texture file that is missing, or in
    // an image format not decoded, leaves its materials with their factors and is named in one
    // warning line on stderr. What Assimp itself writes to std::cerr goes into the error.
    ModelData LoadModel(const std::filesystem::path& file);

    // How far a load has come, from 0 to 1, as Assimp reports it while it reads the file and
    // processes what it read; returning false stops the load, which then raises
    // std::runtime_error saying so.
    using LoadProgress = std::function<bool(float done)>;
    ModelData LoadModel(const std::filesystem::path& file, const LoadProgress& progress);

    // The same from bytes already in memory; formatHint is the file extension ("glb", "obj")
    // and name is what errors call the data. No other file is read: a glTF whose buffers are
    // not embedded is refused, and textures that are not embedded are left out as missing
    // ones are.
    ModelData LoadModelFromMemory(std::span<const std::byte> data, std::string_view formatHint,
                                  std::string_view name);

    // The checks LoadModelFromMemory makes before Assimp reads the bytes: raises its error for
    // bytes that Assimp is known to crash or hang on, and returns for any other.
    void CheckModelBytes(std::span<const std::byte> data, std::string_view formatHint,
                         std::string_view name);

    // The model an Assimp scene holds, checked as LoadModel checks what it reads, for programs
    // with an importer of their own. Frees each of the scene's meshes once it is copied, and
    // each embedded texture once it is decoded. External textures are looked up in
    // textureDirectory; with none, they are left out as missing ones are.
    ModelData ModelFromScene(aiScene& scene, std::string_view name,
                             const std::filesystem::path& textureDirectory = {});

    // Where a model in directory looks for the external texture reference names: relative to
    // the directory ('\' read as '/'). A reference that is absolute or leads out of the
    // directory through ".." is not followed (exporters write such paths from the author's
    // disk, and a model must not make the loader read files elsewhere): its file name alone
    // is looked up in the directory instead.
    std::filesystem::path TextureFilePath(const std::filesystem::path& directory,
                                          std::string_view reference);

    // The bytes a load of the model file reads from files: its own size and, for glTF text
    // (.gltf), the sizes of the buffers and images it names by file, looked up as
    // TextureFilePath does (data URIs are inside the document). The document is not read
    // when the file alone has `enough` bytes. 0 for a file whose size cannot be read.
    std::uintmax_t ModelFileBytes(const std::filesystem::path& model,
                                  std::uintmax_t enough = UINTMAX_MAX);

    std::size_t TriangleCount(const MeshData& mesh);
    std::size_t TriangleCount(const ModelData& model);
    std::size_t VertexCount(const MeshData& mesh);
    std::size_t VertexCount(const ModelData& model);

    // transform applied to the point (x, y, z).
    std::array<float, 3> TransformPoint(const std::array<float, 12>& transform,
                                        std::array<float, 3> point);

    // Raises std::runtime_error for a model without positions.
    BoundingBox Bounds(const ModelData& model);

    // Normals for a mesh whose file has none, one xyz triple per vertex: the normalised sum of
    // the (area-weighted) normals of the triangles that use the vertex, counter-clockwise
    // triangles facing their viewer. A vertex no triangle uses, or whose triangles cancel out,
    // gets +y. Indices past the positions are skipped.
    std::vector<float> VertexNormals(std::span<const float> positions,
                                     std::span<const std::uint32_t> indices);
} // namespace Velmora
