// Files of every format family of Debian's assimp-testmodels through the loader: each loads
// into well-formed mesh data or is refused with the reason given here, and nothing but the
// loader's own warning line reaches stderr (Assimp's own messages go into the error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
import Velmora.Asset;

using namespace Velmora;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {
    // Root of the model collection; the paths in the table below are relative to it.
    const fs::path Models = VELMORA_ASSIMP_MODELS;

    // One row of the table: a file and the outcome expected of it.
    struct CorpusFile {
        // Becomes the last part of the test's name, so it must be unique in the table and hold
        // only characters GoogleTest accepts there. That is why two files of one format carry
        // different labels, such as Q3D and Q3DBadNormals.
        const char* label;
        const char* file;
        // Otherwise a part of the reason that the loader's error must contain.
        const char* refusal; // nullptr: the file loads
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // CorpusFile. Without it a failure would show the struct's raw bytes instead of the path.
    void PrintTo(const CorpusFile& file, std::ostream* out) {
        *out << file.file;
    }

    // Lines on stderr that are not the loader's warning about textures.
    std::string ForeignLines(const std::string& captured) {
        std::istringstream lines(captured);
        std::string foreign;
        for (std::string line; std::getline(lines, line);) {
            // Only the start of each line is compared, so a warning has to fit on one line: the
            // continuation of a longer one would count as foreign.
            if (!line.starts_with("Model \"")) {
                // getline drops the line break, so it is put back to keep several foreign lines
                // apart in the failure message. A captured "Model \"a\": x" followed by "Warn: b"
                // gives "Warn: b" and a line break.
                foreign += line + "\n";
            }
        }
        return foreign;
    }

    class Corpus : public ::testing::TestWithParam<CorpusFile> {};

    TEST_P(Corpus, LoadsOrNamesItsProblemOnItsOwn) {
        const fs::path file = Models / GetParam().file;
        // Checked before stderr is captured, since a failed ASSERT leaves the test at once and
        // would leave the capture running. It also keeps an absent file from being taken for one
        // the loader refused.
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        ::testing::internal::CaptureStderr();
        // Stays empty when the file loads, which is how the checks below tell loading from
        // refusal.
        std::string error;
        std::size_t triangles = 0;
        // A model without meshes would leave this true, so the triangle count is checked as well.
        bool wellFormed = true;
        try {
            const ModelData model = LoadModel(file);
            triangles = TriangleCount(model);
            for (const MeshData& mesh : model.meshes) {
                // The earlier value comes first, so one bad mesh keeps the result false whatever
                // follows. Each mesh must name an existing material, and its indices must lie
                // below its own vertex count: with 24 vertices, 23 passes and 24 fails.
                wellFormed = wellFormed && mesh.material < model.materials.size() &&
                             std::all_of(
                                 mesh.indices.begin(), mesh.indices.end(),
                                 [&](std::uint32_t i) { return i < VertexCount(mesh); });
            }
        } catch (const std::runtime_error& refused) {
            // Only a std::runtime_error counts as a refusal; an exception of another type is not
            // handled here and fails the test.
            error = refused.what();
        }
        // Reached after loading and after a refusal alike, so the capture ends before the checks
        // and both outcomes are held to the same rule about stderr.
        const std::string captured = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ForeignLines(captured), "");
        if (GetParam().refusal) {
            // The message must name the full path, root included, and then give the reason. If a
            // file listed as refused loads after all, error is empty and both checks fail, which
            // shows that its row needs updating.
            EXPECT_THAT(error, HasSubstr("Could not load model \"" + file.string() + "\": "));
            EXPECT_THAT(error, HasSubstr(GetParam().refusal));
        } else {
            // Comparing with the empty string, rather than testing a flag, puts the loader's own
            // reason into the failure output.
            EXPECT_EQ(error, "");
            EXPECT_GT(triangles, 0u);
            EXPECT_TRUE(wellFormed);
        }
    }

    // Each row becomes a test of its own, such as
    // Asset/Corpus.LoadsOrNamesItsProblemOnItsOwn/ThreeD, so one failing format does not hide the
    // others and can be run alone with a filter.
    INSTANTIATE_TEST_SUITE_P(
        Asset, Corpus,
        ::testing::Values(
            CorpusFile{"ThreeD", "3D/box_a.3d", nullptr},
            CorpusFile{"ThreeDS", "3DS/RotatingCube.3DS", nullptr},
            CorpusFile{"ThreeMF", "3MF/box.3mf", nullptr},
            CorpusFile{"AC", "AC/SphereWithLight.ac", nullptr},
            CorpusFile{"AMF", "AMF/test1.amf", nullptr},
            CorpusFile{"ASE", "ASE/MotionCaptureROM.ase", nullptr},
            CorpusFile{"B3D", "B3D/WusonBlitz.b3d", nullptr},
            CorpusFile{"Blend", "BLEND/BlenderDefault_248.blend", nullptr},
            CorpusFile{"BVH", "BVH/01_01.bvh", nullptr},
            CorpusFile{"COB", "COB/molecule.cob", nullptr},
            CorpusFile{"CSM", "CSM/ThomasFechten.csm", nullptr},
            CorpusFile{"Collada", "Collada/duck.dae", nullptr},
            CorpusFile{"DXF", "DXF/PinkEggFromLW.dxf", nullptr},
            CorpusFile{"FBX", "FBX/box.fbx", nullptr},
            CorpusFile{"HMP", "HMP/terrain.hmp", nullptr},
            CorpusFile{"IFC", "IFC/AC14-FZK-Haus.ifc", nullptr},
            CorpusFile{"IQM", "IQM/mrfixit.iqm", nullptr},
            CorpusFile{"IRR", "IRR/EpisodeI_ANewDwarf.irr", nullptr},
            CorpusFile{"IRRMesh", "IRRMesh/spider.irrmesh", nullptr},
            CorpusFile{"LWO", "LWO/LWO2/MappingModes/earth_cylindrical_x.lwo", nullptr},
            CorpusFile{"LWS", "LWS/move_x.lws", nullptr},
            CorpusFile{"M3D", "M3D/WusonBlitz0.m3d", "No suitable reader found"},
            CorpusFile{"MD2", "MD2/faerie.md2", nullptr},
            CorpusFile{"MD5", "MD5/SimpleCube.md5mesh", nullptr},
            CorpusFile{"MDC", "MDC/spider.mdc", nullptr},
            CorpusFile{"MDL", "MDL/MDL (HL1)/alpha_test.mdl", nullptr},
            CorpusFile{"MS3D", "MS3D/jeep1.ms3d", nullptr},
            CorpusFile{"NFF", "NFF/cone.nff", nullptr},
            CorpusFile{"OBJ", "OBJ/spider.obj", nullptr},
            CorpusFile{"OFF", "OFF/Cube.off", nullptr},
            CorpusFile{"OgreMeshXml", "Ogre/TheThing/Mesh.mesh.xml", nullptr},
            CorpusFile{"OpenGEX", "OpenGEX/Example.ogex", nullptr},
            CorpusFile{"OpenGEXEmptyCamera", "OpenGEX/empty_camera.ogex",
                       "nullptr returned by creating DDLNode."},
            CorpusFile{"PLY", "PLY/Wuson.ply", nullptr},
            CorpusFile{"Q3D", "Q3D/WusonOrange.q3o", nullptr},
            CorpusFile{"Q3DBadNormals", "Q3D/earth.q3o", nullptr},
            CorpusFile{"RAW", "RAW/Wuson.raw", nullptr},
            CorpusFile{"SIB", "SIB/heffalump.sib", nullptr},
            CorpusFile{"SMD", "SMD/triangle.smd", nullptr},
            CorpusFile{"STL", "STL/Spider_binary.stl", nullptr},
            CorpusFile{"TER", "TER/RealisticTerrain.ter", nullptr},
            CorpusFile{"WRL", "WRL/Wuson.wrl", "No suitable reader found"},
            CorpusFile{"X", "X/BCN_Epileptic.X", nullptr},
            CorpusFile{"X3D", "X3D/HelloWorld.x3d", nullptr},
            CorpusFile{"XGLZgl", "XGL/sphere_with_mat_gloss_10pc.zgl", nullptr},
            CorpusFile{"XGLAsXml", "XGL/sample_official_asxml.xml", nullptr},
            CorpusFile{"GltfOne", "glTF/BoxTextured-glTF-Embedded/BoxTextured.gltf", nullptr},
            CorpusFile{"GltfTwo", "glTF2/BoxTextured-glTF/BoxTextured.gltf", nullptr}),
        [](const auto& info) { return std::string(info.param.label); });
} // namespace
