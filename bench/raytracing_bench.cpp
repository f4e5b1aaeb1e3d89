// How ray-tracing work grows with the scene, on lavapipe, without the validation layer:
//   - bottom-level build of a generated mesh of 1, 10^3, 10^5 and 10^6 triangles (upload,
//     structure creation, build; submitted and waited for), and one 1280 x 720 trace over it;
//   - the per-frame top-level structure of 1 to 10,000 moving instances, rebuilt (BuildTLAS)
//     or updated (UpdateTLAS), with the CPU cost of gathering the instances per instance;
//   - SceneViewer's shading of one 1280 x 720 frame over the same generated ground of 2 x 128^2
//     triangles seen at a slant: a factor-only material, a 1024^2 texture (mip chain, linear)
//     and the same texture as an alpha-mask cut-out (any-hit shader on every candidate hit).
//   - a texture of 256^2, 1024^2 and 4096^2 pixels made on the device: staging buffer, copy
//     into level 0 and mip chain by blits (host and device time apart).
// Builds and traces run with each build preference the framework can be given (none, fast
// trace, fast build) and, for bottom-level structures, fast trace with compaction (Compact
// timed with the build); "bytes" is the bottom-level structure's storage.
//
//   RaytracingBench [Google Benchmark options] [--validation]
#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
// Last: they import the modules, and headers must come before imports.
#include "ViewerScene.h"
#include "support/OffscreenScene.h"
import Velmora.Asset;

using namespace Velmora;
using namespace VelmoraTest;

namespace {
    using Clock = std::chrono::steady_clock;

    double Seconds(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    }

    // One primary command buffer recorded, submitted and waited for again and again.
    class Submission {
    public:
        Submission() {
            VkCommandBufferAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            info.commandPool = Device::commandPool;
            info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            info.commandBufferCount = 1;
            Device::CheckVkResult(vkAllocateCommandBuffers(Device::device, &info, &cmd));
        }
        ~Submission() { vkFreeCommandBuffers(Device::device, Device::commandPool, 1, &cmd); }
        Submission(const Submission&) = delete;
        Submission& operator=(const Submission&) = delete;

        VkCommandBuffer Begin() {
            VkCommandBufferBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            Device::CheckVkResult(vkBeginCommandBuffer(cmd, &begin));
            return cmd;
        }
        void SubmitAndWait() {
            Device::CheckVkResult(vkEndCommandBuffer(cmd));
            VkSubmitInfo submit{};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submit, VK_NULL_HANDLE));
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
        }

    private:
        VkCommandBuffer cmd = VK_NULL_HANDLE;
    };

    // `count` triangles facing the camera, one per cell of a square grid over +-150 units at
    // z = 100, each with vertices of its own.
    struct GeneratedMesh {
        std::vector<float> positions;
        std::vector<std::uint32_t> indices;

        explicit GeneratedMesh(std::uint32_t count) {
            const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(double(count))));
            const float cell = 300.0f / static_cast<float>(side);
            positions.reserve(std::size_t{count} * 9);
            indices.reserve(std::size_t{count} * 3);
            for (std::uint32_t t = 0; t < count; ++t) {
                const float x = -150.0f + cell * static_cast<float>(t % side);
                const float y = -150.0f + cell * static_cast<float>(t / side);
                const float corners[] = {x, y, 100, x + cell / 2, y + cell, 100, x + cell, y, 100};
                positions.insert(positions.end(), std::begin(corners), std::end(corners));
                indices.insert(indices.end(), {3 * t + 2, 3 * t + 1, 3 * t});
            }
        }
    };

    // The build choices compared: the second argument of each benchmark.
    enum Variant : std::int64_t { NoPreference, FastTrace, FastBuild, FastTraceCompacted };

    VkBuildAccelerationStructureFlagsKHR FlagsOf(std::int64_t variant) {
        switch (variant) {
        case FastTrace:
            return VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
        case FastBuild:
            return VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
        case FastTraceCompacted:
            return VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR |
                   VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR;
        default:
            return 0;
        }
    }

    // Builds the one mesh as `variant` says, compacted where it says so, and waits for it.
    void BuildMesh(Mesh& mesh, const MeshGeometry& geometry, std::int64_t variant,
                   Submission& submission) {
        Mesh* const meshes[] = {&mesh};
        Mesh::BuildTogether(meshes, {&geometry, 1}, submission.Begin(), FlagsOf(variant));
        submission.SubmitAndWait();
        if (variant == FastTraceCompacted) {
            Mesh::Compact(meshes);
        }
    }

    // The pipeline and the heaps of the sample, made once.
    struct Scene {
        Scene() {
            EnsureHeaps();
            Submission submission;
            pipeline.Init(submission.Begin());
            submission.SubmitAndWait();
            WriteSceneDescriptors(target.View());
        }
        ScenePipeline pipeline;
        OffscreenTarget target{VK_FORMAT_R8G8B8A8_UNORM, 1280, 720};
    };

    Scene& TheScene() {
        static Scene scene;
        return scene;
    }

    void BottomLevelBuild(benchmark::State& state) {
        const GeneratedMesh generated(static_cast<std::uint32_t>(state.range(0)));
        const MeshGeometry geometry{generated.positions, generated.indices};
        Submission submission;
        double bytes = 0;
        for (auto _ : state) {
            auto mesh = std::make_unique<Mesh>();
            const Clock::time_point start = Clock::now();
            BuildMesh(*mesh, geometry, state.range(1), submission);
            state.SetIterationTime(Seconds(start, Clock::now()));
            bytes = static_cast<double>(mesh->blasBuffer.descriptor.range);
        }
        state.counters["triangles"] = static_cast<double>(state.range(0));
        state.counters["bytes"] = bytes;
    }

    // One 1280 x 720 frame over a single instance of the generated mesh.
    void TraceOverMesh(benchmark::State& state) {
        Scene& scene = TheScene();
        const GeneratedMesh generated(static_cast<std::uint32_t>(state.range(0)));
        const MeshGeometry geometry{generated.positions, generated.indices};
        Mesh mesh;
        RenderingElement3D element;
        element.instance = InstanceOf(mesh);
        Registered registered({&element});
        Submission submission;
        BuildMesh(mesh, geometry, state.range(1), submission);
        element.instance.accelerationStructureReference = mesh.blasAddr;
        VkCommandBuffer cmd = submission.Begin();
        RenderingElement3D::BuildTLAS(
            cmd, 0,
            FlagsOf(state.range(1)) & ~VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR);
        submission.SubmitAndWait();
        RenderingElement3D::WriteStructureDescriptor(0);
        for (auto _ : state) {
            cmd = submission.Begin();
            const Clock::time_point start = Clock::now();
            TraceFrame(cmd, scene.pipeline.pipeline, scene.target, 0);
            submission.SubmitAndWait();
            state.SetIterationTime(Seconds(start, Clock::now()));
        }
        state.counters["triangles"] = static_cast<double>(state.range(0));
        state.counters["bytes"] = static_cast<double>(mesh.blasBuffer.descriptor.range);
    }

#ifdef VELMORA_BENCH_MODEL
    // One 1280 x 720 frame over a real model (a mesh instance per structure), its bounding
    // box scaled to 200 units and centred 150 units in front of the camera.
    void TraceOverModel(benchmark::State& state) {
        Scene& scene = TheScene();
        static const ModelData model = LoadModel(VELMORA_BENCH_MODEL);
        const BoundingBox box = Bounds(model);
        float extent = 0;
        std::array<float, 3> centre{};
        for (int k = 0; k < 3; k++) {
            extent = std::max(extent, box.max[k] - box.min[k]);
            centre[k] = (box.min[k] + box.max[k]) / 2;
        }
        const float scale = extent > 0 ? 200.0f / extent : 1.0f;
        const std::array<float, 3> offset{0, 0, 150};

        std::vector<std::unique_ptr<Mesh>> meshes;
        std::vector<Mesh*> built;
        std::vector<MeshGeometry> geometries;
        std::size_t triangles = 0;
        for (const MeshData& data : model.meshes) {
            built.push_back(meshes.emplace_back(std::make_unique<Mesh>()).get());
            geometries.push_back({data.positions, data.indices, data.normals});
            triangles += data.indices.size() / 3;
        }
        Submission submission;
        Mesh::BuildTogether(built, geometries, submission.Begin(), FlagsOf(state.range(0)));
        submission.SubmitAndWait();
        if (state.range(0) == FastTraceCompacted) {
            Mesh::Compact(built);
        }
        double bytes = 0;
        std::vector<RenderingElement3D> elements(meshes.size());
        std::vector<RenderingElement3D*> pointers;
        for (std::size_t i = 0; i < meshes.size(); i++) {
            const std::array<float, 12>& m = model.meshes[i].transform;
            elements[i].instance = InstanceOf(*meshes[i]);
            for (int r = 0; r < 3; r++) {
                for (int c = 0; c < 3; c++) {
                    elements[i].instance.transform.matrix[r][c] = scale * m[4 * r + c];
                }
                elements[i].instance.transform.matrix[r][3] =
                    scale * (m[4 * r + 3] - centre[r]) + offset[r];
            }
            pointers.push_back(&elements[i]);
            bytes += static_cast<double>(meshes[i]->blasBuffer.descriptor.range);
        }
        Registered registered(pointers);
        VkCommandBuffer cmd = submission.Begin();
        RenderingElement3D::BuildTLAS(cmd, 0);
        submission.SubmitAndWait();
        RenderingElement3D::WriteStructureDescriptor(0);
        for (auto _ : state) {
            cmd = submission.Begin();
            const Clock::time_point start = Clock::now();
            TraceFrame(cmd, scene.pipeline.pipeline, scene.target, 0);
            submission.SubmitAndWait();
            state.SetIterationTime(Seconds(start, Clock::now()));
        }
        state.counters["triangles"] = static_cast<double>(triangles);
        state.counters["bytes"] = bytes;
    }
#endif

    // Top-level structure of `instances` moving copies of one triangle, per frame.
    void TopLevelPerFrame(benchmark::State& state, bool update) {
        const auto count = static_cast<std::uint32_t>(state.range(0));
        const GeneratedMesh generated(1);
        const MeshGeometry geometry{generated.positions, generated.indices};
        Mesh mesh;
        Mesh* const meshes[] = {&mesh};
        Submission submission;
        Mesh::BuildTogether(meshes, {&geometry, 1}, submission.Begin());
        submission.SubmitAndWait();
        std::vector<RenderingElement3D> elements(count);
        std::vector<RenderingElement3D*> pointers;
        for (RenderingElement3D& element : elements) {
            element.instance = InstanceOf(mesh);
            pointers.push_back(&element);
        }
        Registered registered(pointers);
        const VkBuildAccelerationStructureFlagsKHR flags = FlagsOf(state.range(1));
        const auto record = [update, flags](VkCommandBuffer cmd) {
            update ? RenderingElement3D::UpdateTLAS(cmd, 0)
                   : RenderingElement3D::BuildTLAS(cmd, 0, flags);
        };
        record(submission.Begin()); // the slot's structure, made once
        submission.SubmitAndWait();

        double gatherSeconds = 0;
        std::uint64_t frames = 0;
        for (auto _ : state) {
            // A 100-wide grid of instances 400 units apart (the triangle is 300 wide), all
            // moving a little every frame.
            const float offset = static_cast<float>(frames % 16);
            for (std::uint32_t i = 0; i < count; ++i) {
                elements[i].instance.transform.matrix[0][3] =
                    400.0f * static_cast<float>(i % 100) + offset;
                elements[i].instance.transform.matrix[1][3] = 400.0f * static_cast<float>(i / 100);
            }
            VkCommandBuffer cmd = submission.Begin();
            const Clock::time_point start = Clock::now();
            record(cmd);
            const Clock::time_point recorded = Clock::now();
            submission.SubmitAndWait();
            state.SetIterationTime(Seconds(start, Clock::now()));
            gatherSeconds += Seconds(start, recorded);
            frames++;
        }
        state.counters["instances"] = count;
        state.counters["record_ns_per_instance"] =
            frames ? gatherSeconds * 1e9 / static_cast<double>(frames) / count : 0;
    }

    void TopLevelRebuild(benchmark::State& state) {
        TopLevelPerFrame(state, false);
    }
    void TopLevelUpdate(benchmark::State& state) {
        TopLevelPerFrame(state, true);
    }
} // namespace

namespace {
    enum class Shading : std::int64_t { FactorOnly, Textured, TexturedMask };

    // A 10 x 10 ground of `cells`^2 quads facing up, u and v across it four times.
    Velmora::MeshData Ground(std::uint32_t cells) {
        Velmora::MeshData mesh;
        mesh.name = "ground";
        mesh.transform = Velmora::IdentityTransform;
        for (std::uint32_t z = 0; z <= cells; ++z) {
            for (std::uint32_t x = 0; x <= cells; ++x) {
                const float u = static_cast<float>(x) / static_cast<float>(cells);
                const float v = static_cast<float>(z) / static_cast<float>(cells);
                mesh.positions.insert(mesh.positions.end(), {10 * u - 5, 0, 10 * v - 5});
                mesh.normals.insert(mesh.normals.end(), {0, 1, 0});
                mesh.texCoords[0].insert(mesh.texCoords[0].end(), {4 * u, 4 * v});
            }
        }
        const std::uint32_t row = cells + 1;
        for (std::uint32_t z = 0; z < cells; ++z) {
            for (std::uint32_t x = 0; x < cells; ++x) {
                const std::uint32_t a = z * row + x;
                mesh.indices.insert(mesh.indices.end(),
                                    {a, a + row, a + 1, a + 1, a + row, a + row + 1});
            }
        }
        return mesh;
    }

    // Colourful noise with a transparent stripe in every eighth row of texels.
    Velmora::ImageData NoiseTexture(std::uint32_t size) {
        Velmora::ImageData image;
        image.name = "noise";
        image.width = image.height = size;
        image.pixels.resize(std::size_t{size} * size * 4);
        std::uint32_t state = 12345;
        for (std::size_t texel = 0; texel < std::size_t{size} * size; ++texel) {
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                image.pixels[4 * texel + c] = static_cast<std::byte>(state >> 24);
            }
            image.pixels[4 * texel + 3] = static_cast<std::byte>((texel / size) % 8 == 0 ? 0 : 255);
        }
        return image;
    }

    // One SceneViewer frame over the ground, traced and copied to the host.
    void ViewerShading(benchmark::State& state) {
        const auto shading = static_cast<Shading>(state.range(0));
        SceneViewer::SceneDescription scene;
        scene.meshes.push_back(Ground(128));
        scene.instances.push_back({});
        Velmora::MaterialData material;
        if (shading != Shading::FactorOnly) {
            scene.images.push_back(NoiseTexture(1024));
            material.baseColorTexture.image = 0;
        }
        if (shading == Shading::TexturedMask) {
            material.alphaMode = Velmora::AlphaMode::Mask;
        }
        scene.materials.push_back(material);

        OffscreenTarget target{VK_FORMAT_R8G8B8A8_UNORM, 1280, 720};
        Submission submission;
        SceneViewer::ViewerScene viewer(submission.Begin(), scene, VELMORA_SHADER_DIR);
        submission.SubmitAndWait();
        viewer.WriteSceneDescriptors();
        DescriptorWrites writes;
        writes.StorageImage(0, 0, target.View());
        writes.Write();
        viewer.frameData.Write(0, Camera::LookingAt({0, 2.5f, 6}, {0, 0, 0}), {1280, 720},
                               {Clock::now(), {}});
        // The first trace of a pipeline compiles its shaders on lavapipe: not part of a frame.
        TraceFrame(submission.Begin(), viewer.pipeline, target, 0);
        submission.SubmitAndWait();
        for (auto _ : state) {
            VkCommandBuffer cmd = submission.Begin();
            const Clock::time_point start = Clock::now();
            TraceFrame(cmd, viewer.pipeline, target, 0);
            submission.SubmitAndWait();
            state.SetIterationTime(Seconds(start, Clock::now()));
        }
        state.counters["triangles"] = static_cast<double>(TriangleCount(scene.meshes[0]));
    }

    // One texture of side x side pixels made on the device as SceneViewer makes its textures:
    // image, memory and staging buffer created and the pixels copied into the staging buffer
    // (host), then the copy into level 0, the mip chain blitted level by level and the layout
    // transitions, submitted and waited for (device). The time is the two together; the image's
    // destruction is outside it.
    void TextureUpload(benchmark::State& state) {
        const auto side = static_cast<std::uint32_t>(state.range(0));
        const Velmora::ImageData pixels = NoiseTexture(side);
        Submission submission;
        double hostSeconds = 0;
        double deviceSeconds = 0;
        std::uint32_t levels = 0;
        for (auto _ : state) {
            SampledImage image;
            const Clock::time_point start = Clock::now();
            image.Upload(pixels, submission.Begin());
            const Clock::time_point recorded = Clock::now();
            submission.SubmitAndWait();
            const Clock::time_point done = Clock::now();
            image.ReleaseStaging();
            state.SetIterationTime(Seconds(start, done));
            hostSeconds += Seconds(start, recorded);
            deviceSeconds += Seconds(recorded, done);
            levels = image.levels;
        }
        const auto iterations = static_cast<double>(state.iterations());
        state.SetBytesProcessed(state.iterations() *
                                static_cast<std::int64_t>(pixels.pixels.size()));
        state.counters["levels"] = levels;
        state.counters["pixels_MB"] = static_cast<double>(pixels.pixels.size()) / 1e6;
        state.counters["host_ms"] = hostSeconds * 1e3 / iterations;
        state.counters["device_ms"] = deviceSeconds * 1e3 / iterations;
    }

    void ShadingKinds(benchmark::internal::Benchmark* benchmark) {
        benchmark->ArgName("shading");
        for (const Shading shading :
             {Shading::FactorOnly, Shading::Textured, Shading::TexturedMask}) {
            benchmark->Arg(static_cast<std::int64_t>(shading));
        }
        benchmark->UseManualTime()->Unit(benchmark::kMillisecond);
    }

    void TriangleCounts(benchmark::internal::Benchmark* benchmark) {
        benchmark->ArgNames({"triangles", "variant"});
        for (std::int64_t triangles : {1, 1000, 100000, 1000000}) {
            for (std::int64_t variant : {NoPreference, FastTrace, FastBuild, FastTraceCompacted}) {
                benchmark->Args({triangles, variant});
            }
        }
        benchmark->UseManualTime()->Unit(benchmark::kMillisecond);
    }

    void InstanceCounts(benchmark::internal::Benchmark* benchmark, bool preferences) {
        benchmark->ArgNames({"instances", "variant"});
        for (std::int64_t instances : {1, 10, 100, 1000, 10000}) {
            for (std::int64_t variant : {NoPreference, FastTrace, FastBuild}) {
                if (preferences || variant == NoPreference) {
                    benchmark->Args({instances, variant});
                }
            }
        }
        benchmark->UseManualTime()->Unit(benchmark::kMicrosecond);
    }
    void RebuildCounts(benchmark::internal::Benchmark* benchmark) {
        InstanceCounts(benchmark, true);
    }
    // An update keeps the flags of the structure it updates: none.
    void UpdateCounts(benchmark::internal::Benchmark* benchmark) {
        InstanceCounts(benchmark, false);
    }
} // namespace

BENCHMARK(BottomLevelBuild)->Apply(TriangleCounts);
BENCHMARK(TraceOverMesh)->Apply(TriangleCounts);
#ifdef VELMORA_BENCH_MODEL
BENCHMARK(TraceOverModel)
    ->ArgName("variant")
    ->DenseRange(NoPreference, FastTraceCompacted)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(TopLevelRebuild)->Apply(RebuildCounts);
BENCHMARK(TopLevelUpdate)->Apply(UpdateCounts);
BENCHMARK(TextureUpload)
    ->ArgName("side")
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Last: it rewrites the descriptors of slot 0 the benchmarks above use.
BENCHMARK(ViewerShading)->Apply(ShadingKinds);

int main(int argc, char** argv) {
    bool validation = false;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--validation") == 0) {
            validation = true;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    if (!validation) {
        setenv("VK_LOADER_LAYERS_DISABLE", "~all~", 1);
    }
#ifdef VELMORA_LAVAPIPE_ICD
    setenv("VK_DRIVER_FILES", VELMORA_LAVAPIPE_ICD, 0);
#endif
    // SceneViewer's shaders pick textures by material; its heaps (one texture, one sampler)
    // hold the sample's descriptors too, at the same places.
    Device::nonUniformSampledImages = true;
    Device::InitializeVulkan();
    const SceneViewer::HeapNeeds needs = SceneViewer::HeapNeedsOf(1, 1);
    DescriptorHeapVulkan().Initialize(needs.images, needs.buffers, needs.samplers);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The process keeps the device; its statics end with it (Device::ReleaseAtExit).
    return 0;
}
