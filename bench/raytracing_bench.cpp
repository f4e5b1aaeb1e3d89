// How ray-tracing work grows with the scene, on lavapipe, without the validation layer:
//   - bottom-level build of a generated mesh of 1, 10^3, 10^5 and 10^6 triangles (upload,
//     structure creation, build; submitted and waited for), and one 1280 x 720 trace over it;
//   - the per-frame top-level structure of 1 to 10,000 moving instances, rebuilt (BuildTLAS)
//     or updated (UpdateTLAS), with the CPU cost of gathering the instances per instance.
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
#include <wayland-client.h>
#include <vulkan/vulkan.h>
// Last: it imports the module, and headers must come before imports.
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
    Device::InitializeVulkan();
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The process keeps the device; its statics end with it (Device::ReleaseAtExit).
    return 0;
}
