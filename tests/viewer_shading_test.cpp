// SceneViewer's shading traced on the device (lavapipe, validation on): textures where their
// texels are, the material factor, vertex colours and emission, alpha-mask cut-outs for
// primary and shadow rays, and the objects of a textured scene released with it.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/vulkan_objects.h"
#include "ViewerGeometry.h"
#include "BuiltInScene.h"
#include "ViewerScene.h"
// Last: they import the module, and headers must come before imports.
#include "support/OffscreenScene.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using namespace SceneViewer;

namespace {
    using Rgb = std::array<int, 3>;
    constexpr std::uint32_t smallImage = 64;

    Velmora::ImageData Image(std::uint32_t width, std::uint32_t height,
                             const std::vector<std::array<int, 4>>& texels) {
        Velmora::ImageData image;
        image.name = "test texture";
        image.width = width;
        image.height = height;
        for (const auto& texel : texels) {
            for (int c : texel) {
                image.pixels.push_back(static_cast<std::byte>(c));
            }
        }
        return image;
    }

    // A quad of x, z in [-1, 1] at height y facing up, or of x, y in [-1, 1] at z = 0 facing
    // the viewer on +z; u runs along x, v down the picture.
    Velmora::MeshData Quad(bool facingUp, float height = 0.0f) {
        Velmora::MeshData mesh;
        mesh.name = "quad";
        mesh.transform = identityTransform;
        const std::array<std::array<float, 2>, 4> corners{{{-1, 1}, {-1, -1}, {1, -1}, {1, 1}}};
        for (const auto& [a, b] : corners) {
            if (facingUp) {
                mesh.positions.insert(mesh.positions.end(), {a, height, -b});
                mesh.normals.insert(mesh.normals.end(), {0, 1, 0});
            } else {
                mesh.positions.insert(mesh.positions.end(), {a, b, 0});
                mesh.normals.insert(mesh.normals.end(), {0, 0, 1});
            }
            mesh.texCoords[0].insert(mesh.texCoords[0].end(), {(a + 1) / 2, (1 - b) / 2});
        }
        mesh.indices = {0, 1, 2, 0, 2, 3};
        return mesh;
    }

    Velmora::TextureRef NearestTexture(std::uint32_t image) {
        Velmora::TextureRef texture;
        texture.image = image;
        texture.wrapU = texture.wrapV = Velmora::TextureWrap::ClampToEdge;
        texture.magFilter = texture.minFilter = Velmora::TextureFilter::Nearest;
        return texture;
    }

    void AddInstance(SceneDescription& scene, Velmora::MeshData mesh, std::uint32_t material) {
        mesh.material = material;
        SceneInstance instance;
        instance.mesh = static_cast<std::uint32_t>(scene.meshes.size());
        scene.meshes.push_back(std::move(mesh));
        scene.instances.push_back(instance);
    }

    // Red, green, blue and white texels, top left to bottom right.
    Velmora::ImageData Quadrants() {
        return Image(2, 2,
                     {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}});
    }

    // The scene traced once into a square image, with its pixels.
    struct Traced {
        std::uint32_t side;
        VelmoraTest::OffscreenTarget target{VK_FORMAT_R8G8B8A8_UNORM, side, side};
        std::unique_ptr<ViewerScene> scene;
        Camera camera;

        Traced(const SceneDescription& description, const Camera& camera, const Lighting& lighting,
               std::uint32_t size = smallImage)
            : side(size), camera(camera) {
            VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
                scene = std::make_unique<ViewerScene>(cmd, description, VELMORA_SHADER_DIR);
            });
            scene->WriteSceneDescriptors();
            DescriptorWrites writes;
            for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
                writes.StorageImage(slot, 0, target.View());
            }
            writes.Write();
            scene->frameData.lighting = lighting;
            scene->frameData.Write(0, camera, {side, side}, {std::chrono::steady_clock::now(), {}});
            VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
                VelmoraTest::TraceFrame(cmd, scene->pipeline, target, 0);
            });
            target.pixels.FlushHost();
        }

        // The colour of the pixel that shows the scene point p.
        Rgb At(std::array<float, 3> p) const {
            const CameraAxes axes = AxesOf(camera.orientation);
            const float d[3] = {p[0] - camera.position.x, p[1] - camera.position.y,
                                p[2] - camera.position.z};
            const auto dot = [&](const Vector<float, 3, 3>& v) {
                return d[0] * v.x + d[1] * v.y + d[2] * v.z;
            };
            const float depth = dot(axes.forward);
            const float tanHalf = std::tan(camera.verticalFieldOfView / 2);
            const float x = dot(axes.right) / (depth * tanHalf);
            const float y = dot(axes.up) / (depth * tanHalf);
            const auto px = static_cast<std::uint32_t>((x + 1) / 2 * side);
            const auto py = static_cast<std::uint32_t>((1 - y) / 2 * side);
            const auto rgba = target.Rgba(px, py);
            return {rgba[0], rgba[1], rgba[2]};
        }
    };

    void ExpectColour(const Rgb& seen, const Rgb& expected, const std::string& where) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(seen[c], expected[c], 3)
                << where << ": (" << seen[0] << ", " << seen[1] << ", " << seen[2]
                << ") instead of (" << expected[0] << ", " << expected[1] << ", " << expected[2]
                << ")";
        }
    }

    // Straight on and lit from the camera: ambient plus light add up to 1, so a pixel is its
    // surface's colour.
    const Camera facing = Camera::LookingAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0}, 0.8f);
    const Lighting fromTheCamera{{0, 0, 1}, {0.8f, 0.8f, 0.8f}, {0.2f, 0.2f, 0.2f}};

    class ViewerShading : public VelmoraTest::VulkanTest {
    protected:
        void EnsureDevice() override {
            Device::nonUniformSampledImages = true;
            VelmoraTest::EnsureVulkanDevice();
        }
    };

    struct QuadCase {
        const char* name;
        bool textured;
        std::array<float, 4> factor;
        std::vector<float> vertexColour; // rgba for every corner, or empty
        std::array<float, 3> emissive;
        // Expected at the centres of the top-left, top-right, bottom-left, bottom-right
        // quarters.
        std::array<Rgb, 4> expected;
    };

    TEST_F(ViewerShading, BaseColourIsFactorTimesTextureTimesVertexColourWithEmissionAdded) {
        const QuadCase cases[] = {
            {"texture alone",
             true,
             {1, 1, 1, 1},
             {},
             {0, 0, 0},
             {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{255, 255, 255}}},
            {"factor, texture and vertex colour",
             true,
             {1, 0.5f, 1, 1},
             {0.5f, 1, 1, 1},
             {0, 0, 0},
             {Rgb{128, 0, 0}, Rgb{0, 128, 0}, Rgb{0, 0, 255}, Rgb{128, 128, 255}}},
            {"factor only",
             false,
             {0.2f, 0.4f, 0.6f, 1},
             {},
             {0, 0, 0},
             {Rgb{51, 102, 153}, Rgb{51, 102, 153}, Rgb{51, 102, 153}, Rgb{51, 102, 153}}},
            {"factor with emission",
             false,
             {0.2f, 0.4f, 0.6f, 1},
             {},
             {0.5f, 0, 0},
             {Rgb{178, 102, 153}, Rgb{178, 102, 153}, Rgb{178, 102, 153}, Rgb{178, 102, 153}}},
        };
        // One scene holds a quad of every case, side by side in the plane z = 0, each with a
        // material of its own: one scene is built and traced (its pipeline is what costs) and
        // every quad is read from the one picture. The light comes from the camera, so a quad's
        // colour does not depend on where it lies.
        SceneDescription scene;
        scene.images.push_back(Quadrants());
        std::vector<std::array<float, 3>> positions;
        for (const QuadCase& c : cases) {
            Velmora::MaterialData material;
            material.baseColorFactor = c.factor;
            material.emissiveFactor = c.emissive;
            if (c.textured) {
                material.baseColorTexture = NearestTexture(0);
            }
            scene.materials.push_back(material);
            Velmora::MeshData quad = Quad(false);
            for (int corner = 0; corner < 4 && !c.vertexColour.empty(); ++corner) {
                quad.colors.insert(quad.colors.end(), c.vertexColour.begin(), c.vertexColour.end());
            }
            const std::size_t k = positions.size();
            positions.push_back({k % 2 == 0 ? -1.25f : 1.25f, k < 2 ? 1.25f : -1.25f, 0});
            AddInstance(scene, quad, static_cast<std::uint32_t>(k));
            scene.instances.back().position = positions.back();
        }
        // Far enough back to see all four quads.
        const Camera back = Camera::LookingAt({0, 0, 7}, {0, 0, 0}, {0, 1, 0}, 0.8f);
        const Traced traced(scene, back, fromTheCamera, 2 * smallImage);
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const QuadCase& c = cases[k];
            SCOPED_TRACE(c.name);
            const auto& [x, y, z] = positions[k];
            const std::array<std::array<float, 3>, 4> centres{{{x - 0.5f, y + 0.5f, z},
                                                               {x + 0.5f, y + 0.5f, z},
                                                               {x - 0.5f, y - 0.5f, z},
                                                               {x + 0.5f, y - 0.5f, z}}};
            for (std::size_t q = 0; q < 4; ++q) {
                ExpectColour(traced.At(centres[q]), c.expected[q], "quarter " + std::to_string(q));
            }
        }
    }

    TEST_F(ViewerShading, DistantTexelsAreReadFromTheDeviceMadeMipChain) {
        // A checkerboard of single red and green texels, two texels to a pixel: level 0 would
        // show one of the two at each pixel, the mip chain their average.
        std::vector<std::array<int, 4>> texels;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                texels.push_back((x + y) % 2 == 0 ? std::array{255, 0, 0, 255}
                                                  : std::array{0, 255, 0, 255});
            }
        }
        SceneDescription scene;
        scene.images.push_back(Image(64, 64, texels));
        Velmora::MaterialData material;
        material.baseColorTexture.image = 0;
        scene.materials.push_back(material);
        AddInstance(scene, Quad(false), 0);
        const Traced traced(scene, facing, fromTheCamera);
        EXPECT_EQ(traced.scene->images[0]->levels, 7u);
        for (const auto& point : {std::array{-0.5f, 0.5f, 0.0f}, std::array{0.3f, -0.2f, 0.0f},
                                  std::array{0.0f, 0.0f, 0.0f}}) {
            ExpectColour(traced.At(point), {128, 128, 0}, "the checkerboard");
        }
    }

    float Linear(std::byte encoded) {
        const float c = static_cast<float>(encoded) / 255.0f;
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }

    // A texture coordinate brought into [0, 1] as the sampler's wrap mode does it.
    float Wrapped(float coordinate, Velmora::TextureWrap wrap) {
        switch (wrap) {
        case Velmora::TextureWrap::ClampToEdge:
            return std::clamp(coordinate, 0.0f, 1.0f);
        case Velmora::TextureWrap::MirroredRepeat: {
            const float period = coordinate - 2.0f * std::floor(coordinate / 2.0f);
            return period > 1.0f ? 2.0f - period : period;
        }
        case Velmora::TextureWrap::Repeat:
            break;
        }
        return coordinate - std::floor(coordinate);
    }

    // The range of each linear channel (0..255) over the texels within `reach` of (u, v),
    // the texture repeated.
    std::array<Rgb, 2> TexelRange(const Velmora::ImageData& image, float u, float v, int reach) {
        std::array<Rgb, 2> range{Rgb{255, 255, 255}, Rgb{0, 0, 0}};
        u -= std::floor(u);
        v -= std::floor(v);
        const int cx = static_cast<int>(u * static_cast<float>(image.width));
        const int cy = static_cast<int>(v * static_cast<float>(image.height));
        for (int y = cy - reach; y <= cy + reach; ++y) {
            for (int x = cx - reach; x <= cx + reach; ++x) {
                const int tx = std::clamp(x, 0, static_cast<int>(image.width) - 1);
                const int ty = std::clamp(y, 0, static_cast<int>(image.height) - 1);
                const std::size_t at = (std::size_t(ty) * image.width + std::size_t(tx)) * 4;
                for (int c = 0; c < 3; ++c) {
                    const int value =
                        static_cast<int>(std::lround(Linear(image.pixels[at + c]) * 255.0f));
                    range[0][c] = std::min(range[0][c], value);
                    range[1][c] = std::max(range[1][c], value);
                }
            }
        }
        return range;
    }

    // BoxTextured as glTF binary (embedded image, repeated) and as glTF text (an image file
    // beside it, mirrored across u and clamped in v, as Assimp's copy of the file has it).
    class RealTexturedModel : public ViewerShading,
                              public testing::WithParamInterface<const char*> {};

    TEST_P(RealTexturedModel, ShowsItsTexelsWhereItsCoordinatesPutThem) {
        const std::filesystem::path file =
            std::filesystem::path(VELMORA_ASSIMP_MODELS) / GetParam();
        const SceneDescription scene = ModelScene(Velmora::LoadModel(file));
        ASSERT_EQ(scene.images.size(), 1u);
        const Velmora::MeshData& mesh = scene.meshes.at(0);
        ASSERT_EQ(mesh.texCoords[0].size(), mesh.positions.size() / 3 * 2);
        ASSERT_EQ(mesh.normals.size(), mesh.positions.size());
        // The corners of the face towards +z, where the file's transform puts them.
        std::vector<std::array<float, 4>> face; // x, y, u, v
        for (std::size_t k = 0; k < mesh.positions.size() / 3; ++k) {
            const auto p = Velmora::TransformPoint(
                mesh.transform,
                {mesh.positions[3 * k], mesh.positions[3 * k + 1], mesh.positions[3 * k + 2]});
            const auto n = Velmora::TransformPoint(
                mesh.transform,
                {mesh.normals[3 * k], mesh.normals[3 * k + 1], mesh.normals[3 * k + 2]});
            const auto o = Velmora::TransformPoint(mesh.transform, {0, 0, 0});
            if (p[2] > 0.49f && n[2] - o[2] > 0.9f) {
                face.push_back(
                    {p[0], p[1], mesh.texCoords[0][2 * k], mesh.texCoords[0][2 * k + 1]});
            }
        }
        ASSERT_EQ(face.size(), 4u);
        const Traced traced(scene, Camera::LookingAt({0, 0, 2}, {0, 0, 0}, {0, 1, 0}, 0.8f),
                            fromTheCamera, 256);
        const Velmora::MaterialData& material = scene.materials.at(mesh.material);
        // The face's uv is affine in x and y: u, v = corner 0 + its edges to corners 1 and 2.
        const auto& a = face[0];
        const auto& b = face[1];
        const auto& c = face[2];
        const float det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
        ASSERT_NE(det, 0.0f);
        int checked = 0;
        for (float x = -0.35f; x <= 0.36f; x += 0.1f) {
            for (float y = -0.35f; y <= 0.36f; y += 0.1f) {
                const float s = ((x - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (y - a[1])) / det;
                const float t = ((b[0] - a[0]) * (y - a[1]) - (x - a[0]) * (b[1] - a[1])) / det;
                const float u = a[2] + s * (b[2] - a[2]) + t * (c[2] - a[2]);
                const float v = a[3] + s * (b[3] - a[3]) + t * (c[3] - a[3]);
                const Velmora::TextureRef& texture = material.baseColorTexture;
                const auto range = TexelRange(scene.images[0], Wrapped(u, texture.wrapU),
                                              Wrapped(v, texture.wrapV), 3);
                const Rgb seen = traced.At({x, y, 0.5f});
                for (int k = 0; k < 3; ++k) {
                    const float f = material.baseColorFactor[static_cast<std::size_t>(k)];
                    EXPECT_GE(seen[k], range[0][k] * f - 3) << "at " << x << ", " << y;
                    EXPECT_LE(seen[k], range[1][k] * f + 3) << "at " << x << ", " << y;
                }
                checked++;
            }
        }
        EXPECT_EQ(checked, 64);
    }

    INSTANTIATE_TEST_SUITE_P(BoxTextured, RealTexturedModel,
                             testing::Values("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
                                             "glTF2/BoxTextured-glTF/BoxTextured.gltf"),
                             [](const testing::TestParamInfo<const char*>& info) {
                                 return std::string(info.index == 0 ? "Binary" : "Text");
                             });

    // Seen from above, lit from the upper right: a white ground and, half a unit above it, a
    // quad whose left half is opaque red and whose right half is cut out.
    SceneDescription CutOutOverGround() {
        SceneDescription scene;
        scene.images.push_back(Image(2, 1, {{255, 0, 0, 255}, {0, 255, 0, 0}}));
        Velmora::MaterialData mask;
        mask.baseColorTexture = NearestTexture(0);
        mask.alphaMode = Velmora::AlphaMode::Mask;
        mask.alphaCutoff = 0.5f;
        scene.materials = {Velmora::MaterialData{}, mask};
        AddInstance(scene, GroundPlane(8.0f), 0);
        AddInstance(scene, Quad(true, 0.5f), 1);
        return scene;
    }

    TEST_F(ViewerShading, AlphaMaskCutOutsLetPrimaryAndShadowRaysThrough) {
        const SceneDescription scene = CutOutOverGround();
        const Lighting fromTheRight{
            {0.70710678f, 0.70710678f, 0}, {0.75f, 0.75f, 0.75f}, {0.25f, 0.25f, 0.25f}};
        const Traced traced(scene, Camera::LookingAt({0, 10, 0}, {0, 0, 0}, {0, 0, -1}, 0.8f),
                            fromTheRight);
        // Only the cut-out geometry runs the any-hit shader.
        EXPECT_TRUE(traced.scene->meshes[0]->opaque);
        EXPECT_FALSE(traced.scene->meshes[1]->opaque);

        const Rgb lit{199, 199, 199}, shadowed{64, 64, 64};
        // The opaque half, lit.
        ExpectColour(traced.At({-0.5f, 0.5f, 0}), {199, 0, 0}, "the opaque half");
        // Through the cut-out the ground is seen, and its light comes through the cut-out too.
        ExpectColour(traced.At({0.3f, 0, 0}), lit, "the ground through the cut-out");
        // Beside the quad, the ground whose light the opaque half blocks is in its shadow...
        ExpectColour(traced.At({-1.3f, 0, 0}), shadowed, "the ground in the opaque half's shadow");
        // ...and ground whose light passes beside the quad is lit.
        ExpectColour(traced.At({1.5f, 0, 0}), lit, "the ground beside the quad");
    }

    TEST_F(ViewerShading, ATexturedSceneLeavesNoObjectBehindOverRebuilds) {
        VelmoraTest::VulkanObjects::Watch();
        SceneDescription scene = CutOutOverGround();
        // A mip chain of four levels, and a second sampling state beside the first.
        scene.images.push_back(Image(8, 3, std::vector<std::array<int, 4>>(24, {10, 20, 30, 255})));
        Velmora::TextureRef repeat;
        repeat.image = 1;
        scene.materials[0].baseColorTexture = repeat;
        scene.materials[0].emissiveTexture = NearestTexture(0);
        std::vector<VelmoraTest::LiveCounts> rounds;
        for (int round = 0; round < 3; ++round) {
            {
                const Traced traced(scene, facing, fromTheCamera);
                ASSERT_EQ(traced.scene->images.size(), 2u);
                EXPECT_EQ(traced.scene->images[1]->levels, 4u);
                EXPECT_EQ(traced.scene->materials.samplers.states.size(), 2u);
                for (const auto& image : traced.scene->images) {
                    EXPECT_EQ(image->staging.buffer, VK_NULL_HANDLE) << "staging kept";
                }
            }
            rounds.push_back(VelmoraTest::VulkanObjects::LiveAll());
        }
        EXPECT_EQ(rounds[1], rounds[0]) << VelmoraTest::VulkanObjects::Summary();
        EXPECT_EQ(rounds[2], rounds[0]) << VelmoraTest::VulkanObjects::Summary();
        EXPECT_EQ(rounds[2][static_cast<std::size_t>(VelmoraTest::VulkanObject::Image)], 0);
    }
} // namespace
