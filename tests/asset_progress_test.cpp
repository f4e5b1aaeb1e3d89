// LoadModel's progress reports on real models: between 0 and 1, never going back, and the
// load itself unchanged by them; a report answered with false stops the load with an error
// naming the file, and nothing of the model is returned.
#include <gtest/gtest.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>
import Velmora.Asset;

using namespace Velmora;

namespace {
    const std::filesystem::path models = VELMORA_ASSIMP_MODELS;

    class ProgressOf : public testing::TestWithParam<const char*> {};

    TEST_P(ProgressOf, RisesFromZeroToOneAndLeavesTheModelAsItIs) {
        const std::filesystem::path file = models / GetParam();
        std::vector<float> reports;
        const ModelData reported = LoadModel(file, [&](float done) {
            reports.push_back(done);
            return true;
        });
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 0; i < reports.size(); i++) {
            EXPECT_GE(reports[i], 0.0f);
            EXPECT_LE(reports[i], 1.0f);
            if (i > 0) {
                EXPECT_GE(reports[i], reports[i - 1]) << "report " << i;
            }
        }
        const ModelData plain = LoadModel(file);
        EXPECT_EQ(TriangleCount(reported), TriangleCount(plain));
        EXPECT_EQ(VertexCount(reported), VertexCount(plain));
    }

    INSTANTIATE_TEST_SUITE_P(
        Models, ProgressOf,
        testing::Values("glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "OBJ/WusonOBJ.obj",
                        "PLY/Wuson.ply"));

    TEST(Progress, AnsweredWithFalseStopsTheLoad) {
        const std::filesystem::path file = models / "OBJ/WusonOBJ.obj";
        int reports = 0;
        try {
            LoadModel(file, [&](float) {
                reports++;
                return false;
            });
            FAIL() << "the load went on";
        } catch (const std::runtime_error& error) {
            const std::string what = error.what();
            EXPECT_NE(what.find("WusonOBJ.obj"), std::string::npos) << what;
            EXPECT_NE(what.find("stopped"), std::string::npos) << what;
        }
        EXPECT_GE(reports, 1);
        // The importer is left as it was: another load reads the file in full.
        EXPECT_GT(TriangleCount(LoadModel(file)), 0u);
    }
} // namespace
