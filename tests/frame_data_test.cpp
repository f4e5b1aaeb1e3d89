// Per-frame camera data and per-instance shading records for the shaders: the frame data a
// camera gives (no device), and on lavapipe with the validation layer the buffers of every frame
// slot, the uniform-buffer descriptor in the slot's resource heap, and a trace through the
// camera shaders of tests/shaders that shade hits by the instances' records. The heaps here hold
// two buffer descriptors (the scene's structure, then the frame data), so this test runs in an
// executable of its own. A real model file of Debian's assimp-testmodels is traced the same way.
#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/PixelChecks.h"
// Last: they import the module, and headers must come before imports.
#include "support/OffscreenScene.h"
#include "support/VulkanTestEnvironment.h"

using namespace Velmora;

namespace {
    using Axis = std::array<float, 3>;

    Axis Of(const float (&v)[4]) {
        return {v[0], v[1], v[2]};
    }

    void ExpectNear(Axis actual, Axis expected) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(actual[c], expected[c], 1e-6f) << "component " << c;
        }
    }
} // namespace

TEST(FrameData, CameraAxesFollowItsOrientation) {
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* name;
        Vector<float, 4, 4> orientation;
        Axis right, up, forward;
    };
    // Right-handed, as glTF and OBJ: the identity looks down -z with +x right and +y up.
    const Case cases[] = {
        {"identity", {0.0f, 0.0f, 0.0f, 1.0f}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {"quarter turn about y", {0.0f, s, 0.0f, s}, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},
        {"half turn about x", {1.0f, 0.0f, 0.0f, 0.0f}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {"quarter turn about z", {0.0f, 0.0f, s, s}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}},
    };
    const Lighting lighting{{0.0f, 0.6f, 0.8f}, {1.0f, 0.9f, 0.8f}, {0.1f, 0.2f, 0.3f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera;
        camera.position = {1.0f, 2.0f, 3.0f};
        camera.orientation = c.orientation;
        camera.verticalFieldOfView = 3.14159265f / 2;
        const FrameData data =
            FrameDataVulkan::Describe(camera, {1280, 720}, 2.5, 0.016, 0xABC0, lighting);
        ExpectNear(Of(data.position), {1, 2, 3});
        ExpectNear(Of(data.right), c.right);
        ExpectNear(Of(data.up), c.up);
        ExpectNear(Of(data.forward), c.forward);
        EXPECT_NEAR(data.tanHalfFieldOfView, 1.0f, 1e-6f);
        EXPECT_NEAR(data.aspect, 1280.0f / 720.0f, 1e-6f);
        EXPECT_FLOAT_EQ(data.seconds, 2.5f);
        EXPECT_FLOAT_EQ(data.delta, 0.016f);
        EXPECT_EQ(data.instanceShading, 0xABC0u);
        ExpectNear(Of(data.towardsLight), {0.0f, 0.6f, 0.8f});
        ExpectNear(Of(data.lightColour), {1.0f, 0.9f, 0.8f});
        ExpectNear(Of(data.ambient), {0.1f, 0.2f, 0.3f});
        for (const auto& spare : data.spare) {
            EXPECT_EQ(std::vector<float>(spare, spare + 4), std::vector<float>(4, 0.0f));
        }
    }
    EXPECT_EQ(FrameDataVulkan::Describe({}, {640, 0}, 0, 0, 0).aspect, 1.0f);
}

namespace {
    float Dot(Axis a, Axis b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }
    Axis Cross(Axis a, Axis b) {
        return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    }
    Axis Of(const Vector<float, 3, 3>& v) {
        return {v.x, v.y, v.z};
    }
} // namespace

// No orientation mirrors the camera: over a table of 1,000 unit quaternions the axes stay
// orthonormal with right x up = -forward, and a camera made to look at a point looks at it
// with the image's up on the side of the up it was given.
TEST(FrameData, EveryOrientationKeepsTheCameraRightHanded) {
    std::mt19937 random(20261220);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f);
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(testing::Message() << "orientation " << i);
        Vector<float, 4, 4> q{normal(random), normal(random), normal(random), normal(random)};
        q.Normalize();
        const CameraAxes axes = AxesOf(q);
        const Axis right = Of(axes.right), up = Of(axes.up), forward = Of(axes.forward);
        EXPECT_NEAR(Dot(right, right), 1.0f, 1e-5f);
        EXPECT_NEAR(Dot(up, up), 1.0f, 1e-5f);
        EXPECT_NEAR(Dot(right, up), 0.0f, 1e-5f);
        EXPECT_NEAR(Dot(up, forward), 0.0f, 1e-5f);
        const Axis back = Cross(right, up);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(back[c], -forward[c], 1e-5f);
        }

        // The same handedness from LookingAt, which goes through a quaternion of its own.
        const Vector<float, 3, 3> eye{coordinate(random), coordinate(random), coordinate(random)};
        const Vector<float, 3, 3> target = eye + axes.forward * 7.0f;
        const Camera camera = Camera::LookingAt(eye, target, axes.up);
        const CameraAxes looked = AxesOf(camera.orientation);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(Of(looked.forward)[c], forward[c], 1e-4f);
            EXPECT_NEAR(Of(looked.right)[c], right[c], 1e-4f);
            EXPECT_NEAR(Of(looked.up)[c], up[c], 1e-4f);
        }
    }
}

TEST(FrameData, LookingAtRefusesAViewWithoutDirection) {
    EXPECT_THROW(Camera::LookingAt({1, 2, 3}, {1, 2, 3}), std::runtime_error);
    EXPECT_THROW(Camera::LookingAt({0, 0, 0}, {0, 5, 0}, {0, 1, 0}), std::runtime_error);
}

class FrameDataOnDevice : public VelmoraTest::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        DescriptorHeapVulkan().Initialize(1, 2, 0);
    }
};

TEST_F(FrameDataOnDevice, EverySlotHasItsBuffersAndItsDescriptor) {
    FrameDataVulkan frameData;
    frameData.Create(4);
    Camera camera;
    camera.position = {0.0f, 0.0f, 5.0f};
    const auto& p = Device::descriptorHeapProperties;
    for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
        SCOPED_TRACE(testing::Message() << "slot " << slot);
        const FrameTime time{frameData.created + std::chrono::milliseconds(500 * slot),
                             std::chrono::duration<double>(0.25)};
        frameData.Write(slot, camera, {800, 600}, time);
        const FrameData& written = *frameData.frames[slot].value;
        EXPECT_FLOAT_EQ(written.position[2], 5.0f);
        EXPECT_FLOAT_EQ(written.aspect, 800.0f / 600.0f);
        EXPECT_FLOAT_EQ(written.seconds, 0.5f * static_cast<float>(slot));
        EXPECT_FLOAT_EQ(written.delta, 0.25f);
        EXPECT_EQ(written.instanceShading, frameData.shading[slot].address);

        InstanceShading record{{1.0f, 0.5f, 0.25f, 1.0f}, 0x1000, 0x2000};
        frameData.WriteShading(slot, 3, record);
        EXPECT_EQ(std::memcmp(&frameData.shading[slot].value[3], &record, sizeof record), 0);
        EXPECT_THROW(frameData.WriteShading(slot, 4, record), std::out_of_range);

        // The heap holds the descriptor the device gives for the slot's frame data.
        frameData.WriteDescriptor(slot, 1);
        std::vector<unsigned char> expected(p.bufferDescriptorSize);
        VkDeviceAddressRangeEXT range{frameData.frames[slot].address, sizeof(FrameData)};
        VkResourceDescriptorInfoEXT resource{};
        resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resource.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        resource.data.pAddressRange = &range;
        VkHostAddressRangeEXT destination{expected.data(), expected.size()};
        ASSERT_EQ(Device::vkWriteResourceDescriptorsEXT(Device::device, 1, &resource, &destination),
                  VK_SUCCESS);
        const unsigned char* slotBytes = DescriptorHeapVulkan::resourceHeap[slot].value +
                                         DescriptorHeapVulkan::bufferStartOffset +
                                         p.bufferDescriptorSize;
        EXPECT_EQ(std::vector<unsigned char>(slotBytes, slotBytes + p.bufferDescriptorSize),
                  expected);
        // The heap has room for two buffer descriptors only.
        EXPECT_THROW(frameData.WriteDescriptor(slot, 2), std::runtime_error);
    }
}

namespace {
    // Row-major object-to-world transform: a turn by `angle` about y, then a move to (x, y, z).
    VkTransformMatrixKHR Placed(float x, float y, float z, float angle = 0) {
        const float c = std::cos(angle), s = std::sin(angle);
        return {{{c, 0, s, x}, {0, 1, 0, y}, {-s, 0, c, z}}};
    }
} // namespace

TEST_F(FrameDataOnDevice, TracedThroughTheCameraAndShadedByTheInstancesRecords) {
    constexpr std::uint32_t width = 320, height = 180;
    // A perspective ray-generation shader reading the frame data, a miss shader and a
    // closest-hit shader shading by the instances' records.
    VelmoraTest::ScenePipeline camera("camera.spv", "background.spv", "shaded.spv");
    // A 2 x 2 square facing +z, with normals towards the camera.
    const std::vector<float> square = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3};
    const std::vector<float> normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};

    Mesh mesh;
    Mesh* const meshes[] = {&mesh};
    const MeshGeometry geometry{square, indices, normals};
    // Left: red, lit by its normals. Right: green, flat.
    RenderingElement3D left, right;
    VelmoraTest::Registered registered({&left, &right});
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        camera.Init(cmd);
        Mesh::BuildTogether(meshes, {&geometry, 1}, cmd);
        left.instance = VelmoraTest::InstanceOf(mesh);
        right.instance = VelmoraTest::InstanceOf(mesh);
        left.instance.transform = Placed(-2, 0, -10);
        right.instance.transform = Placed(2, 0, -10);
        right.instance.instanceCustomIndex = 1;
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            RenderingElement3D::BuildTLAS(cmd, slot);
        }
    });
    VelmoraTest::OffscreenTarget target(VK_FORMAT_R8G8B8A8_UNORM, width, height);
    VelmoraTest::WriteSceneDescriptors(target.View());

    FrameDataVulkan frameData;
    frameData.Create(2);
    const auto trace = [&](const Camera& view) {
        frameData.Write(0, view, {width, height}, {frameData.created, {}});
        frameData.WriteShading(0, 0,
                               {{1, 0, 0, 1}, mesh.normalBuffer.address, mesh.indexBuffer.address});
        frameData.WriteShading(0, 1, {{0, 1, 0, 1}, 0, 0});
        frameData.WriteDescriptor(0, 1);
        VelmoraTest::SubmitAndWait(
            [&](VkCommandBuffer cmd) { VelmoraTest::TraceFrame(cmd, camera.pipeline, target, 0); });
        target.pixels.FlushHost();
    };
    // Where a world point appears for a camera at `eye` looking along -z (the identity) with a
    // 60 degree field of view.
    const auto pixel = [&](float x, float y, float z, float eyeX) {
        const float h = std::tan(3.14159265f / 6);
        const float aspect = static_cast<float>(width) / height;
        const float depth = -z;
        const float ndcX = (x - eyeX) / depth / (h * aspect), ndcY = -y / depth / h;
        return std::array<std::uint32_t, 2>{static_cast<std::uint32_t>((ndcX + 1) / 2 * width),
                                            static_cast<std::uint32_t>((ndcY + 1) / 2 * height)};
    };
    Camera view;
    view.verticalFieldOfView = 3.14159265f / 3;
    trace(view);
    const auto [lx, ly] = pixel(-2, 0, -10, 0);
    const auto [rx, ry] = pixel(2, 0, -10, 0);
    // Lit by the cosine between its normal and the ray: 0.2 + 0.8 * 10 / sqrt(104) of red.
    const int facing = static_cast<int>(255 * (0.2 + 0.8 * 10 / std::sqrt(104.0)));
    EXPECT_TRUE(VelmoraTest::Near(target.Rgba(lx, ly), {facing, 0, 0, 255}, 3));
    EXPECT_TRUE(VelmoraTest::Near(target.Rgba(rx, ry), {0, 255, 0, 255}, 1));
    for (auto [x, y] :
         {std::array<std::uint32_t, 2>{0, 0}, {width - 1, height - 1}, {width / 2, height / 2}}) {
        EXPECT_TRUE(VelmoraTest::Near(target.Rgba(x, y), VelmoraTest::missRgba, 2))
            << x << ", " << y;
    }

    // The camera moves left by 2: the red square is in the middle now, the pipeline unchanged.
    view.position = {-2.0f, 0.0f, 0.0f};
    trace(view);
    EXPECT_TRUE(VelmoraTest::Near(target.Rgba(width / 2, height / 2), {255, 0, 0, 255}, 3));
    const auto [rx2, ry2] = pixel(2, 0, -10, -2);
    EXPECT_TRUE(VelmoraTest::Near(target.Rgba(rx2, ry2), {0, 255, 0, 255}, 1));

    // Turned by 60 degrees, the red square gets half the light: 0.2 + 0.8 * 0.5 of its colour.
    left.instance.transform = Placed(-2, 0, -10, 3.14159265f / 3);
    VelmoraTest::SubmitAndWait([](VkCommandBuffer cmd) { RenderingElement3D::BuildTLAS(cmd, 0); });
    RenderingElement3D::WriteStructureDescriptor(0);
    trace(view);
    EXPECT_TRUE(VelmoraTest::Near(target.Rgba(width / 2, height / 2), {153, 0, 0, 255}, 3));
}

// The handedness seen in a traced image: for a camera at +z looking at the origin with +y up,
// a square at world +x lies on the right half of the image and one at +y on the upper half.
TEST_F(FrameDataOnDevice, WorldPlusXIsOnTheRightForACameraAtPlusZ) {
    constexpr std::uint32_t width = 160, height = 120;
    VelmoraTest::ScenePipeline pipeline("camera.spv", "background.spv", "shaded.spv");
    const std::vector<float> square = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const std::vector<std::uint32_t> indices = {0, 1, 2, 0, 2, 3};
    Mesh mesh;
    Mesh* const meshes[] = {&mesh};
    const MeshGeometry geometry{square, indices};
    RenderingElement3D atX, atY;
    VelmoraTest::Registered registered({&atX, &atY});
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        pipeline.Init(cmd);
        Mesh::BuildTogether(meshes, {&geometry, 1}, cmd);
        atX.instance = VelmoraTest::InstanceOf(mesh);
        atY.instance = VelmoraTest::InstanceOf(mesh);
        atX.instance.transform = Placed(4, 0, 0);
        atY.instance.transform = Placed(0, 4, 0);
        atY.instance.instanceCustomIndex = 1;
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            RenderingElement3D::BuildTLAS(cmd, slot);
        }
    });
    VelmoraTest::OffscreenTarget target(VK_FORMAT_R8G8B8A8_UNORM, width, height);
    VelmoraTest::WriteSceneDescriptors(target.View());

    FrameDataVulkan frameData;
    frameData.Create(2);
    const Camera camera = Camera::LookingAt({0, 0, 20}, {0, 0, 0}, {0, 1, 0}, 3.14159265f / 3);
    frameData.Write(0, camera, {width, height}, {frameData.created, {}});
    // Flat colours (no normals): red at +x, blue at +y.
    frameData.WriteShading(0, 0, {{1, 0, 0, 1}, 0, 0});
    frameData.WriteShading(0, 1, {{0, 0, 1, 1}, 0, 0});
    frameData.WriteDescriptor(0, 1);
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { VelmoraTest::TraceFrame(cmd, pipeline.pipeline, target, 0); });
    target.pixels.FlushHost();

    std::uint64_t redCount = 0, redX = 0, redY = 0, blueCount = 0, blueX = 0, blueY = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::array<int, 4> rgba = target.Rgba(x, y);
            if (VelmoraTest::Near(rgba, {255, 0, 0, 255}, 1)) {
                ++redCount, redX += x, redY += y;
            } else if (VelmoraTest::Near(rgba, {0, 0, 255, 255}, 1)) {
                ++blueCount, blueX += x, blueY += y;
            }
        }
    }
    ASSERT_GT(redCount, 0u);
    ASSERT_GT(blueCount, 0u);
    // Centres: the red square right of the middle on the horizon, the blue one above it.
    EXPECT_GT(redX / redCount, width / 2 + 10);
    EXPECT_NEAR(static_cast<double>(redY) / redCount, height / 2.0, 2.0);
    EXPECT_LT(blueY / blueCount, height / 2 - 10);
    EXPECT_NEAR(static_cast<double>(blueX) / blueCount, width / 2.0, 2.0);
}

// A real model file, loaded and built as a program would build it: one bottom-level structure
// per mesh, all built together, one instance per mesh where the file's node tree puts it, and
// a camera placed in front of the model's bounding box far enough back that the whole box lies
// inside the narrower (vertical) field of view.
TEST_F(FrameDataOnDevice, LoadedModelIsSeenWhereItsBoundingBoxIs) {
    constexpr std::uint32_t width = 160, height = 120;
    const ModelData model = LoadModel(std::filesystem::path(VELMORA_ASSIMP_MODELS) /
                                      "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    ASSERT_FALSE(model.meshes.empty());
    VelmoraTest::ScenePipeline camera("camera.spv", "background.spv", "shaded.spv");

    std::vector<Mesh> meshes(model.meshes.size());
    std::vector<Mesh*> built;
    std::vector<MeshGeometry> geometries;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const MeshData& data = model.meshes[i];
        built.push_back(&meshes[i]);
        geometries.push_back({data.positions, data.indices, data.normals});
    }
    std::vector<RenderingElement3D> elements(meshes.size());
    std::vector<RenderingElement3D*> registry;
    for (RenderingElement3D& element : elements) {
        registry.push_back(&element);
    }
    VelmoraTest::Registered registered(registry);
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        camera.Init(cmd);
        Mesh::BuildTogether(built, geometries, cmd);
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            elements[i].instance = VelmoraTest::InstanceOf(meshes[i]);
            std::memcpy(elements[i].instance.transform.matrix, model.meshes[i].transform.data(),
                        sizeof(VkTransformMatrixKHR));
            elements[i].instance.instanceCustomIndex = static_cast<std::uint32_t>(i);
        }
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            RenderingElement3D::BuildTLAS(cmd, slot);
        }
    });
    VelmoraTest::OffscreenTarget target(VK_FORMAT_R8G8B8A8_UNORM, width, height);
    VelmoraTest::WriteSceneDescriptors(target.View());

    FrameDataVulkan frameData;
    frameData.Create(static_cast<std::uint32_t>(meshes.size()));
    for (std::uint32_t i = 0; i < meshes.size(); ++i) {
        const VkDeviceAddress normals =
            model.meshes[i].normals.empty() ? 0 : meshes[i].normalBuffer.address;
        frameData.WriteShading(0, i, {{1, 0, 0, 1}, normals, meshes[i].indexBuffer.address});
    }
    const BoundingBox box = Bounds(model);
    float centre[3], radius = 0;
    for (int c = 0; c < 3; ++c) {
        centre[c] = (box.min[c] + box.max[c]) / 2;
        radius += (box.max[c] - centre[c]) * (box.max[c] - centre[c]);
    }
    radius = std::sqrt(radius);
    ASSERT_GT(radius, 0.0f);
    // Looking along -z from in front of the box: its bounding sphere then covers at most
    // 0.8 of the vertical half-angle, and every corner of the image lies beyond that.
    Camera view;
    view.verticalFieldOfView = 3.14159265f / 3;
    const float distance = radius / std::sin(view.verticalFieldOfView / 2) / 0.8f;
    view.position = {centre[0], centre[1], centre[2] + distance};
    frameData.Write(0, view, {width, height}, {frameData.created, {}});
    frameData.WriteDescriptor(0, 1);
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { VelmoraTest::TraceFrame(cmd, camera.pipeline, target, 0); });
    target.pixels.FlushHost();

    // The centre shows the model in its record's red, lit by at least the ambient share.
    const std::array<int, 4> middle = target.Rgba(width / 2, height / 2);
    EXPECT_GE(middle[0], static_cast<int>(255 * 0.2)) << "the centre ray missed the model";
    EXPECT_EQ(middle[1], 0);
    EXPECT_EQ(middle[2], 0);
    for (auto [x, y] : {std::array<std::uint32_t, 2>{0, 0},
                        {width - 1, 0},
                        {0, height - 1},
                        {width - 1, height - 1}}) {
        EXPECT_TRUE(VelmoraTest::Near(target.Rgba(x, y), VelmoraTest::missRgba, 2))
            << "corner " << x << ", " << y;
    }
}
