// Model loading: time and peak memory against file size, for generated binary PLY grids of
// three sizes and for test models of Debian's assimp-testmodels (the largest, robot.glb,
// among them). Peak memory is the heap's high-water mark above what was in use before one
// load ahead of the timed loop, counted through the replaced global operator new, which
// Assimp and the framework both allocate through. Beside it, the peak of Assimp reading the file
// alone (same post-processing, scene kept until freed) shows what the framework adds.
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>
#include <malloc.h>
#include <unistd.h>
import Velmora.Asset;

namespace fs = std::filesystem;

namespace {
    std::size_t heapNow = 0;
    std::size_t heapPeak = 0;

    void* Allocate(std::size_t size) {
        void* memory = std::malloc(size ? size : 1);
        if (!memory) {
            throw std::bad_alloc();
        }
        heapNow += malloc_usable_size(memory);
        heapPeak = heapNow > heapPeak ? heapNow : heapPeak;
        return memory;
    }

    void Release(void* memory) {
        if (memory) {
            heapNow -= malloc_usable_size(memory);
            std::free(memory);
        }
    }
} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    Release(memory);
}
void operator delete[](void* memory) noexcept {
    Release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    Release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    Release(memory);
}

namespace {
    std::size_t OutputBytes(const Velmora::ModelData& model) {
        std::size_t bytes = 0;
        for (const Velmora::MeshData& mesh : model.meshes) {
            bytes += (mesh.positions.size() + mesh.normals.size()) * sizeof(float) +
                     mesh.indices.size() * sizeof(std::uint32_t);
        }
        return bytes;
    }

    template <typename Load> double PeakHeap(Load load) {
        const std::size_t before = heapNow;
        heapPeak = heapNow;
        load();
        return static_cast<double>(heapPeak - before);
    }

    void LoadAndReport(benchmark::State& state, const fs::path& file) {
        const double fileBytes = static_cast<double>(fs::file_size(file));
        const double assimp = PeakHeap([&] {
            Assimp::Importer importer;
            benchmark::DoNotOptimize(importer.ReadFile(
                file.string(), aiProcess_Triangulate | aiProcess_ValidateDataStructure));
        });
        std::size_t outputBytes = 0;
        std::size_t triangles = 0;
        const double heap = PeakHeap([&] {
            const Velmora::ModelData model = Velmora::LoadModel(file);
            outputBytes = OutputBytes(model);
            triangles = Velmora::TriangleCount(model);
        });
        for (auto _ : state) {
            benchmark::DoNotOptimize(Velmora::LoadModel(file));
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileBytes));
        state.counters["file_MB"] = fileBytes / 1e6;
        state.counters["triangles"] = static_cast<double>(triangles);
        state.counters["result_MB"] = static_cast<double>(outputBytes) / 1e6;
        state.counters["heap_peak_MB"] = heap / 1e6;
        state.counters["heap_per_file"] = heap / fileBytes;
        state.counters["assimp_alone_MB"] = assimp / 1e6;
    }

    // A square grid of side × side quads (two triangles each) with normals, as binary PLY.
    fs::path WriteGrid(int side) {
        const fs::path file =
            fs::temp_directory_path() / ("velmora-bench-grid-" + std::to_string(getpid()) + "-" +
                                         std::to_string(side) + ".ply");
        std::ofstream out(file, std::ios::binary);
        const int vertices = (side + 1) * (side + 1);
        out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vertices
            << "\nproperty float x\nproperty float y\nproperty float z\n"
               "property float nx\nproperty float ny\nproperty float nz\n"
               "element face "
            << 2 * side * side << "\nproperty list uchar int vertex_indices\nend_header\n";
        for (int y = 0; y <= side; y++) {
            for (int x = 0; x <= side; x++) {
                const float vertex[6] = {static_cast<float>(x), static_cast<float>(y), 0, 0, 0, 1};
                out.write(reinterpret_cast<const char*>(vertex), sizeof(vertex));
            }
        }
        for (int y = 0; y < side; y++) {
            for (int x = 0; x < side; x++) {
                const std::int32_t a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
                const std::int32_t triangles[2][3] = {{a, b, d}, {a, d, c}};
                for (const auto& corners : triangles) {
                    const unsigned char count = 3;
                    out.write(reinterpret_cast<const char*>(&count), 1);
                    out.write(reinterpret_cast<const char*>(corners), sizeof(corners));
                }
            }
        }
        return file;
    }

    void LoadGeneratedPly(benchmark::State& state) {
        const fs::path file = WriteGrid(static_cast<int>(state.range(0)));
        LoadAndReport(state, file);
        fs::remove(file);
    }
    // About 2·10^3, 2·10^5 and 2·10^6 triangles.
    BENCHMARK(LoadGeneratedPly)
        ->ArgName("side")
        ->Arg(32)
        ->Arg(316)
        ->Arg(1000)
        ->Unit(benchmark::kMillisecond);

    const char* const TestModels[] = {
        "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
        "PLY/Wuson.ply",
        "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",
        "glTF2/draco/robot.glb", // the largest test model, Draco-compressed
    };

    void LoadTestModel(benchmark::State& state) {
        const char* relative = TestModels[state.range(0)];
        state.SetLabel(relative);
        LoadAndReport(state, fs::path(VELMORA_ASSIMP_MODELS) / relative);
    }
    BENCHMARK(LoadTestModel)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
