// Model loading against real files of Debian's assimp-testmodels, small hand-written models
// with known contents, and broken files. Reference counts come from Assimp itself, with its
// own triangulation and removal of degenerate triangles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <iterator>
#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
import Velmora.Asset;

using namespace Velmora;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {
    // Checks model loading by three measures: the counts Assimp gives for the same file, geometry
    // worked out by hand, and the error text for input that must be refused. Files are read in
    // place or written into a ScratchDirectory; other tests pass bytes to LoadModelFromMemory.
    // ExpectWellFormed is the shared check on what loads, so the sweeps over whole directories
    // need no expected values per file. The table of broken files holds functions that make or
    // find their file when the test runs. Some tests need no file at all: VertexNormals gets plain
    // arrays and ModelFromScene an aiScene built in memory.
    const fs::path Models = VELMORA_ASSIMP_MODELS;

    // A directory of its own per test, removed afterwards.
    class ScratchDirectory {
    public:
        // Needs a running test for its name. The process id keeps the directories of test programs
        // running at the same time apart.
        ScratchDirectory() {
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = "velmora-asset-" + std::to_string(getpid()) + "-" + test->name();
            // A parameterised test is named like RaiseAnErrorNamingFileAndReason/Missing; its
            // slash would otherwise start a subdirectory that the destructor's removal would not
            // fully cover.
            std::replace(name.begin(), name.end(), '/', '_');
            path = fs::temp_directory_path() / name;
            // Clears what a process with the same id may have left, so a test starts from an empty
            // directory.
            fs::remove_all(path);
            fs::create_directories(path);
        }
        // Uses the overload that reports through an error code, because an exception from a
        // destructor would end the program.
        ~ScratchDirectory() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        // Replaces a file of the same name, which lets a test write one name repeatedly in a loop.
        // The stream is a temporary, closed before the path is returned, so a loader sees the full
        // contents.
        fs::path Write(const std::string& name, const std::string& contents) const {
            const fs::path file = path / name;
            std::ofstream(file, std::ios::binary) << contents;
            return file;
        }
        fs::path path;
    };

    // Reads the file unchanged, zero bytes included. A file that cannot be opened gives an empty
    // string.
    std::string ReadBytes(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // What Assimp reports for a file, every mesh counted once per node that places it.
    struct Reference {
        // Vertices and triangles are summed over instances too: a mesh of 8 vertices placed by two
        // nodes counts as 2 instances and 16 vertices. This matches a loader that makes one
        // MeshData per placement.
        std::size_t instances = 0;
        std::size_t triangles = 0;
        std::size_t vertices = 0;
        std::size_t instancesWithNormals = 0;
    };

    // Walks the node tree depth first and adds to the same reference throughout. Going through the
    // nodes and not over scene.mMeshes is what counts a mesh again for each placement and leaves
    // out meshes that no node places.
    void AddInstances(const aiScene& scene, const aiNode& node, Reference& reference) {
        for (unsigned int i = 0; i < node.mNumMeshes; i++) {
            const aiMesh& mesh = *scene.mMeshes[node.mMeshes[i]];
            reference.instances++;
            reference.vertices += mesh.mNumVertices;
            reference.instancesWithNormals += mesh.HasNormals() ? 1 : 0;
            // Points and lines remain as faces of one or two indices after triangulation, so only
            // faces of exactly three are counted.
            reference.triangles +=
                std::count_if(mesh.mFaces, mesh.mFaces + mesh.mNumFaces,
                              [](const aiFace& face) { return face.mNumIndices == 3; });
        }
        for (unsigned int i = 0; i < node.mNumChildren; i++) {
            AddInstances(scene, *node.mChildren[i], reference);
        }
    }

    Reference AssimpReference(const fs::path& file) {
        Assimp::Importer importer;
        // Makes FindDegenerates remove such faces; by default it turns them into lines or points.
        // It is set before ReadFile, which runs the step.
        importer.SetPropertyBool(AI_CONFIG_PP_FD_REMOVE, true);
        const aiScene* scene =
            importer.ReadFile(file.string(), aiProcess_Triangulate | aiProcess_FindDegenerates);
        // ReadFile returns null when it fails. The exception keeps a failed reference from passing
        // as a count of zero.
        if (!scene || !scene->mRootNode) {
            throw std::runtime_error("Assimp cannot read " + file.string());
        }
        Reference reference;
        // The importer owns the scene and frees it on return, so the result is made of plain
        // numbers and holds no pointers into it.
        AddInstances(*scene, *scene->mRootNode, reference);
        return reference;
    }

    // What holds for a loaded model whatever its file: whole positions and whole triangles, at
    // least one triangle a mesh, normals for every vertex or none, and indices within the mesh's
    // own vertices. A failed ASSERT leaves this helper but not the test that called it.
    void ExpectWellFormed(const ModelData& model) {
        for (const MeshData& mesh : model.meshes) {
            ASSERT_EQ(mesh.positions.size() % 3, 0u) << mesh.name;
            ASSERT_EQ(mesh.indices.size() % 3, 0u) << mesh.name;
            EXPECT_FALSE(mesh.indices.empty()) << mesh.name;
            EXPECT_TRUE(mesh.normals.empty() || mesh.normals.size() == mesh.positions.size())
                << mesh.name;
            // Indices count vertices, not floats: 9 position values are 3 vertices, so 2 is the
            // highest index allowed.
            const std::size_t vertices = VertexCount(mesh);
            EXPECT_TRUE(std::all_of(mesh.indices.begin(), mesh.indices.end(),
                                    [&](std::uint32_t index) { return index < vertices; }))
                << mesh.name;
        }
    }

    // label goes into the test's name, so it keeps to letters and digits and is unique; file is
    // relative to Models.
    struct RealModel {
        const char* label;
        const char* file;
    };

    // Lets GoogleTest print the file's name in place of the struct's bytes, which would be two
    // pointers.
    void PrintTo(const RealModel& model, std::ostream* out) {
        *out << model.file;
    }

    class RealModels : public ::testing::TestWithParam<RealModel> {};

    TEST_P(RealModels, CountsMatchAssimp) {
        const fs::path file = Models / GetParam().file;
        // The same file is read twice, once by Assimp alone and once through the loader, so no
        // expected numbers have to be kept up for the models.
        const Reference reference = AssimpReference(file);
        const ModelData model = LoadModel(file);
        ExpectWellFormed(model);
        EXPECT_EQ(model.meshes.size(), reference.instances);
        EXPECT_EQ(TriangleCount(model), reference.triangles);
        EXPECT_EQ(VertexCount(model), reference.vertices);
        // count_if gives a signed number, so the unsigned count is cast to match and the
        // comparison does not mix signs.
        EXPECT_EQ(std::count_if(model.meshes.begin(), model.meshes.end(),
                                [](const MeshData& mesh) { return !mesh.normals.empty(); }),
                  static_cast<std::ptrdiff_t>(reference.instancesWithNormals));
    }

    // Binary and text glTF with node trees, OBJ and PLY with quads (triangulated) and triangles,
    // with and without normals.
    INSTANTIATE_TEST_SUITE_P(
        Asset, RealModels,
        ::testing::Values(
            RealModel{"EngineGlb", "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb"},
            RealModel{"BoxGlb", "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb"},
            RealModel{"BoxGltf", "glTF2/BoxTextured-glTF/BoxTextured.gltf"},
            RealModel{"QuadBoxObj", "OBJ/box.obj"}, RealModel{"SpiderObj", "OBJ/spider.obj"},
            RealModel{"WusonObj", "OBJ/WusonOBJ.obj"}, RealModel{"CubePly", "PLY/cube.ply"},
            RealModel{"BinaryCubePly", "PLY/cube_binary.ply"},
            RealModel{"WusonPly", "PLY/Wuson.ply"}, RealModel{"CubeOff", "OFF/Cube.off"},
            RealModel{"TriangleStl", "STL/triangle.stl"}),
        [](const auto& info) { return std::string(info.param.label); });

    TEST(LoadModel, NormalsOnlyWhenTheFileHasThem) {
        const ModelData withNormals = LoadModel(Models / "PLY/Wuson.ply");
        ASSERT_EQ(withNormals.meshes.size(), 1u);
        EXPECT_EQ(withNormals.meshes[0].normals.size(), withNormals.meshes[0].positions.size());
        const ModelData without = LoadModel(Models / "PLY/cube.ply");
        ASSERT_EQ(without.meshes.size(), 1u);
        EXPECT_TRUE(without.meshes[0].normals.empty());
        // A cube's six faces make two triangles each, and the 8 corners stay shared between them.
        EXPECT_EQ(TriangleCount(without), 12u);
        EXPECT_EQ(VertexCount(without), 8u);
    }

    // One triangle (0,0,0) (1,0,0) (0,1,0) placed twice under a parent moved by x = 10: once
    // scaled by 2, once moved by y = 5. The buffer is embedded as a data URI.
    const std::string TwoInstancesGltf = R"({
  "asset": {"version": "2.0"},
  "scene": 0,
  "scenes": [{"nodes": [0]}],
  "nodes": [
    {"name": "Parent", "translation": [10, 0, 0], "children": [1, 2]},
    {"name": "Scaled", "mesh": 0, "scale": [2, 2, 2]},
    {"name": "Moved", "mesh": 0, "translation": [0, 5, 0]}
  ],
  "meshes": [{"name": "Triangle", "primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
  "buffers": [{"byteLength": 44,
    "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAABAAIAAAA="}],
  "bufferViews": [
    {"buffer": 0, "byteOffset": 0, "byteLength": 36},
    {"buffer": 0, "byteOffset": 36, "byteLength": 6}
  ],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
     "min": [0, 0, 0], "max": [1, 1, 0]},
    {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"}
  ]
})";

    // Shared by the tests from file and from memory. Both meshes keep the triangle's own
    // coordinates; the placement is found only in transform, so a loader that moved the vertices
    // as well would fail.
    void ExpectTwoInstances(const ModelData& model) {
        ASSERT_EQ(model.meshes.size(), 2u);
        for (const MeshData& mesh : model.meshes) {
            EXPECT_EQ(mesh.name, "Triangle");
            EXPECT_EQ(mesh.positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
            EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 1, 2}));
            EXPECT_TRUE(mesh.normals.empty());
        }
        // The transform is three rows of four, with the translation last in each row. The parent's
        // 10 is not doubled, because the scale belongs to the child and is applied before the
        // parent moves it.
        EXPECT_EQ(model.meshes[0].transform,
                  (std::array<float, 12>{2, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0}));
        // The parent's x = 10 and the node's own y = 5 both arrive in the last column.
        EXPECT_EQ(model.meshes[1].transform,
                  (std::array<float, 12>{1, 0, 0, 10, 0, 1, 0, 5, 0, 0, 1, 0}));
    }

    TEST(LoadModel, AccumulatesNodeTransformsPerInstance) {
        ScratchDirectory scratch;
        const ModelData model = LoadModel(scratch.Write("two.gltf", TwoInstancesGltf));
        ExpectTwoInstances(model);
        const BoundingBox box = Bounds(model);
        // The scaled triangle covers x 10 to 12 and y 0 to 2, the moved one x 10 to 11 and y 5 to
        // 6. The box around both shows that Bounds applies the transforms; the bare positions
        // would give 0 to 1.
        EXPECT_EQ(box.min, (std::array<float, 3>{10, 0, 0}));
        EXPECT_EQ(box.max, (std::array<float, 3>{12, 6, 0}));
    }

    TEST(LoadModelFromMemory, ReadsWhatTheFileFormWould) {
        const std::string& text = TwoInstancesGltf;
        ExpectTwoInstances(LoadModelFromMemory(std::as_bytes(std::span(text)), "gltf", "two"));

        const fs::path glb = Models / "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";
        const std::string bytes = ReadBytes(glb);
        const ModelData fromMemory =
            LoadModelFromMemory(std::as_bytes(std::span(bytes)), "glb", "engine");
        const ModelData fromFile = LoadModel(glb);
        // The loop indexes both lists by the same i, so their lengths must agree first. Both
        // models come from the same bytes, which is why exact equality of floats is expected.
        ASSERT_EQ(fromMemory.meshes.size(), fromFile.meshes.size());
        for (std::size_t i = 0; i < fromFile.meshes.size(); i++) {
            EXPECT_EQ(fromMemory.meshes[i].positions, fromFile.meshes[i].positions) << i;
            EXPECT_EQ(fromMemory.meshes[i].indices, fromFile.meshes[i].indices) << i;
            EXPECT_EQ(fromMemory.meshes[i].transform, fromFile.meshes[i].transform) << i;
        }
    }

    TEST(LoadModelFromMemory, RefusesEmptyAndTruncatedData) {
        const std::string glb = ReadBytes(Models / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
        struct Case {
            // How many bytes from the front are passed on; it must not exceed the size of the file
            // read.
            std::size_t keep;
            const char* reason;
        };
        // Nothing at all, the 12-byte binary glTF header alone, and all but the last byte. The
        // header states the whole length, so even one missing byte can be told from a complete
        // file.
        for (const Case c : {Case{0, "there is no data"}, Case{12, "it is truncated"},
                             Case{glb.size() - 1, "it is truncated"}}) {
            try {
                // The span takes pointer and length, so the data is cut short without a copy.
                LoadModelFromMemory(std::as_bytes(std::span(glb.data(), c.keep)), "glb", "cut");
                FAIL() << "loaded " << c.keep << " bytes";
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), HasSubstr("Could not load model \"cut\": "));
                EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.keep;
            }
        }
    }

    TEST(LoadModelFromMemory, FollowsNoReferenceToOtherFiles) {
        // The .bin next to this file on disk exists, but data in memory stands alone.
        const std::string text = ReadBytes(Models / "glTF2/BoxTextured-glTF/BoxTextured.gltf");
        try {
            LoadModelFromMemory(std::as_bytes(std::span(text)), "gltf", "box in memory");
            FAIL() << "loaded a buffer from disk";
        } catch (const std::runtime_error& error) {
            // Only the start of the message is checked; what counts is that the missing buffer
            // refuses the model, where a missing texture would not.
            EXPECT_THAT(error.what(), HasSubstr("Could not load model \"box in memory\": "));
        }
    }

    TEST(LoadModel, DropsPointsLinesAndDegenerateTriangles) {
        ScratchDirectory scratch;
        // The last vertex lies on the line through the first two, so the face 1 2 5 has three
        // different corners and still no area.
        const fs::path file = scratch.Write("mixed.obj", "v 0 0 0\n"
                                                         "v 1 0 0\n"
                                                         "v 1 1 0\n"
                                                         "v 0 1 0\n"
                                                         "v 2 0 0\n"
                                                         "f 1 2 3\n"   // a triangle
                                                         "f 1 2 3 4\n" // a quad: two triangles
                                                         "f 1 1 2\n"   // a repeated corner
                                                         "f 1 2 5\n"   // three corners on a line
                                                         "l 1 3\n"
                                                         "p 4\n");
        const ModelData model = LoadModel(file);
        ExpectWellFormed(model);
        // One from the first face and two from the quad; the two faces without area, the line and
        // the point add nothing.
        EXPECT_EQ(TriangleCount(model), 3u);
    }

    // A broken input and a part of the reason the error must give; every error also names the
    // file. Files are made in a scratch directory or taken from the test models.
    struct BrokenFile {
        // Becomes part of the test's name, so it is unique and free of spaces and punctuation.
        const char* label;
        // A function and not a path, because the table is built before the test runs and its
        // scratch directory exists.
        std::function<fs::path(const ScratchDirectory&)> make;
        // Matched as a substring, so it may leave out the parts of the message that come from a
        // library or vary.
        const char* reason;
    };

    // Failure messages then show the label; the struct holds a std::function, whose bytes would
    // tell a reader nothing.
    void PrintTo(const BrokenFile& file, std::ostream* out) {
        *out << file.label;
    }

    // How a table entry makes its file: written into the scratch directory, or a test model.
    auto Written(const char* name, std::string contents) {
        // Captures by value: the returned function is called long after this one has returned, so
        // a reference to contents would be left dangling. The name is kept as a pointer, which the
        // string literals of the table allow.
        return [=](const ScratchDirectory& scratch) { return scratch.Write(name, contents); };
    }

    auto TestModel(const char* relative) {
        // Takes a scratch directory it has no use for, so that it has the signature of
        // BrokenFile::make.
        return [=](const ScratchDirectory&) { return Models / relative; };
    }

    // BoxTextured.glb without its end; at most all but its last byte is kept.
    auto TruncatedGlb(std::size_t keep) {
        return [=](const ScratchDirectory& scratch) {
            const std::string glb =
                ReadBytes(Models / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
            // The min caps keep at one byte short of the file, so SIZE_MAX drops just the last
            // byte without the table having to know the size, and a large keep cannot produce the
            // whole file.
            return scratch.Write("truncated.glb", glb.substr(0, std::min(keep, glb.size() - 1)));
        };
    }

    // Replaces the first occurrence only. If from is not in the text, find gives npos and replace
    // throws std::out_of_range, so a case cannot quietly test the unchanged model.
    std::string Replaced(std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    }

    class BrokenFiles : public ::testing::TestWithParam<BrokenFile> {};

    TEST_P(BrokenFiles, RaiseAnErrorNamingFileAndReason) {
        ScratchDirectory scratch;
        // Some entries write their file and others only name one; either way the path must stay
        // valid until LoadModel has run, so scratch is declared first and lives to the end of the
        // test.
        const fs::path file = GetParam().make(scratch);
        try {
            const ModelData model = LoadModel(file);
            FAIL() << "loaded " << model.meshes.size() << " meshes";
        } catch (const std::runtime_error& error) {
            // An exception of another type is not caught here and fails the test, so the loader
            // has to report even the importer's errors as std::runtime_error.
            EXPECT_THAT(error.what(),
                        HasSubstr("Could not load model \"" + file.string() + "\": "));
            EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
        }
    }

    // The numbers in the messages follow from the inputs. The bytes 00 ff ff ff, lowest first, are
    // 0xffffff00 = 4294967040; the explicit length of 4 is needed because a literal with zero
    // bytes would end early. 40 vertices of three properties are 120 values, more than a file of
    // 107 bytes can hold. 1e39 is past the largest float and becomes infinite, while 1e999 is past
    // a double too and already fails as JSON.
    INSTANTIATE_TEST_SUITE_P(
        Asset, BrokenFiles,
        ::testing::Values(
            BrokenFile{"Missing", [](auto& s) { return s.path / "missing.glb"; },
                       "the file does not exist"},
            BrokenFile{"Directory", [](auto& s) { return s.path; }, "it is a directory"},
            BrokenFile{"Fifo",
                       [](auto& s) {
                           const fs::path fifo = s.path / "model.obj";
                           // Opening a FIFO for reading waits for a writer, and there is none
                           // here. A loader that opened the file before looking at its type would
                           // hang instead of giving the error.
                           mkfifo(fifo.c_str(), 0600);
                           return fifo;
                       },
                       "it is not a regular file"},
            BrokenFile{"EmptyObj", Written("empty.obj", ""), "the file is empty"},
            BrokenFile{"EmptyGlb", Written("empty.glb", ""), "the file is empty"},
            BrokenFile{"GlbCutInHeader", TruncatedGlb(7), "No suitable reader"},
            BrokenFile{"GlbHeaderOnly", TruncatedGlb(12),
                       "it is truncated: its glTF header gives 4696 bytes, it has 12"},
            BrokenFile{"GlbCutInJson", TruncatedGlb(100), "it is truncated"},
            BrokenFile{"GlbCutInBuffer", TruncatedGlb(2000), "it is truncated"},
            BrokenFile{"GlbLastByteMissing", TruncatedGlb(SIZE_MAX), "it is truncated"},
            BrokenFile{"GlbChunkPastTheEnd",
                       Written("chunk.glb", Replaced(ReadBytes(Models / "glTF2/BoxTextured-glTF-"
                                                                        "Binary/BoxTextured.glb"),
                                                     std::string("\x70\x05\x00\x00", 4),
                                                     std::string("\x00\xff\xff\xff", 4))),
                       "its first glTF chunk of 4294967040 bytes runs past the 4696 bytes"},
            BrokenFile{"SmallObj", Written("small.obj", "v"), "OBJ-file is too small"},
            BrokenFile{"ObjIndexPastTheEnd",
                       Written("past.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n"),
                       "index out of range"},
            BrokenFile{"ObjLinesOnly", Written("lines.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n"),
                       "it contains no triangles"},
            BrokenFile{"PlyPointCloud", TestModel("PLY/points.ply"), "contains no faces"},
            BrokenFile{"InfinitePositions",
                       TestModel("glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb"),
                       "has a position that is not finite"},
            BrokenFile{"ObjOnlyZeroAreaTriangles",
                       Written("flat.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\n"
                                           "f 1 2 3\nf 1 1 4\n"),
                       "all of its 2 triangles have zero area"},
            BrokenFile{"ObjOneZeroAreaTriangle",
                       Written("line.obj", "v 0 0 0\nv 1 0 0\nv 2 0 0\nf 1 2 3\n"),
                       "its only triangle has zero area"},
            BrokenFile{"GltfInfiniteTransform",
                       Written("infinite.gltf", Replaced(TwoInstancesGltf, "\"scale\": [2, 2, 2]",
                                                         "\"scale\": [1e39, 1, 1]")),
                       "with a transform that is not finite"},
            BrokenFile{"GltfLineLoopWithoutPositions",
                       Written("loop.gltf",
                               Replaced(TwoInstancesGltf, R"("attributes": {"POSITION": 0}, )",
                                        R"("mode": 2, )")),
                       "its glTF mesh 0 has a primitive with indices but no positions"},
            BrokenFile{
                "GltfNotUtf8",
                Written("latin1.gltf", Replaced(TwoInstancesGltf, "Triangle", "Dreieck\xe4")),
                "its glTF document is not valid JSON: "},
            BrokenFile{"GltfNumberPastADouble",
                       Written("huge.gltf", Replaced(TwoInstancesGltf, "\"scale\": [2, 2, 2]",
                                                     "\"scale\": [1e999, 2, 2]")),
                       "its glTF document cannot be read: "},
            BrokenFile{"GltfNodeCycle", TestModel("glTF2/RecursiveNodes/RecursiveNodes.gltf"),
                       "recursive reference"},
            BrokenFile{"GltfAllIndicesOutOfRange",
                       TestModel("glTF2/IndexOutOfRange/AllIndicesOutOfRange.gltf"),
                       "has no faces"},
            BrokenFile{"GltfMissingBuffer", TestModel("glTF2/MissingBin/BoxTextured.gltf"),
                       "could not open referenced file"},
            BrokenFile{"OffCountsPastTheEnd", TestModel("invalid/OutOfMemory.off"),
                       "its OFF header counts 353535235358 vertices and 6 faces, more than 309 "
                       "bytes can hold"},
            BrokenFile{"OffOnlyAVertexCount", Written("count.off", "OFF\n861483506030\n"),
                       "its OFF header counts 861483506030 vertices, more than 17 bytes can hold"},
            BrokenFile{"PlyCountPastTheEnd",
                       Written("count.ply", "ply\nformat ascii 1.0\nelement vertex 2000000000\n"
                                            "property float x\nproperty float y\n"
                                            "property float z\nend_header\n0 0 0\n"),
                       "its PLY header gives element \"vertex\" a count of 2000000000, which "
                       "its 115 bytes cannot hold"},
            BrokenFile{"PlyValuesPastTheEnd",
                       Written("values.ply", "ply\nformat ascii 1.0\nelement vertex 40\n"
                                             "property float x\nproperty float y\n"
                                             "property float z\nend_header\n0 0 0\n"),
                       "its PLY header counts 120 values, more than its 107 bytes can hold"},
            BrokenFile{"OffCountNotANumber",
                       Written("count.off", "OFF\n8 x6 0\n-0.5 0 0\n1 0 0\n0 1 0\n"),
                       "its OFF header is malformed: \"x6\" is not a count"},
            BrokenFile{"OffCommentInHeader",
                       Written("comment.off", "OFF\n3 1 0 # counts\n0 0 0\n1 0 0\n"
                                              "0 1 0\n3 0 1 2\n"),
                       "it has a comment before its first vertex"},
            BrokenFile{"OffCommentBeforeVertices",
                       Written("vertices.off", "OFF\n3 1 0\n\n  # vertices\n0 0 0\n1 0 0\n0 1 0\n"
                                               "3 0 1 2\n"),
                       "it has a comment before its first vertex"},
            BrokenFile{"OffOnlyComments", Written("comments.off", "# a\n# b"),
                       "it has a comment before its first vertex"},
            BrokenFile{"OffContentNamedGlb",
                       Written("off.glb", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
                       "No suitable reader"},
            BrokenFile{"NotAModel", TestModel("invalid/readme.txt"), "No suitable reader"}),
        [](const auto& info) { return std::string(info.param.label); });

    // Goes by the extension in lower case, so CUBE.PLY counts as well. A directory whose name ends
    // in such an extension does not.
    bool IsModelFile(const fs::directory_entry& entry) {
        std::string extension = entry.path().extension().string();
        // The parameter is unsigned char because tolower is undefined for negative values, which a
        // char beyond ASCII can have.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return entry.is_regular_file() &&
               (extension == ".glb" || extension == ".gltf" || extension == ".obj" ||
                extension == ".ply" || extension == ".stl" || extension == ".off");
    }

    // Every model of these formats among the test models, the deliberately broken ones
    // included, either loads into well-formed mesh data or raises an error that names it.
    TEST(LoadModel, EveryTestModelLoadsOrNamesItsProblem) {
        std::size_t loaded = 0;
        std::size_t refused = 0;
        // The recursive walk takes in files at any depth under these directories, the broken glTF
        // models among them.
        for (const char* directory : {"glTF2", "OBJ", "PLY", "STL", "OFF"}) {
            for (const auto& entry : fs::recursive_directory_iterator(Models / directory)) {
                if (!IsModelFile(entry)) {
                    continue;
                }
                // Adds the file's path to failures reported by ExpectWellFormed, which names only
                // the mesh.
                SCOPED_TRACE(entry.path().string());
                try {
                    // loaded counts only when LoadModel has not thrown, so each file adds to
                    // exactly one of the two counters.
                    ExpectWellFormed(LoadModel(entry.path()));
                    loaded++;
                } catch (const std::runtime_error& error) {
                    EXPECT_THAT(error.what(), HasSubstr("Could not load model \"" +
                                                        entry.path().string() + "\": "));
                    refused++;
                }
            }
        }
        // The directories hold sound models and broken ones alike.
        EXPECT_GT(loaded, 50u);
        // The lower bounds catch a sweep that found hardly any files, and a loader that began to
        // accept broken models or refuse sound ones in large numbers.
        EXPECT_GT(refused, 20u);
    }

    // The fuzzer's seeds are the inputs Assimp crashed or hung on before the checks refused
    // them, each with its format-hint byte in front: all of them through the whole loading path,
    // Assimp's parsers included, which the fuzzer itself keeps out of CI.
    TEST(LoadModelFromMemory, EveryFuzzerSeedLoadsOrNamesItsProblem) {
        // The seed's first byte is an index into this list, 2 meaning "obj", so changing the order
        // would send the seeds to other importers.
        const std::array<std::string, 6> hints{"glb", "gltf", "obj", "ply", "stl", "off"};
        std::size_t models = 0;
        for (const auto& entry : fs::directory_iterator(fs::path(VELMORA_MODEL_FUZZER_SEEDS))) {
            const std::string bytes = ReadBytes(entry.path());
            // The rest are scenes for the conversion, not files.
            if (bytes.empty() || static_cast<unsigned char>(bytes[0]) >= hints.size()) {
                // An empty seed has no first byte to read, and a value from 6 up is no index into
                // hints.
                continue;
            }
            SCOPED_TRACE(entry.path().filename().string());
            // Leaves out the hint byte, which is not part of the model. A seed of that byte alone
            // leaves no data, which is one of the inputs refused with an error. The span views
            // bytes, which lives until the end of the pass.
            const auto data = std::as_bytes(std::span(bytes).subspan(1));
            try {
                // bytes[0] was found to be below 6 above, so it is not negative here even where
                // char is signed.
                ExpectWellFormed(LoadModelFromMemory(data, hints[bytes[0]], "seed"));
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), HasSubstr("Could not load model \"seed\": "));
            }
            models++;
        }
        // Counts only the seeds that were passed to the loader, so a directory holding nothing but
        // conversion scenes would fail.
        EXPECT_GT(models, 10u);
    }

    // A scene an importer of the program's own read: converted as a loaded one, and refused
    // for what a loaded one is refused for.
    TEST(VertexNormals, MadeFromTheTrianglesThatUseEachVertex) {
        // Positions and expected normals are three floats a vertex, in the same order; indices are
        // three a triangle.
        struct Case {
            const char* name;
            std::vector<float> positions;
            std::vector<std::uint32_t> indices;
            std::vector<float> expected;
        };
        // The sum of two unit normals at right angles, such as (0, 1, 0) + (0, 0, 1) = (0, 1, 1),
        // has the length √2, so each component becomes √0.5 once normalised.
        const float s = std::sqrt(0.5f);
        // A normal is the cross product of a triangle's edges, so the winding decides its side:
        // counter-clockwise in z = 0 gives +z. In the fold, vertices 0 and 1 belong to both
        // triangles and get the sum, while 2 and 3 keep the normal of their one triangle. Where
        // the sum is zero there is no direction to normalise, and +y stands in.
        const std::vector<Case> cases = {
            // A square in z = 0 facing +z, and a vertex no triangle uses: +y.
            {"square and unused vertex",
             {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 5, 5},
             {0, 1, 2, 0, 2, 3},
             {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0}},
            // Clockwise: facing -z.
            {"clockwise", {0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 1, 2}, {0, 0, -1, 0, 0, -1, 0, 0, -1}},
            // Two faces of a fold: the shared edge gets their normalised sum.
            {"fold",
             {0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 1, 0},
             {0, 1, 2, 0, 1, 3},
             {0, s, s, 0, s, s, 0, 1, 0, 0, 0, 1}},
            // A triangle of no area and an index past the positions add nothing.
            {"degenerate and out of range",
             {0, 0, 0, 1, 0, 0},
             {0, 1, 1, 0, 1, 9},
             {0, 1, 0, 0, 1, 0}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<float> normals = VertexNormals(c.positions, c.indices);
            // One normal is expected for every vertex, the unused ones included; the loop below
            // relies on equal lengths.
            ASSERT_EQ(normals.size(), c.expected.size());
            for (std::size_t k = 0; k < normals.size(); ++k) {
                // The square root and the division round, so the fold's components need not equal
                // s to the last bit.
                EXPECT_NEAR(normals[k], c.expected[k], 1e-6f) << "component " << k;
            }
        }
    }

    TEST(ModelFromScene, ConvertsAndChecksAnImportersScene) {
        // Builds a scene of one mesh under a root node, taking three indices a face. It checks
        // nothing, so that broken positions and indices reach the conversion as they are.
        auto sceneWith = [](std::vector<aiVector3D> positions, std::vector<unsigned int> indices) {
            auto scene = std::make_unique<aiScene>();
            // Plain new, with new[] for the arrays below, because Assimp's destructors free these
            // members with delete; once the unique_ptr goes, the scene takes the mesh, faces and
            // node with it.
            auto* mesh = new aiMesh;
            mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
            mesh->mNumVertices = static_cast<unsigned int>(positions.size());
            mesh->mVertices = new aiVector3D[positions.size()];
            std::copy(positions.begin(), positions.end(), mesh->mVertices);
            mesh->mNumFaces = static_cast<unsigned int>(indices.size() / 3);
            mesh->mFaces = new aiFace[mesh->mNumFaces];
            for (unsigned int f = 0; f < mesh->mNumFaces; f++) {
                mesh->mFaces[f].mNumIndices = 3;
                mesh->mFaces[f].mIndices = new unsigned int[3];
                // Face f takes the indices from 3 * f on, so face 1 gets numbers 3 to 5.
                std::copy_n(indices.begin() + 3 * f, 3, mesh->mFaces[f].mIndices);
            }
            scene->mNumMeshes = 1;
            scene->mMeshes = new aiMesh*[1]{mesh};
            // A new node's matrix is the identity, which is why the transform expected below is
            // IdentityTransform. The scene has no materials at all, and the conversion must accept
            // that.
            scene->mRootNode = new aiNode;
            scene->mRootNode->mNumMeshes = 1;
            scene->mRootNode->mMeshes = new unsigned int[1]{0};
            return scene;
        };
        const std::vector<aiVector3D> triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        auto sound = sceneWith(triangle, {0, 1, 2});
        // The conversion only reads the scene, which stays with its unique_ptr. "own" is the name
        // used in error messages.
        const ModelData model = ModelFromScene(*sound, "own");
        ASSERT_EQ(model.meshes.size(), 1u);
        EXPECT_EQ(model.meshes[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
        EXPECT_EQ(model.meshes[0].transform, IdentityTransform);

        // Files never reach the framework's own checks of these (Assimp's validation refuses
        // them first): scenes of an importer do.
        struct Broken {
            const char* label;
            std::vector<aiVector3D> positions;
            std::vector<unsigned int> indices;
            // Everything that follows the prefix in the message, compared in full and not as a
            // substring.
            const char* reason;
        };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // 3 is the first index out of range for three vertices, so a check written with > instead
        // of >= would let it pass; 4000000000 would turn negative in a 32-bit signed int. The bad
        // coordinate moves through x, y and z and through different vertices, so looking at one
        // axis or only the first vertex is not enough. NaN has its own cases because ordinary
        // comparisons with it are false.
        const Broken broken[] = {
            {"the index one past the last vertex",
             triangle,
             {0, 1, 3},
             "mesh 0 has an index past its 3 vertices"},
            {"an index far past the end",
             triangle,
             {0, 4000000000u, 2},
             "mesh 0 has an index past its 3 vertices"},
            {"x infinite",
             {{0, 0, 0}, {INFINITY, 0, 0}, {0, 1, 0}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
            {"y infinite",
             {{0, 0, 0}, {1, 0, 0}, {0, -INFINITY, 0}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
            {"z infinite",
             {{0, 0, INFINITY}, {1, 0, 0}, {0, 1, 0}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
            {"x not a number",
             {{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
            {"y not a number",
             {{0, 0, 0}, {1, nan, 0}, {0, 1, 0}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
            {"z not a number",
             {{0, 0, 0}, {1, 0, 0}, {0, 1, nan}},
             {0, 1, 2},
             "mesh 0 has a position that is not finite"},
        };
        for (const Broken& b : broken) {
            auto scene = sceneWith(b.positions, b.indices);
            try {
                const ModelData refused = ModelFromScene(*scene, "own");
                // Does not end the test, so one run shows every case that was wrongly converted.
                ADD_FAILURE() << b.label << ": converted into " << refused.meshes.size()
                              << " meshes";
            } catch (const std::runtime_error& error) {
                // With a std::string on one side, this compares the text, not the pointer that
                // what() returns.
                EXPECT_EQ(error.what(), "Could not load model \"own\": " + std::string(b.reason))
                    << b.label;
            }
        }
    }

    // A normal that is not finite in any one of its coordinates makes the mesh's normals be
    // made from its triangles, as for a file without normals.
    TEST(LoadModel, MakesNormalsWhereTheFilesAreNotFinite) {
        ScratchDirectory scratch;
        // 1e39 is past the largest float, about 3.4e38, and so becomes infinite. Each axis has its
        // turn, so a check of x alone would not do.
        for (const char* normal : {"vn 1e39 0 0", "vn 0 1e39 0", "vn 0 0 1e39", "vn 0 0 nan"}) {
            // Only the second corner uses the bad normal; the other two use the sound (1, 0, 0).
            const fs::path file =
                scratch.Write("normal.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 1 0 0\n" +
                                                std::string(normal) + "\nf 1//1 2//2 3//1\n");
            const ModelData model = LoadModel(file);
            ASSERT_EQ(model.meshes.size(), 1u) << normal;
            // The triangle runs counter-clockwise in z = 0, so the normal made from it is +z. It
            // is expected at all three corners: the sound (1, 0, 0) of the other two is given up
            // as well, not mixed with made ones.
            EXPECT_EQ(model.meshes[0].normals, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}))
                << normal;
        }
    }

    // Without a single vertex there is no smallest or largest corner to give, so the call throws
    // instead of returning a box that means nothing.
    TEST(Bounds, RefusesAModelWithoutMeshes) {
        EXPECT_THROW(Bounds(ModelData{}), std::runtime_error);
    }
} // namespace
