/*
 * Covers ray tracing from shader file to traced pixel. The first tests need no device: they load
 * SPIR-V, lay out binding tables, plan shader groups and refuse bad depths and indices. The later
 * ones build on lavapipe and use counts of Vulkan objects and recorded builds to show what is
 * created, reused and destroyed, and some trace a scene offscreen and inspect its pixels. Data
 * flows from meshes through instances to one top-level structure per frame slot, then through
 * descriptors to the trace, so these steps keep that order. Elements, top-level structures and
 * scratch memory are static members of RenderingElement3D, shared between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/PixelChecks.h"
#include "support/vulkan_objects.h"
// Last: they import the module, and headers must come before imports.
#include "support/OffscreenScene.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::RecordedBuild;
using VelmoraTest::VulkanObject;
using VelmoraTest::VulkanObjects;
using namespace VelmoraTest;

namespace {
    namespace fs = std::filesystem;

    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // vector and no error, so callers check the size before relying on the contents.
    std::vector<char> FileBytes(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // A directory of its own per test process, removed at the end.
    class TempDir {
    public:
        // Process id and random number together keep test processes that run at the same time out
        // of each other's directory.
        TempDir() {
            std::random_device random;
            path = fs::temp_directory_path() /
                   ("velmora-shader-" + std::to_string(getpid()) + "-" + std::to_string(random()));
            fs::create_directories(path);
        }
        ~TempDir() { fs::remove_all(path); }

        // The stream is a temporary, so it is flushed and closed at the end of its statement, and
        // the file is complete before the caller gets the path. An empty byte list still creates
        // the file, which the "empty" case depends on.
        fs::path Write(const std::string& name, const std::vector<char>& bytes) const {
            const fs::path file = path / name;
            std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
            return file;
        }

        fs::path path;
    };

    // What constructing a shader from `path` prints on standard error and raises.
    struct ShaderFailure {
        std::string printed;
        std::string error;
    };
    // Constructs a shader and reports both channels, the exception text and standard error.
    // Callers pass files that are expected to fail; a load that succeeds leaves the marker "(no
    // error)", which matches none of the expected texts.
    ShaderFailure LoadFailure(const fs::path& path) {
        ShaderFailure failure;
        testing::internal::CaptureStderr();
        try {
            VulkanShader shader(path, "main", VK_SHADER_STAGE_MISS_BIT_KHR, nullptr);
            failure.error = "(no error)";
        } catch (const std::runtime_error& error) {
            failure.error = error.what();
        }
        // Sits after the try block so that the capture ends on both paths; GoogleTest does not
        // allow a second capture while one is still open.
        failure.printed = testing::internal::GetCapturedStderr();
        return failure;
    }

    // The corners lie in the plane z = 100: vertex 0 at the lower left, vertex 1 at the top,
    // vertex 2 at the lower right. The pixel checks further down depend on this order, because
    // each corner has its own colour.
    std::array<Vector<float, 3, 3>, 3> TriangleVertices() {
        return {Vector<float, 3, 3>(-150.0f, -150.0f, 100.0f),
                Vector<float, 3, 3>(0.0f, 150.0f, 100.0f),
                Vector<float, 3, 3>(150.0f, -150.0f, 100.0f)};
    }

    // The triangle's bottom-level structure, the element placing it, and the top-level
    // structure of every frame slot, in one submission.
    void BuildTriangleInEverySlot(Mesh& mesh, RenderingElement3D& element) {
        // Callers register the element first, since BuildTLAS reads the static element list and
        // throws when it is empty. Within the recording, the mesh is built before InstanceOf looks
        // at it, because its structure and address exist only after Build, and the top-level
        // builds come last because they consume the instance.
        auto vertices = TriangleVertices();
        std::uint32_t indices[] = {2, 1, 0};
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            mesh.Build(vertices, indices, cmd);
            element.instance = InstanceOf(mesh);
            for (std::uint32_t i = 0; i < frameCount; ++i) {
                RenderingElement3D::BuildTLAS(cmd, i);
            }
        });
    }

} // namespace

// ---- Shader files: no device needed ----

TEST(ShaderFile, MissingFileWritesTheQuotedPathAndRaises) {
    // Quotes and spaces in the name make the escaping visible: a path printed without it would be
    // ambiguous.
    const TempDir dir;
    const fs::path missing = dir.path / "no \"such\" shader.spv";
    const ShaderFailure failure = LoadFailure(missing);
    // Rebuilds the path the way the message is expected to show it: in double quotes, with a
    // backslash before each quote or backslash. The part "such" in quotes thus appears as
    // \"such\".
    std::string quoted = "\"";
    for (char c : missing.string()) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // The printed line is compared in full, whereas the exception only has to contain the quoted
    // path, which leaves its wording free.
    EXPECT_EQ(failure.printed, "Error: Could not open file " + quoted + "\n");
    EXPECT_NE(failure.error.find(quoted), std::string::npos) << failure.error;
}

TEST(ShaderFile, MalformedFilesRaiseNamingTheFile) {
    const TempDir dir;
    const std::vector<char> spirv = FileBytes(ShaderPath("miss.spv"));
    // A SPIR-V header is five 32-bit words, so a real module has at least 20 bytes. That also
    // keeps the slices below, the first six bytes and everything but the last byte, inside the
    // vector.
    ASSERT_GE(spirv.size(), 20u);
    struct Case {
        const char* name;
        std::vector<char> bytes;
        const char* problem;
    };
    // The cases meet the checks one after another. Cutting one byte, or keeping six, leaves a
    // length that is no multiple of 4. The text has 8 bytes, so it passes the length check and
    // fails at the first word. The swapped case holds the SPIR-V magic number 0x07230203 with its
    // highest byte first, which a little-endian machine reads as another number.
    const std::vector<Case> cases = {
        {"empty.spv", {}, "empty"},
        {"truncated.spv", std::vector<char>(spirv.begin(), spirv.end() - 1), "32-bit words"},
        {"odd.spv", std::vector<char>(spirv.begin(), spirv.begin() + 6), "32-bit words"},
        {"text.spv", std::vector<char>{'#', 'v', 'e', 'r', 's', 'i', 'o', 'n'}, "not SPIR-V"},
        {"swapped.spv", std::vector<char>{0x07, 0x23, 0x02, 0x03, 0, 0, 0, 0}, "not SPIR-V"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.Write(c.name, c.bytes);
        const ShaderFailure failure = LoadFailure(file);
        EXPECT_NE(failure.error.find('"' + file.string() + '"'), std::string::npos)
            << failure.error;
        EXPECT_NE(failure.error.find(c.problem), std::string::npos) << failure.error;
        // Only unreadable files have a message of their own.
        EXPECT_EQ(failure.printed, "") << c.name;
    }
}

// The words must hold the file's bytes unchanged, with no conversion of byte order. The size is
// asserted first because memcmp reads bytes.size() bytes from both buffers.
TEST(ShaderFile, ReadsEveryWordOfAValidFile) {
    for (const char* name : {"raygen.spv", "miss.spv", "closesthit.spv"}) {
        const std::vector<char> bytes = FileBytes(ShaderPath(name));
        const std::vector<std::uint32_t> words = VulkanShader::ReadSpirv(ShaderPath(name));
        ASSERT_EQ(words.size() * 4, bytes.size()) << name;
        EXPECT_EQ(words[0], VulkanShader::spirvMagic);
        EXPECT_EQ(std::memcmp(words.data(), bytes.data(), bytes.size()), 0);
    }
}

// ---- Binding-table layout: pure ----

TEST(ShaderBindingTableLayout, RegionsOnBaseAlignment) {
    struct Case {
        std::uint32_t handleSize, handleAlignment, baseAlignment, raygen, miss, hit;
        ShaderBindingTableLayout expected;
    };
    // The expected values are listed as stride, then offset and size of the ray-generation, miss
    // and hit regions, then the buffer size. The stride is the handle size rounded up to the
    // handle alignment, and each region starts on the base alignment. In the last case the stride
    // is 32; two ray-generation records take 64 bytes, three miss records run from 64 to 160, so
    // the hit region starts at 192, and its 64 bytes end the buffer at 256.
    const std::vector<Case> cases = {
        {32, 32, 64, 1, 1, 1, {32, 0, 32, 64, 32, 128, 32, 160}},
        {16, 32, 64, 1, 2, 1, {32, 0, 32, 64, 64, 128, 32, 160}},
        // No hit groups: an empty region at the aligned end of the miss region.
        {32, 32, 64, 1, 1, 0, {32, 0, 32, 64, 32, 128, 0, 128}},
        // lavapipe: handles 32, alignment 16, base 32.
        {32, 16, 32, 1, 1, 1, {32, 0, 32, 32, 32, 64, 32, 96}},
        {32, 16, 64, 2, 3, 2, {32, 0, 64, 64, 96, 192, 64, 256}},
    };
    for (const Case& c : cases) {
        const ShaderBindingTableLayout l = PipelineRTVulkan::ComputeLayout(
            c.handleSize, c.handleAlignment, c.baseAlignment, c.raygen, c.miss, c.hit);
        SCOPED_TRACE(testing::Message()
                     << c.handleSize << "/" << c.handleAlignment << "/" << c.baseAlignment
                     << " groups " << c.raygen << "," << c.miss << "," << c.hit);
        EXPECT_EQ(l.stride, c.expected.stride);
        EXPECT_EQ(l.raygenOffset, c.expected.raygenOffset);
        EXPECT_EQ(l.raygenSize, c.expected.raygenSize);
        EXPECT_EQ(l.missOffset, c.expected.missOffset);
        EXPECT_EQ(l.missSize, c.expected.missSize);
        EXPECT_EQ(l.hitOffset, c.expected.hitOffset);
        EXPECT_EQ(l.hitSize, c.expected.hitSize);
        EXPECT_EQ(l.bufferSize, c.expected.bufferSize);
    }
}

// An address is accepted when it is a multiple of the alignment. 0x10040 is 64 past 0x10000 and
// passes, while 0x10020 is 32 past it and fails. Alignments 0 and 1 accept any address, so zero
// must not reach a division.
TEST(ShaderBindingTableAddress, MustSitOnTheBaseAlignment) {
    struct Case {
        VkDeviceAddress address;
        std::uint32_t alignment;
        bool accepted;
    };
    const Case cases[] = {{0x10000, 64, true},  {0x10040, 64, true}, {0x10020, 64, false},
                          {0x10001, 32, false}, {0x10001, 1, true},  {0x10001, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " on " << c.alignment);
        if (c.accepted) {
            EXPECT_NO_THROW(PipelineRTVulkan::CheckTableAddress(c.address, c.alignment));
            continue;
        }
        try {
            PipelineRTVulkan::CheckTableAddress(c.address, c.alignment);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // The address is expected in decimal, as std::to_string writes it, followed by the
            // limit it broke.
            EXPECT_NE(message.find(std::to_string(c.address)), std::string::npos) << message;
            EXPECT_NE(message.find("shaderGroupBaseAlignment " + std::to_string(c.alignment)),
                      std::string::npos)
                << message;
        }
    }
}

// ---- Stages and groups from shader lists: pure ----

namespace {
    // Marks a place in a group that has no shader. Zero could not serve for this, since it is the
    // index of the first stage.
    constexpr std::uint32_t none = VK_SHADER_UNUSED_KHR;
    constexpr VkRayTracingShaderGroupTypeKHR general = VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR;
    constexpr VkRayTracingShaderGroupTypeKHR triangles =
        VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR;
    constexpr VkRayTracingShaderGroupTypeKHR procedural =
        VK_RAY_TRACING_SHADER_GROUP_TYPE_PROCEDURAL_HIT_GROUP_KHR;

    // Shader k of a case: identified by its address in this array.
    const int shaderKeys[8] = {};
    // The key must be below 8, the length of the array. The plan is judged by address and stage
    // alone, so plain integers are enough and no shader module has to exist.
    ShaderSlot S(int k, VkShaderStageFlagBits stage) {
        return {&shaderKeys[k], stage};
    }
    ShaderSlot Raygen(int k) {
        return S(k, VK_SHADER_STAGE_RAYGEN_BIT_KHR);
    }
    ShaderSlot Miss(int k) {
        return S(k, VK_SHADER_STAGE_MISS_BIT_KHR);
    }
    ShaderSlot Closest(int k) {
        return S(k, VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR);
    }
    ShaderSlot AnyHit(int k) {
        return S(k, VK_SHADER_STAGE_ANY_HIT_BIT_KHR);
    }
    ShaderSlot Intersection(int k) {
        return S(k, VK_SHADER_STAGE_INTERSECTION_BIT_KHR);
    }

    // The four numbers are positions in the plan's stage list, or none. Ray-generation and miss
    // groups use the general place, hit groups the other three.
    struct ExpectedGroup {
        VkRayTracingShaderGroupTypeKHR type;
        std::uint32_t general, closestHit, anyHit, intersection;
    };
} // namespace

// Stages are numbered when a shader is first met, going through the ray-generation list, the miss
// list and then the hit groups. Groups keep the order of the lists, without merging, because the
// binding table addresses its records by group position.
TEST(ShaderGroupPlan, StagesInFirstUseOrderAndGroupsInListOrder) {
    struct Case {
        const char* name;
        std::vector<ShaderSlot> raygen, miss;
        std::vector<HitGroupSlots> hits;
        std::vector<int> stages; // keys, in stage order
        std::vector<ExpectedGroup> groups;
    };
    // In "shared and optional" shader 2 serves two hit groups, yet the plan has six stages, and
    // both groups refer to stage 2. Shader 3 is likewise one stage for two groups. The last group
    // names an intersection shader, which makes it procedural with closest hit 4 and intersection
    // 5.
    const std::vector<Case> cases = {
        // HelloVulkan's three shaders: the groups its scene has always had.
        {"triangle",
         {Raygen(0)},
         {Miss(1)},
         {{Closest(2), {}, {}}},
         {0, 1, 2},
         {{general, 0, none, none, none},
          {general, 1, none, none, none},
          {triangles, none, 2, none, none}}},
        // SceneViewer: two misses (sky, shadow), one hit group.
        {"viewer",
         {Raygen(0)},
         {Miss(1), Miss(2)},
         {{Closest(3), {}, {}}},
         {0, 1, 2, 3},
         {{general, 0, none, none, none},
          {general, 1, none, none, none},
          {general, 2, none, none, none},
          {triangles, none, 3, none, none}}},
        // A shader in two groups is one stage; any hit alone; an intersection makes the group
        // procedural.
        {"shared and optional",
         {Raygen(0)},
         {Miss(1)},
         {{Closest(2), {}, {}},
          {Closest(2), AnyHit(3), {}},
          {{}, AnyHit(3), {}},
          {Closest(4), {}, Intersection(5)}},
         {0, 1, 2, 3, 4, 5},
         {{general, 0, none, none, none},
          {general, 1, none, none, none},
          {triangles, none, 2, none, none},
          {triangles, none, 2, 3, none},
          {triangles, none, none, 3, none},
          {procedural, none, 4, none, 5}}},
        // No miss and no hit groups; several ray-generation shaders.
        {"raygen only",
         {Raygen(0), Raygen(1)},
         {},
         {},
         {0, 1},
         {{general, 0, none, none, none}, {general, 1, none, none, none}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShaderGroupPlan plan = PlanShaderGroups(c.raygen, c.miss, c.hits);
        EXPECT_EQ(plan.raygenCount, c.raygen.size());
        EXPECT_EQ(plan.missCount, c.miss.size());
        EXPECT_EQ(plan.hitCount, c.hits.size());
        // Asserted, since the loop indexes both lists; with unequal lengths it would read past the
        // shorter one.
        ASSERT_EQ(plan.stages.size(), c.stages.size());
        for (std::size_t i = 0; i < c.stages.size(); ++i) {
            // Compares addresses, so the stage must be the very shader that was passed in and not
            // an equal one.
            EXPECT_EQ(plan.stages[i], &shaderKeys[c.stages[i]]) << "stage " << i;
        }
        ASSERT_EQ(plan.groups.size(), c.groups.size());
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            SCOPED_TRACE(testing::Message() << "group " << g);
            const VkRayTracingShaderGroupCreateInfoKHR& group = plan.groups[g];
            EXPECT_EQ(group.sType, VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR);
            EXPECT_EQ(group.pNext, nullptr);
            EXPECT_EQ(group.pShaderGroupCaptureReplayHandle, nullptr);
            EXPECT_EQ(group.type, c.groups[g].type);
            EXPECT_EQ(group.generalShader, c.groups[g].general);
            EXPECT_EQ(group.closestHitShader, c.groups[g].closestHit);
            EXPECT_EQ(group.anyHitShader, c.groups[g].anyHit);
            EXPECT_EQ(group.intersectionShader, c.groups[g].intersection);
        }
    }
}

// The texts give the list, the zero-based position in it and, for a wrong stage, both the stage
// found and the one wanted. A default slot counts as no shader: that is an error in the miss list,
// and in a hit group only when all three of its slots are empty. At least one ray-generation
// shader is required, while the other two lists may be empty.
TEST(ShaderGroupPlan, RefusesListsNamingTheFault) {
    struct Case {
        std::vector<ShaderSlot> raygen, miss;
        std::vector<HitGroupSlots> hits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{}, {Miss(1)}, {}, "no ray-generation shader"},
        {{Raygen(0)}, {Miss(1), {}}, {}, "miss shader 1 names no shader"},
        {{Miss(0)}, {}, {}, "ray-generation shader 0 is a miss shader, not a ray-generation"},
        {{Raygen(0)}, {Closest(1)}, {}, "miss shader 0 is a closest-hit shader"},
        {{Raygen(0)}, {}, {{Closest(1), {}, {}}, {}}, "hit group 1 names no shader"},
        {{Raygen(0)},
         {},
         {{AnyHit(1), {}, {}}},
         "hit group 0 is a any-hit shader, not a closest-hit"},
        {{Raygen(0)},
         {},
         {{{}, {}, Closest(1)}},
         "hit group 0 is a closest-hit shader, not a intersection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            PlanShaderGroups(c.raygen, c.miss, c.hits);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr(c.message));
        }
    }
}

// Both ends of the range are allowed: 1 and the limit itself pass, so 31 of 31 is accepted and 32
// is not. Zero is refused with a text of its own, since no device limit is involved.
TEST(RecursionDepth, WithinOneAndTheDeviceLimit) {
    struct Case {
        std::uint32_t requested, limit;
        const char* refusal; // null: accepted
    };
    const Case cases[] = {
        {1, 1, nullptr},
        {1, 31, nullptr},
        {31, 31, nullptr},
        {2, 1, "ray recursion depth 2 exceeds the device's maxRayRecursionDepth 1"},
        {32, 31, "ray recursion depth 32 exceeds the device's maxRayRecursionDepth 31"},
        {0, 31, "a ray recursion depth of 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " of " << c.limit);
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(CheckRecursionDepth(c.requested, c.limit));
            continue;
        }
        try {
            CheckRecursionDepth(c.requested, c.limit);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr(c.refusal));
        }
    }
}

// The build reads whole triples, so four indices give 4 / 3 = 1 triangle and the stray 7 at
// position 3 is never looked at. The first bad index is the one reported: in 0, 9, 2, 0, 5, 1 that
// is position 1, not 4. The largest 32-bit value must be compared as unsigned, or it would pass as
// -1.
TEST(MeshIndices, EveryIndexTheBuildReadsLiesInTheVertexList) {
    struct Case {
        std::vector<std::uint32_t> indices;
        std::uint32_t vertices;
        const char* error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {{2, 1, 0}, 3, ""},
        {{2, 1, 0, 7}, 3, ""}, // the remainder is not read
        {{2, 1, 3}, 3, "index 2 is 3, beyond the 3 vertices"},
        {{0, 1, 2, 0, 5, 1}, 3, "index 4 is 5, beyond the 3 vertices"},
        {{0, 9, 2, 0, 5, 1}, 3, "index 1 is 9, beyond the 3 vertices"},
        {{4294967295u, 0, 0}, 1, "index 0 is 4294967295, beyond the 1 vertices"},
        {{2, 1}, 3, "2 indices make no triangle"},
        {{0}, 3, "1 indices make no triangle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            Mesh::CheckIndices(c.indices, c.vertices);
            // Reached only when nothing was thrown, which is right just for the cases with an
            // empty text. An unexpected throw in such a case fails below instead, because the real
            // message is longer than the bare prefix.
            EXPECT_STREQ(c.error, "");
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), std::string("Mesh::Build: ") + c.error);
        }
    }
}

// The start address of a buffer may fall anywhere, so rounding it up can cost up to alignment - 1
// bytes: 100 + 8 - 1 = 107 and 4096 + 256 - 1 = 4351. An alignment of 0 counts as 1, and a size of
// 0 still yields one byte, because Vulkan does not allow empty buffers. A size of 2^32 is refused.
TEST(AccelerationStructureScratch, RoomForTheAlignedStart) {
    EXPECT_EQ(Mesh::ScratchBytes(100, 8), 107u);
    EXPECT_EQ(Mesh::ScratchBytes(100, 1), 100u);
    EXPECT_EQ(Mesh::ScratchBytes(100, 0), 100u);
    EXPECT_EQ(Mesh::ScratchBytes(0, 1), 1u);
    EXPECT_EQ(Mesh::ScratchBytes(4096, 256), 4351u);
    EXPECT_THROW(Mesh::ScratchBytes(VkDeviceSize{1} << 32, 8), std::length_error);
}

// ---- On lavapipe ----

// Objects and builds are counted from the first test on the device on.
class RayTracingTest : public VelmoraTest::VulkanTest {
protected:
    // Clearing the recorded builds lets a test index Builds() from 0 for its own work. Object
    // counts run on from test to test, so most checks compare with a number taken earlier in the
    // same test.
    void SetUp() override {
        VulkanTest::SetUp();
        VulkanObjects::Watch();
        VulkanObjects::ClearBuilds();
    }

    static std::uint32_t ScratchAlignment() {
        return Device::accelerationStructureProperties
            .minAccelerationStructureScratchOffsetAlignment;
    }

    // Every build recorded so far put its scratch on the device's scratch alignment.
    static void ExpectAlignedScratch() {
        // A device may report 0 for no requirement; taking at least 1 keeps the remainder below
        // from dividing by zero.
        const std::uint32_t alignment = std::max(ScratchAlignment(), 1u);
        // Without this, an empty list would pass the loop with nothing checked.
        ASSERT_FALSE(VulkanObjects::Builds().empty());
        for (const RecordedBuild& build : VulkanObjects::Builds()) {
            EXPECT_NE(build.scratch, 0u);
            EXPECT_EQ(build.scratch % alignment, 0u) << "scratch at " << build.scratch;
        }
    }
};

TEST_F(RayTracingTest, ShadersGiveTheStageListInOrder) {
    // Tests that make a ScenePipeline call EnsureHeaps before it, and this order should be kept in
    // new ones.
    EnsureHeaps();
    ScenePipeline scene;
    for (const VulkanShader& shader : scene.shaders) {
        EXPECT_NE(shader.shader, VK_NULL_HANDLE);
        EXPECT_EQ(shader.entrypoint, "main");
        EXPECT_TRUE(shader.specilizations.empty());
    }
    ShaderBindingTableVulkan table;
    // The stage list follows the shader list one to one, which matters because shader groups refer
    // to stages by position.
    table.Init(scene.shaders);
    ASSERT_EQ(table.shaderStages.size(), 3u);
    const VkShaderStageFlagBits stages[] = {VK_SHADER_STAGE_RAYGEN_BIT_KHR,
                                            VK_SHADER_STAGE_MISS_BIT_KHR,
                                            VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR};
    for (std::size_t i = 0; i < 3; ++i) {
        const VkPipelineShaderStageCreateInfo& stage = table.shaderStages[i];
        EXPECT_EQ(stage.sType, VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        EXPECT_EQ(stage.pNext, nullptr);
        EXPECT_EQ(stage.stage, stages[i]);
        EXPECT_EQ(stage.module, scene.shaders[i].shader);
        // Compares pointers, not text: the stage borrows the shader's own string. The shader
        // objects therefore have to stay alive and in place for as long as the stage list is used.
        EXPECT_EQ(stage.pName, scene.shaders[i].entrypoint.c_str());
    }
    // Ray generation alone is specialised here, and its stage points at the scene's own struct,
    // which must outlive the table's use as well.
    EXPECT_EQ(table.shaderStages[0].pSpecializationInfo, &scene.specialisation);
    EXPECT_EQ(table.shaderStages[1].pSpecializationInfo, nullptr);
    EXPECT_EQ(table.shaderStages[2].pSpecializationInfo, nullptr);

    ShaderBindingTableVulkan empty;
    empty.Init({});
    EXPECT_TRUE(empty.shaderStages.empty());
}

// Compares the table in memory with an independent computation of its layout and with handles
// fetched anew from the driver. One group per region gives three handles.
TEST_F(RayTracingTest, PipelineBindingTableHoldsTheHandlesAtTheComputedOffsets) {
    EnsureHeaps();
    ScenePipeline scene;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) { scene.Init(cmd); });
    const PipelineRTVulkan& p = scene.pipeline;
    ASSERT_NE(p.pipeline, VK_NULL_HANDLE);

    const auto& rt = Device::rayTracingProperties;
    const std::uint32_t h = rt.shaderGroupHandleSize;
    // With lavapipe's handle size 32, handle alignment 16 and base alignment 32, the regions start
    // at 0, 32 and 64 and the buffer has 96 bytes.
    const ShaderBindingTableLayout layout = PipelineRTVulkan::ComputeLayout(
        h, rt.shaderGroupHandleAlignment, rt.shaderGroupBaseAlignment, 1, 1, 1);
    ASSERT_EQ(p.shaderHandles.size(), 3u * h);
    EXPECT_EQ(p.sbtBuffer.descriptor.range, layout.bufferSize);

    // The handles the driver gives now are the ones in the table.
    std::vector<std::uint8_t> handles(3 * h);
    ASSERT_EQ(Device::vkGetRayTracingShaderGroupHandlesKHR(Device::device, p.pipeline, 0, 3,
                                                           handles.size(), handles.data()),
              VK_SUCCESS);
    EXPECT_EQ(handles, p.shaderHandles);
    const std::uint64_t offsets[] = {layout.raygenOffset, layout.missOffset, layout.hitOffset};
    for (std::uint32_t g = 0; g < 3; ++g) {
        // The driver returns handles packed one after another, so group g starts at g * h there,
        // while in the table it starts at its region's aligned offset.
        EXPECT_EQ(std::memcmp(p.sbtBuffer.value + offsets[g], handles.data() + g * h, h), 0)
            << "group " << g;
    }

    const VkDeviceAddress a = p.sbtBuffer.address;
    EXPECT_EQ(p.raygenRegion.deviceAddress, a + layout.raygenOffset);
    EXPECT_EQ(p.raygenRegion.stride, layout.stride);
    EXPECT_EQ(p.raygenRegion.size, layout.stride); // one record: size equals stride
    EXPECT_EQ(p.missRegion.deviceAddress, a + layout.missOffset);
    EXPECT_EQ(p.missRegion.size, layout.missSize);
    EXPECT_EQ(p.hitRegion.deviceAddress, a + layout.hitOffset);
    EXPECT_EQ(p.hitRegion.size, layout.hitSize);
    // The scene has no callable shaders, so the region stays zero throughout, which Vulkan takes
    // as unused.
    EXPECT_EQ(p.callableRegion.deviceAddress, 0u);
    EXPECT_EQ(p.callableRegion.stride, 0u);
    EXPECT_EQ(p.callableRegion.size, 0u);
}

// The requested depth is one above what this device reports, so the refusal does not depend on a
// particular driver's limit.
TEST_F(RayTracingTest, RecursionBeyondTheDeviceLimitIsRefusedBeforeAnythingIsMade) {
    EnsureHeaps();
    ScenePipeline scene;
    const std::uint32_t limit = Device::rayTracingProperties.maxRayRecursionDepth;
    PipelineRTVulkan pipeline;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // The exception is caught inside the recording function, so the command buffer is still
        // finished and submitted in the normal way.
        try {
            pipeline.Init(cmd, {.raygen = {&scene.shaders[0]},
                                .miss = {&scene.shaders[1]},
                                .hitGroups = {{.closestHit = &scene.shaders[2]}},
                                .recursionDepth = limit + 1});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(),
                        testing::HasSubstr("maxRayRecursionDepth " + std::to_string(limit)));
        }
    });
    // Null handles after the refusal show that the depth is checked before the pipeline and its
    // table buffer are created.
    EXPECT_EQ(pipeline.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(pipeline.sbtBuffer.buffer, VK_NULL_HANDLE);
}

// The buffer sizes follow from the input: three vertices of three 4-byte floats make 36 bytes, and
// three 4-byte indices make 12.
TEST_F(RayTracingTest, BottomLevelBuildOfTheTriangle) {
    auto vertices = TriangleVertices();
    std::uint32_t indices[] = {2, 1, 0};
    Mesh mesh;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) { mesh.Build(vertices, indices, cmd); });
    EXPECT_NE(mesh.accelerationStructure, VK_NULL_HANDLE);
    EXPECT_NE(mesh.blasAddr, 0u);
    EXPECT_EQ(mesh.vertexBuffer.descriptor.range, 36u);
    EXPECT_EQ(mesh.indexBuffer.descriptor.range, 12u);
    EXPECT_EQ(std::memcmp(mesh.indexBuffer.value, indices, sizeof(indices)), 0);
    EXPECT_GE(mesh.scratchBuffer.descriptor.range, ScratchAlignment());
    // One bottom-level build of one geometry holding one triangle.
    ASSERT_EQ(VulkanObjects::Builds().size(), 1u);
    const RecordedBuild& build = VulkanObjects::Builds()[0];
    EXPECT_EQ(build.type, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
    EXPECT_EQ(build.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR);
    EXPECT_EQ(build.destination, mesh.accelerationStructure);
    EXPECT_EQ(build.primitiveCounts, std::vector<std::uint32_t>{1});
    ExpectAlignedScratch();

    // A second build would free what the first structure lives in.
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // A mesh can be built once. The throw protects the first structure, which may still be
        // referred to by its address.
        EXPECT_THROW(mesh.Build(vertices, indices, cmd), std::logic_error);
    });
}

// The refusals fall into two kinds: lists with unusable content raise runtime_error, and missing
// lists raise invalid_argument. In the bad list the value 3 at position 5 is one past the last of
// three vertices. Refused and accepted meshes share one recording, so a refusal must leave the
// command buffer usable.
TEST_F(RayTracingTest, BottomLevelIndexRemaindersAndRefusedLists) {
    auto vertices = TriangleVertices();
    std::uint32_t four[] = {2, 1, 0, 1};
    std::uint32_t two[] = {2, 1};
    std::uint32_t beyond[] = {2, 1, 0, 0, 1, 3};
    Mesh withRemainder, withoutTriangle, withBadIndex, noVertices, noIndices;
    // Taken before the recording, so the check at the end can tell that the four refused meshes
    // added no buffer to the count.
    const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        withRemainder.Build(vertices, four, cmd);
        EXPECT_THROW(withoutTriangle.Build(vertices, two, cmd), std::runtime_error);
        EXPECT_THROW(withBadIndex.Build(vertices, beyond, cmd), std::runtime_error);
        EXPECT_THROW(noVertices.Build({}, four, cmd), std::invalid_argument);
        EXPECT_THROW(noIndices.Build(vertices, {}, cmd), std::invalid_argument);
    });
    // Four indices: one triangle is built, the remainder ignored.
    EXPECT_EQ(withRemainder.indexBuffer.descriptor.range, 16u);
    ASSERT_EQ(VulkanObjects::Builds().size(), 1u);
    EXPECT_EQ(VulkanObjects::Builds()[0].destination, withRemainder.accelerationStructure);
    EXPECT_EQ(VulkanObjects::Builds()[0].primitiveCounts, std::vector<std::uint32_t>{1});
    // The refused lists created nothing: only the built mesh's four buffers exist.
    for (const Mesh* refused : {&withoutTriangle, &withBadIndex, &noVertices, &noIndices}) {
        EXPECT_EQ(refused->vertexBuffer.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(refused->indexBuffer.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(refused->accelerationStructure, VK_NULL_HANDLE);
    }
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer), buffers + 4);
}

TEST_F(RayTracingTest, TopLevelBuildsOfAllFramesInOneCommandBuffer) {
    Mesh mesh;
    RenderingElement3D element;
    // BuildTLAS has no parameter for the elements; it reads the static list, so they have to be
    // registered before it is recorded.
    Registered registered({&element});
    BuildTriangleInEverySlot(mesh, element);
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        const TlasWithBuffer& T = RenderingElement3D::tlases[i];
        EXPECT_NE(T.accelerationStructure, VK_NULL_HANDLE);
        EXPECT_NE(T.address, 0u);
        // One instance takes 64 bytes in Vulkan's layout, and the buffer must hold the element's
        // instance unchanged.
        EXPECT_EQ(T.instanceBuffer.descriptor.range, 64u);
        EXPECT_EQ(std::memcmp(T.instanceBuffer.value, &element.instance, 64), 0);
        // Comparing each slot with the ones before it covers every pair. Slots must not share a
        // structure, because one may be traced while another is rebuilt.
        for (std::uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(T.accelerationStructure, RenderingElement3D::tlases[j].accelerationStructure);
            EXPECT_NE(T.address, RenderingElement3D::tlases[j].address);
        }
    }
    EXPECT_NE(RenderingElement3D::scratchBuffer.buffer, VK_NULL_HANDLE);
    // All three builds shared one scratch buffer, sized once.
    EXPECT_TRUE(RenderingElement3D::retiredScratchBuffers.empty());

    // Changing the element reaches the instance data only through another build.
    element.instance.mask = 0x0F;
    EXPECT_EQ(RenderingElement3D::tlases[1].instanceBuffer.value[0].mask, 0xFFu);

    // More elements need more scratch: the outgrown buffer stays alive for pending work.
    std::vector<RenderingElement3D> many(200, element);
    std::vector<RenderingElement3D*> pointers;
    // The addresses are collected after the vector has its final size; growing it later would move
    // the elements and leave these pointers dangling.
    for (RenderingElement3D& e : many) {
        pointers.push_back(&e);
    }
    const VkDeviceSize before = RenderingElement3D::scratchBuffer.descriptor.range;
    RenderingElement3D::elements = pointers;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        RenderingElement3D::BuildTLAS(cmd, 0);
        RenderingElement3D::BuildTLAS(cmd, 1);
    });
    // The instance buffer grows with the element count: 200 instances of 64 bytes make 12800.
    EXPECT_EQ(RenderingElement3D::tlases[0].instanceBuffer.descriptor.range, 200u * 64);
    // How much scratch 200 instances need is up to the driver, so both outcomes are accepted. If
    // the first build does outgrow the buffer, the second finds the new one large enough, which is
    // why at most one is retired.
    const bool grew = RenderingElement3D::scratchBuffer.descriptor.range > before;
    EXPECT_EQ(RenderingElement3D::retiredScratchBuffers.size(), grew ? 1u : 0u);
    // Whether it grew or not, every build (one bottom-level, five top-level) used scratch on
    // the device's alignment.
    EXPECT_EQ(VulkanObjects::Builds().size(), 6u);
    ExpectAlignedScratch();
}

// Rebuilds a thousand times while elements are added, then compares the object counts with those
// before. A structure, buffer or allocation lost in a rebuild would show as a difference.
TEST_F(RayTracingTest, TopLevelRebuildsLeaveNoStructureBehind) {
    Mesh mesh;
    RenderingElement3D element;
    Registered registered({&element});
    BuildTriangleInEverySlot(mesh, element);
    // Recording is switched off for the loop so the list does not collect a thousand entries, and
    // on again before later tests depend on it.
    VulkanObjects::RecordBuilds(false);
    const std::int64_t structures = VulkanObjects::Live(VulkanObject::AccelerationStructure);
    const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);
    const std::int64_t memories = VulkanObjects::Live(VulkanObject::Memory);
    const auto retired = [] {
        return static_cast<std::int64_t>(RenderingElement3D::retiredScratchBuffers.size());
    };
    // A retired scratch buffer accounts for one buffer and one memory object. Subtracting the
    // number of retired ones from both counts leaves the objects that must not have increased.
    const std::int64_t retiredBefore = retired();
    constexpr int rebuilds = 1000;
    // The element count grows now and then, so that slots replace their structures too.
    std::vector<RenderingElement3D> extra(40, element);
    // With three slots per submission, 1000 builds take 334 submissions, the last of which builds
    // one slot. An element is added at submissions 0, 8, 16 and so on until 40 have been added,
    // which together with the registered one makes 41.
    for (int done = 0, submission = 0; done < rebuilds; ++submission) {
        if (submission % 8 == 0 && RenderingElement3D::elements.size() <= extra.size()) {
            // The registered element takes position 0, so with n elements in the list the next
            // extra one is number n - 1: a size of 1 adds extra[0], a size of 40 adds extra[39].
            RenderingElement3D::elements.push_back(&extra[RenderingElement3D::elements.size() - 1]);
        }
        // One build per slot and submission: the slot's previous structure is no longer used.
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            for (std::uint32_t i = 0; i < frameCount && done < rebuilds; ++i, ++done) {
                // Shifts the element along x in a cycle of seven values, so that successive
                // rebuilds get different instance data.
                element.instance.transform.matrix[0][3] = static_cast<float>(done % 7);
                RenderingElement3D::BuildTLAS(cmd, i);
            }
        });
    }
    VulkanObjects::RecordBuilds(true);
    EXPECT_EQ(RenderingElement3D::elements.size(), 41u);
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::AccelerationStructure), structures);
    // Besides the outgrown scratch buffers, which are kept on purpose.
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer) - retired(), buffers - retiredBefore);
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Memory) - retired(), memories - retiredBefore);
}

TEST_F(RayTracingTest, MeshesBuiltTogetherShareOneBuildCommand) {
    // A triangle, a quad and the triangle again, as plain position and index lists.
    const std::vector<float> triangle = {-1, -1, 5, 0, 1, 5, 1, -1, 5};
    const std::vector<float> quad = {-1, -1, 5, 1, -1, 5, 1, 1, 5, -1, 1, 5};
    const std::vector<std::uint32_t> triangleIndices = {2, 1, 0};
    const std::vector<std::uint32_t> quadIndices = {0, 1, 2, 0, 2, 3};
    // A MeshGeometry refers to the lists through spans and does not own them, so the vectors must
    // stay alive until the build call is over.
    const MeshGeometry geometries[] = {
        {triangle, triangleIndices}, {quad, quadIndices}, {triangle, triangleIndices}};
    Mesh first, second, third;
    Mesh* const meshes[] = {&first, &second, &third};
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { Mesh::BuildTogether(meshes, geometries, cmd); });

    const auto& builds = VulkanObjects::Builds();
    ASSERT_EQ(builds.size(), 3u);
    const std::uint32_t primitives[] = {1, 2, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "mesh " << i);
        // An equal command number in the records means that the three builds were passed to one
        // build command. Vulkan may run such builds at the same time, so their scratch ranges must
        // not overlap, which is checked further down.
        EXPECT_EQ(builds[i].command, builds[0].command);
        EXPECT_EQ(builds[i].type, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
        EXPECT_EQ(builds[i].destination, meshes[i]->accelerationStructure);
        EXPECT_EQ(builds[i].primitiveCounts, std::vector<std::uint32_t>{primitives[i]});
        EXPECT_NE(meshes[i]->blasAddr, 0u);
        // Meshes built together keep no scratch buffer of their own, unlike a mesh built alone,
        // whose scratchBuffer is filled.
        EXPECT_EQ(meshes[i]->scratchBuffer.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(meshes[i]->vertexBuffer.descriptor.range, geometries[i].positions.size_bytes());
        for (std::size_t j = 0; j < i; ++j) {
            // Each build has scratch of its own.
            EXPECT_NE(builds[i].scratch, builds[j].scratch);
            EXPECT_NE(meshes[i]->blasAddr, meshes[j]->blasAddr);
        }
    }
    ExpectAlignedScratch();

    // The meshes serve instances as any other.
    RenderingElement3D a, b;
    a.instance = InstanceOf(first);
    b.instance = InstanceOf(second);
    Registered registered({&a, &b});
    VelmoraTest::SubmitAndWait([](VkCommandBuffer cmd) { RenderingElement3D::BuildTLAS(cmd, 0); });
}

// Each mesh's normal buffer holds one xyz per vertex for the shaders: the geometry's own
// normals as given, or, where it has none, ones made from the triangles, facing the side from
// which the triangles wind counter-clockwise.
TEST_F(RayTracingTest, MeshNormalsAreTheGeometrysOwnOrMadeFromItsTriangles) {
    // The normal comes from the cross product of two edges. For indices 0, 1, 2 the edges (1, 2,
    // 0) and (2, 0, 0) give (0, 0, -4), which becomes (0, 0, -1) at unit length; the reverse order
    // flips the sign.
    const std::vector<float> triangle = {-1, -1, 5, 0, 1, 5, 1, -1, 5};
    const std::vector<float> quad = {-1, -1, 5, 1, -1, 5, 1, 1, 5, -1, 1, 5};
    const std::vector<std::uint32_t> towardsMinusZ = {0, 1, 2};
    const std::vector<std::uint32_t> towardsPlusZ = {2, 1, 0};
    const std::vector<std::uint32_t> quadIndices = {0, 1, 2, 0, 2, 3};
    // These normals have lengths 1, 0.5 and 2 on purpose: normals that were supplied must be
    // stored as they are, without being scaled to unit length.
    const std::vector<float> own = {1, 0, 0, 0, 0.5f, 0, 0, 0, -2};
    struct Case {
        const char* name;
        MeshGeometry geometry;
        std::vector<float> normals;
    };
    const Case cases[] = {
        {"a triangle wound towards -z", {triangle, towardsMinusZ}, {0, 0, -1, 0, 0, -1, 0, 0, -1}},
        {"a triangle wound towards +z", {triangle, towardsPlusZ}, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"a quad of two triangles", {quad, quadIndices}, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {"a triangle with normals of its own", {triangle, towardsPlusZ, own}, own},
    };
    std::vector<Mesh> meshes(std::size(cases));
    std::vector<Mesh*> built;
    std::vector<MeshGeometry> geometries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        built.push_back(&meshes[i]);
        geometries.push_back(cases[i].geometry);
    }
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { Mesh::BuildTogether(built, geometries, cmd); });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Mesh& mesh = meshes[i];
        ASSERT_NE(mesh.normalBuffer.value, nullptr);
        EXPECT_NE(mesh.normalBuffer.address, 0u);
        // Asserted before the copy below, which reads as many floats as the case expects: nine for
        // a triangle and twelve for the quad, at 4 bytes each.
        ASSERT_EQ(mesh.normalBuffer.descriptor.range, cases[i].normals.size() * sizeof(float));
        const std::vector<float> stored(mesh.normalBuffer.value,
                                        mesh.normalBuffer.value + cases[i].normals.size());
        for (std::size_t k = 0; k < stored.size(); ++k) {
            EXPECT_NEAR(stored[k], cases[i].normals[k], 1e-6f) << "component " << k;
        }
    }
}

// Flags given reach the builds; without them both levels build with none, as before, and a
// slot built with other flags gets a structure made for them.
TEST_F(RayTracingTest, BuildFlagsReachTheBuildsOfBothLevels) {
    const std::vector<float> triangle = {-1, -1, 5, 0, 1, 5, 1, -1, 5};
    const std::vector<std::uint32_t> indices = {2, 1, 0};
    const MeshGeometry geometries[] = {{triangle, indices}, {triangle, indices}};
    Mesh first, second;
    Mesh* const meshes[] = {&first, &second};
    constexpr VkBuildAccelerationStructureFlagsKHR fastTrace =
        VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    constexpr VkBuildAccelerationStructureFlagsKHR fastBuild =
        VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { Mesh::BuildTogether(meshes, geometries, cmd, fastTrace); });
    ASSERT_EQ(VulkanObjects::Builds().size(), 2u);
    for (const RecordedBuild& build : VulkanObjects::Builds()) {
        EXPECT_EQ(build.flags, fastTrace);
    }

    RenderingElement3D element;
    element.instance = InstanceOf(first);
    Registered registered({&element});
    struct Case {
        // Empty means that the call is made without a flags argument, which exercises the default;
        // the recorded flags are then 0.
        std::optional<VkBuildAccelerationStructureFlagsKHR> given;
        VkBuildAccelerationStructureFlagsKHR recorded;
        bool replaced;
    };
    // The order matters, since each case starts from the structure the previous one left in slot
    // 0. Changing the flags replaces it, repeating them keeps it, and going back to none replaces
    // it once more.
    const Case cases[] = {{fastBuild, fastBuild, true},
                          {fastBuild, fastBuild, false},
                          {std::nullopt, 0, true},
                          {std::nullopt, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.given.value_or(0));
        VulkanObjects::ClearBuilds();
        // The handle is copied before the build, because the slot's own member changes when the
        // structure is replaced.
        const VkAccelerationStructureKHR before =
            RenderingElement3D::tlases[0].accelerationStructure;
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            c.given ? RenderingElement3D::BuildTLAS(cmd, 0, *c.given)
                    : RenderingElement3D::BuildTLAS(cmd, 0);
        });
        ASSERT_EQ(VulkanObjects::Builds().size(), 1u);
        EXPECT_EQ(VulkanObjects::Builds()[0].flags, c.recorded);
        EXPECT_EQ(RenderingElement3D::tlases[0].accelerationStructure != before, c.replaced);
    }
}

// The first geometry is good and the second faulty in every case, so a builder that checked and
// created one mesh at a time would leave the first one behind. The numbers in the texts follow
// from the lists: the infinite value is float 8, so it belongs to vertex 8 / 3 = 2, and six normal
// components are 2 normals.
TEST_F(RayTracingTest, MeshesBuiltTogetherAreCheckedBeforeAnythingIsMade) {
    const std::vector<float> triangle = {-1, -1, 5, 0, 1, 5, 1, -1, 5};
    const std::vector<float> ragged = {-1, -1, 5, 0, 1};
    const std::vector<float> infinite = {
        -1, -1, 5, 0, 1, 5, 1, -1, std::numeric_limits<float>::infinity()};
    const std::vector<float> twoNormals = {0, 0, -1, 0, 0, -1};
    const std::vector<std::uint32_t> good = {2, 1, 0};
    const std::vector<std::uint32_t> beyond = {2, 1, 3};
    struct Case {
        MeshGeometry second;
        const char* message;
    };
    const Case cases[] = {
        {{ragged, good}, "mesh 1 has a position count that is not a multiple of 3"},
        {{infinite, good}, "mesh 1 has a position that is not finite (vertex 2)"},
        {{triangle, good, twoNormals}, "mesh 1 has 2 normals for 3 vertices"},
        {{triangle, beyond}, "index 2 is 3, beyond the 3 vertices"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Mesh first, second;
        Mesh* const meshes[] = {&first, &second};
        const MeshGeometry geometries[] = {{triangle, good}, c.second};
        // Taken again for each case, so a buffer left by one case is not blamed on the next.
        const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            EXPECT_THAT([&] { Mesh::BuildTogether(meshes, geometries, cmd); },
                        testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(c.message)));
        });
        EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer), buffers);
        EXPECT_EQ(first.accelerationStructure, VK_NULL_HANDLE);
    }
    EXPECT_TRUE(VulkanObjects::Builds().empty());
}

// Follows slot 0 through growing and shrinking element counts. A structure is kept while the count
// fits its capacity and is replaced when it does not, and an update in place needs both a
// structure made for updates and an unchanged count.
TEST_F(RayTracingTest, TopLevelKeepsItsStructureWhileTheCountFits) {
    Mesh mesh;
    RenderingElement3D seed;
    Registered registered({&seed});
    BuildTriangleInEverySlot(mesh, seed);
    std::vector<RenderingElement3D> many(4, seed);
    // Rewrites the shared list directly, so the next build sees exactly the first count entries of
    // the vector.
    const auto registerFirst = [&](std::size_t count) {
        RenderingElement3D::elements.clear();
        for (std::size_t i = 0; i < count; ++i) {
            RenderingElement3D::elements.push_back(&many[i]);
        }
    };
    // Clears the record, makes one build in a submission of its own and returns what was recorded.
    // If nothing was recorded, an empty record is returned, so the failure is reported without
    // reading an element that is not there.
    const auto build = [](bool update) {
        VulkanObjects::ClearBuilds();
        VelmoraTest::SubmitAndWait([update](VkCommandBuffer cmd) {
            update ? RenderingElement3D::UpdateTLAS(cmd, 0) : RenderingElement3D::BuildTLAS(cmd, 0);
        });
        EXPECT_EQ(VulkanObjects::Builds().size(), 1u);
        return VulkanObjects::Builds().empty() ? RecordedBuild{} : VulkanObjects::Builds()[0];
    };
    const TlasWithBuffer& T = RenderingElement3D::tlases[0];

    // Beyond the capacity of one: replaced, with room for more.
    registerFirst(2);
    build(false);
    // T is a reference to the slot and shows later changes, so the values to compare with are
    // copied out here.
    const VkAccelerationStructureKHR structure = T.accelerationStructure;
    const VkDeviceAddress address = T.address;
    const VkBuffer storage = T.buffer.buffer;
    const std::int64_t structures = VulkanObjects::Live(VulkanObject::AccelerationStructure);
    const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);
    // Fewer, the same and again fewer elements fit: the same structure, rebuilt in place.
    for (std::size_t count : {1, 2, 2, 1}) {
        SCOPED_TRACE(testing::Message() << count << " elements");
        registerFirst(count);
        const RecordedBuild recorded = build(false);
        EXPECT_EQ(recorded.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR);
        EXPECT_EQ(recorded.destination, structure);
        EXPECT_EQ(recorded.primitiveCounts, std::vector<std::uint32_t>{std::uint32_t(count)});
        EXPECT_EQ(T.accelerationStructure, structure);
        EXPECT_EQ(T.address, address);
        EXPECT_EQ(T.buffer.buffer, storage);
        EXPECT_EQ(VulkanObjects::Live(VulkanObject::AccelerationStructure), structures);
        EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer), buffers);
    }
    // Four do not fit in two: the old structure is destroyed and a larger one made.
    registerFirst(4);
    build(false);
    // Non-dispatchable handles are pointers on 64-bit platforms, hence the cast to the integer the
    // watcher keeps. The number of live structures stays the same, since one is destroyed and one
    // is created.
    EXPECT_EQ(VulkanObjects::LastDestroyed(VulkanObject::AccelerationStructure),
              reinterpret_cast<std::uint64_t>(structure));
    EXPECT_GE(T.capacity, 4u);
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::AccelerationStructure), structures);

    // Updates: the first builds a structure that allows them, the next ones update it in
    // place while the count stays; another count builds again.
    const RecordedBuild made = build(true);
    EXPECT_EQ(made.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR);
    EXPECT_EQ(made.flags, static_cast<VkBuildAccelerationStructureFlagsKHR>(
                              VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR));
    for (int i = 0; i < 3; ++i) {
        many[0].instance.transform.matrix[1][3] = static_cast<float>(i);
        const RecordedBuild updated = build(true);
        EXPECT_EQ(updated.mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR);
        // Source and destination are the same handle: the structure is updated where it is and no
        // second one is needed.
        EXPECT_EQ(updated.source, T.accelerationStructure);
        EXPECT_EQ(updated.destination, T.accelerationStructure);
    }
    // Going from four elements to three still fits the capacity, but a Vulkan update must keep the
    // number of primitives. The first call therefore builds, and the one after it updates again.
    registerFirst(3);
    EXPECT_EQ(build(true).mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR);
    EXPECT_EQ(build(true).mode, VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR);
    ExpectAlignedScratch();
}

TEST_F(RayTracingTest, TopLevelBuildWithoutElementsOrFrameRaises) {
    RenderingElement3D::elements.clear();
    const VkBuffer before = RenderingElement3D::tlases[0].instanceBuffer.buffer;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        EXPECT_THROW(RenderingElement3D::BuildTLAS(cmd, 0), std::logic_error);
        // The element is registered so that the list is not empty; the second throw then comes
        // from the slot number. frameCount is one past the last valid slot.
        RenderingElement3D element;
        Registered registered({&element});
        EXPECT_THROW(RenderingElement3D::BuildTLAS(cmd, frameCount), std::out_of_range);
    });
    // Nothing was replaced.
    EXPECT_EQ(RenderingElement3D::tlases[0].instanceBuffer.buffer, before);
}

// ---- The whole scene, traced offscreen ----

namespace {
    constexpr std::uint32_t width = 1280;
    constexpr std::uint32_t height = 720;

    // Fixes the image size, so the tests below name points by scene x and y alone.
    std::array<std::uint32_t, 2> PixelOf(float x, float y) {
        return VelmoraTest::PixelOf(width, height, x, y);
    }
} // namespace

class TriangleScene : public VelmoraTest::VulkanTest,
                      public testing::WithParamInterface<VkFormat> {};

TEST_P(TriangleScene, TracedImageShowsTheTriangleOnTheMissColour) {
    const VkFormat format = GetParam();
    // The ray-generation shader writes its output without a declared format, which the
    // format must allow.
    VkFormatProperties3 features3{};
    // The struct is chained because the permission to write without a format lies above bit 31,
    // out of reach of the older 32-bit feature flags.
    features3.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
    VkFormatProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
    properties.pNext = &features3;
    vkGetPhysicalDeviceFormatProperties2(Device::physDevice, format, &properties);
    ASSERT_TRUE(features3.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT);
    ASSERT_TRUE(features3.optimalTilingFeatures &
                VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT);

    EnsureHeaps();
    ScenePipeline scene;
    auto vertices = TriangleVertices();
    std::uint32_t indices[] = {2, 1, 0};
    Mesh mesh;
    RenderingElement3D element;
    Registered registered({&element});

    // The start-up recording of the sample, in its order.
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // The recording order is a chain of needs: the mesh has an address only after Build, the
        // instance takes it from there, and the top-level builds read the instance.
        scene.Init(cmd);
        mesh.Build(vertices, indices, cmd);
        element.instance = InstanceOf(mesh);
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            RenderingElement3D::BuildTLAS(cmd, i);
        }
    });

    OffscreenTarget target(format);
    WriteSceneDescriptors(target.View());

    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        // Clearing the pixels first means that a trace that writes nothing cannot pass on the
        // image of the frame before. A pixel has 4 bytes, which makes 3,686,400 in all.
        std::memset(target.pixels.value, 0, width * height * 4);
        target.pixels.FlushDevice();
        VelmoraTest::SubmitAndWait(
            [&](VkCommandBuffer cmd) { TraceFrame(cmd, scene.pipeline, target, frame); });
        // The processor's writes are followed by FlushDevice before the submission, and its reads
        // come after FlushHost, because mapped memory need not be coherent between the two sides.
        target.pixels.FlushHost();

        // Corners and a point beside the triangle: the miss colour.
        for (auto [x, y] : {std::array<std::uint32_t, 2>{0, 0},
                            {width - 1, 0},
                            {0, height - 1},
                            {width - 1, height - 1},
                            PixelOf(-140, 100),
                            PixelOf(140, 100)}) {
            // At y = 100 the triangle reaches from x = -25 to 25, so the points at -140 and 140
            // are well outside it. The tolerance of 2 leaves room for rounding of the colour.
            EXPECT_TRUE(Near(target.Rgba(x, y), missRgba, 2)) << "at " << x << ", " << y;
        }
        // The centroid mixes the three corner colours evenly.
        const auto [cx, cy] = PixelOf(0, -50);
        // The corners average to x = 0 and y = (-150 + 150 - 150) / 3 = -50, where each corner
        // weighs one third: 255 / 3 = 85. The pixel's centre is not exactly there, hence the wider
        // tolerance.
        EXPECT_TRUE(Near(target.Rgba(cx, cy), {85, 85, 85, 255}, 6));
        // Near each corner its own colour: vertex 2 red, vertex 1 green, vertex 0 blue.
        const auto [rx, ry] = PixelOf(120, -140);
        // At (120, -140) vertex 2 has a weight of about 0.88, so its colour dominates without
        // being pure. The channel numbers are the same for both image formats, so swapped red and
        // blue would fail here.
        EXPECT_TRUE(Dominant(target.Rgba(rx, ry), 0));
        const auto [gx, gy] = PixelOf(0, 130);
        EXPECT_TRUE(Dominant(target.Rgba(gx, gy), 1));
        const auto [bx, by] = PixelOf(-120, -140);
        EXPECT_TRUE(Dominant(target.Rgba(bx, by), 2));
    }
}

INSTANTIATE_TEST_SUITE_P(SwapchainFormats, TriangleScene,
                         testing::Values(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM),
                         [](const testing::TestParamInfo<VkFormat>& info) {
                             // Test names must be unique within a suite. A further format would
                             // get the second name here, so it needs a case of its own.
                             return info.param == VK_FORMAT_R8G8B8A8_UNORM ? "R8G8B8A8"
                                                                           : "B8G8R8A8";
                         });

namespace {
    // The traced image of frame slot 0, byte for byte.
    std::vector<std::uint8_t> TracedPixels(const ScenePipeline& scene, OffscreenTarget& target) {
        std::memset(target.pixels.value, 0, width * height * 4);
        target.pixels.FlushDevice();
        VelmoraTest::SubmitAndWait(
            [&](VkCommandBuffer cmd) { TraceFrame(cmd, scene.pipeline, target, 0); });
        target.pixels.FlushHost();
        // Returns a copy, so an earlier result can still be compared after the same target has
        // been traced again.
        return {target.pixels.value, target.pixels.value + width * height * 4};
    }
} // namespace

// Compaction replaces each structure by a copy (lavapipe's compacted size is never larger):
// the scene traces the same pixels from the copies, and every compaction leaves as many
// structures, buffers and memory objects as before, and no query pool or command buffer.
TEST_F(RayTracingTest, CompactedMeshesTraceTheSamePixelsAndLeaveNothingBehind) {
    EnsureHeaps();
    ScenePipeline scene;
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) { scene.Init(cmd); });
    // This is the triangle of the other scenes with its corners listed in reverse, so the indices
    // run 0, 1, 2. The quad reaches to x = -60, while the triangle's left edge at y = 60 is at
    // -45, so the two do not overlap and each can be checked by a pixel of its own.
    const std::vector<float> triangle = {150, -150, 100, 0, 150, 100, -150, -150, 100};
    const std::vector<float> quad = {-150, 60, 100, -60, 60, 100, -60, 150, 100, -150, 150, 100};
    const std::vector<std::uint32_t> triangleIndices = {0, 1, 2};
    const std::vector<std::uint32_t> quadIndices = {0, 1, 2, 0, 2, 3};
    const MeshGeometry geometries[] = {{triangle, triangleIndices}, {quad, quadIndices}};
    Mesh first, second;
    Mesh* const meshes[] = {&first, &second};
    RenderingElement3D a, b;
    Registered registered({&a, &b});
    // Has to run again after each compaction. The copy has a new address, so the instances must
    // take it up, the top-level structures must be rebuilt from them, and the descriptors must
    // then name the structures now in the slots.
    const auto place = [&] {
        a.instance = InstanceOf(first);
        b.instance = InstanceOf(second);
        VelmoraTest::SubmitAndWait([](VkCommandBuffer cmd) {
            for (std::uint32_t i = 0; i < frameCount; ++i) {
                RenderingElement3D::BuildTLAS(cmd, i);
            }
        });
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            RenderingElement3D::WriteStructureDescriptor(i);
        }
    };
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // Vulkan allows a compacting copy only from a structure that was built with the
        // allow-compaction flag, so it has to be asked for here.
        Mesh::BuildTogether(meshes, geometries, cmd,
                            VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR |
                                VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR);
    });
    place();
    OffscreenTarget target(VK_FORMAT_R8G8B8A8_UNORM);
    WriteSceneDescriptors(target.View());
    const std::vector<std::uint8_t> built = TracedPixels(scene, target);
    // Both meshes are in the picture, on the miss colour.
    const auto [tx, ty] = PixelOf(0, -50);
    const auto [qx, qy] = PixelOf(-100, 100);
    EXPECT_FALSE(Near(target.Rgba(tx, ty), missRgba, 2));
    EXPECT_FALSE(Near(target.Rgba(qx, qy), missRgba, 2));
    EXPECT_TRUE(Near(target.Rgba(0, 0), missRgba, 2));

    // Taken when everything the scene needs exists, so it is the level each compaction has to
    // return to.
    const VelmoraTest::LiveCounts live = VulkanObjects::LiveAll();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "compaction " << round + 1);
        const VkAccelerationStructureKHR before[] = {first.accelerationStructure,
                                                     second.accelerationStructure};
        // The live count alone could not tell a replaced structure from an untouched one. The
        // running count of creations must rise by two, one copy for each mesh.
        const std::int64_t made = VulkanObjects::Made(VulkanObject::AccelerationStructure);
        Mesh::Compact(meshes);
        EXPECT_EQ(VulkanObjects::Made(VulkanObject::AccelerationStructure) - made, 2);
        EXPECT_TRUE(VulkanObjects::LiveAll() == live) << VulkanObjects::Summary();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NE(meshes[i]->accelerationStructure, before[i]) << "mesh " << i;
            EXPECT_NE(meshes[i]->blasAddr, 0u);
        }
        place();
        // Compared byte for byte with no tolerance: the copies describe the same geometry, and the
        // rest of the scene is unchanged.
        EXPECT_EQ(TracedPixels(scene, target), built);
    }
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::QueryPool), 0);

    Mesh unbuilt;
    // The unbuilt mesh comes second, behind a good one, and the refusal must still leave the
    // object counts as they were.
    Mesh* const refused[] = {&first, &unbuilt};
    EXPECT_THROW(Mesh::Compact(refused), std::logic_error);
    EXPECT_TRUE(VulkanObjects::LiveAll() == live) << VulkanObjects::Summary();
}

namespace {
    // The bytes the device gives for one resource descriptor, written by the test itself.
    std::vector<unsigned char> RawDescriptor(VkDescriptorType type,
                                             const VkImageViewCreateInfo* view,
                                             VkImageLayout layout, VkDeviceAddressRangeEXT range,
                                             VkDeviceSize size) {
        VkImageDescriptorInfoEXT image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_DESCRIPTOR_INFO_EXT;
        image.pView = view;
        image.layout = layout;
        VkResourceDescriptorInfoEXT resource{};
        resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resource.type = type;
        // The payload is a union read according to the descriptor type, so exactly one member is
        // set: a view for images, an address range for buffers. The caller has to pass a view for
        // image types and null for buffer types.
        if (view != nullptr) {
            resource.data.pImage = &image;
        } else {
            resource.data.pAddressRange = &range;
        }
        std::vector<unsigned char> bytes(size);
        // The destination has to be as large as the device's descriptor for this type, so the size
        // comes from the caller, who knows which kind it is.
        VkHostAddressRangeEXT destination{bytes.data(), bytes.size()};
        Device::CheckVkResult(
            Device::vkWriteResourceDescriptorsEXT(Device::device, 1, &resource, &destination));
        return bytes;
    }
} // namespace

TEST_F(RayTracingTest, TypedDescriptorWritesPutTheDevicesBytesWhereTheLayoutSays) {
    EnsureHeaps();
    const auto& p = Device::descriptorHeapProperties;
    // The sampled usage is added for the sampled-image case; four by four pixels are enough, since
    // the image is only described and not traced here.
    VelmoraTest::OffscreenTarget target(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, VK_IMAGE_USAGE_SAMPLED_BIT);
    const VkImageViewCreateInfo view = target.View();
    VulkanBuffer<std::uint32_t, true, true> buffer;
    buffer.Create(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                      VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 16);

    struct Case {
        const char* name;
        std::function<void(DescriptorWrites&, std::uint32_t slot)> write;
        VkDescriptorType type;
        bool image;
        VkImageLayout layout;
        VkDeviceAddressRangeEXT range;
    };
    const Case cases[] = {
        {"storage image",
         [&](DescriptorWrites& w, std::uint32_t s) { w.StorageImage(s, 0, view); },
         VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
         true,
         VK_IMAGE_LAYOUT_GENERAL,
         {}},
        {"sampled image",
         [&](DescriptorWrites& w, std::uint32_t s) { w.SampledImage(s, 0, view); },
         VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
         true,
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
         {}},
        {"uniform buffer",
         [&](DescriptorWrites& w, std::uint32_t s) { w.UniformBuffer(s, 0, buffer.address, 64); },
         VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
         false,
         {},
         {buffer.address, 64}},
        {"storage buffer",
         [&](DescriptorWrites& w, std::uint32_t s) { w.StorageBuffer(s, 0, buffer.address, 32); },
         VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
         false,
         {},
         {buffer.address, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            // The typed calls put a descriptor in a pending list and Write stores it in the heap,
            // which the count shows by going from 1 to 0. The heap may be compared only after
            // that.
            DescriptorWrites writes;
            c.write(writes, slot);
            EXPECT_EQ(writes.Count(), 1u);
            writes.Write();
            EXPECT_EQ(writes.Count(), 0u);
            const VkDeviceSize size = c.image ? p.imageDescriptorSize : p.bufferDescriptorSize;
            // A resource heap holds image descriptors from its start and buffer descriptors from
            // bufferStartOffset on. The cases use element 0, so nothing has to be added for the
            // index. Storage and sampled image share the same place, so each must be compared
            // before the next case overwrites it.
            const unsigned char* at = DescriptorHeapVulkan::resourceHeap[slot].value +
                                      (c.image ? 0 : DescriptorHeapVulkan::bufferStartOffset);
            EXPECT_EQ(std::vector<unsigned char>(at, at + size),
                      RawDescriptor(c.type, c.image ? &view : nullptr, c.layout, c.range, size))
                << "slot " << slot;
        }
    }

    // A refused write raises at once, naming the element and the heap, and writes nothing.
    const std::vector<unsigned char> before(
        DescriptorHeapVulkan::resourceHeap[1].value,
        DescriptorHeapVulkan::resourceHeap[1].value +
            DescriptorHeapVulkan::resourceHeap[1].descriptor.range);
    // A valid write is put in the list first, so the checks can show that a refusal neither drops
    // it nor sends it off. Its range of 16 differs from the 32 stored earlier, so an early write
    // would change the heap.
    DescriptorWrites writes;
    writes.StorageBuffer(1, 0, buffer.address, 16);
    EXPECT_THAT([&] { writes.StorageImage(1, 1, view); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(
                    "storage image element 1 lies beyond resource heap 1, which holds 1 image")));
    EXPECT_THAT([&] { writes.Sampler(1, 0, VkSamplerCreateInfo{}); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::HasSubstr("sampler element 0 lies beyond sampler heap 1")));
    EXPECT_EQ(writes.Count(), 1u);
    // Write was not called, so the whole heap must still equal the snapshot, including the place
    // meant for the pending descriptor.
    EXPECT_EQ(
        std::vector<unsigned char>(DescriptorHeapVulkan::resourceHeap[1].value,
                                   DescriptorHeapVulkan::resourceHeap[1].value +
                                       DescriptorHeapVulkan::resourceHeap[1].descriptor.range),
        before);
}
