// Model loading: time and peak memory against file size, for generated binary PLY grids of
// three sizes, for test models of Debian's assimp-testmodels (the largest, robot.glb, among
// them), and for a generated glb quad with one embedded PNG texture of 256² to 4096² pixels. Peak
// memory is the heap's high-water mark above what was in use before one load ahead of the timed
// loop, counted through the replaced global operator new, which Assimp and the framework both
// allocate through. Beside it, the peak of Assimp reading the file alone (same post-processing,
// scene kept until freed) shows what the framework adds. libpng and zlib allocate through malloc,
// outside the count: their state while decoding is a few rows and a 32 KiB window.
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
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include <malloc.h>
#include <png.h>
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
        for (const Velmora::ImageData& image : model.images) {
            bytes += image.pixels.size();
        }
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

    // An RGBA PNG of side × side pixels: smooth gradients with a little hash noise, so that it
    // compresses about as well as a photograph-like texture does, not to nothing.
    std::vector<unsigned char> GradientPng(std::uint32_t side) {
        std::vector<unsigned char> pixels(std::size_t{side} * side * 4);
        for (std::uint32_t y = 0; y < side; y++) {
            for (std::uint32_t x = 0; x < side; x++) {
                unsigned char* p = &pixels[(std::size_t{y} * side + x) * 4];
                const std::uint32_t noise = ((x * 2654435761u) ^ (y * 40503u * 2654435761u)) >> 26;
                p[0] = static_cast<unsigned char>(x * 255 / side + noise);
                p[1] = static_cast<unsigned char>(y * 255 / side + noise);
                p[2] = static_cast<unsigned char>((x + y) * 127 / side);
                p[3] = 255;
            }
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = side;
        image.height = side;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = 0;
        png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
        std::vector<unsigned char> png(size);
        if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
            throw std::runtime_error("could not write the benchmark's PNG");
        }
        png.resize(size);
        return png;
    }

    void Append(std::string& out, const void* data, std::size_t size) {
        out.append(static_cast<const char*>(data), size);
    }

    void AppendWord(std::string& out, std::uint32_t value) {
        Append(out, &value, 4); // glb is little-endian, as this machine
    }

    // A binary glTF of one textured quad whose base colour is the PNG, embedded.
    fs::path WriteTexturedGlb(std::uint32_t side) {
        const std::vector<unsigned char> png = GradientPng(side);
        std::string bin;
        const float positions[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
        const float uvs[8] = {0, 1, 1, 1, 1, 0, 0, 0};
        const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
        Append(bin, positions, sizeof positions);
        Append(bin, uvs, sizeof uvs);
        Append(bin, indices, sizeof indices);
        Append(bin, "\0\0", 2);
        Append(bin, png.data(), png.size());
        bin.resize((bin.size() + 3) / 4 * 4, '\0');
        std::string json =
            R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
            R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2,)"
            R"("material":0}]}],"materials":[{"pbrMetallicRoughness":{"baseColorTexture":)"
            R"({"index":0}}}],"textures":[{"source":0}],)"
            R"("images":[{"bufferView":3,"mimeType":"image/png"}],)"
            R"("accessors":[{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3",)"
            R"("min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5126,"count":4,)"
            R"("type":"VEC2"},{"bufferView":2,"componentType":5123,"count":6,"type":"SCALAR"}],)"
            R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":48},)"
            R"({"buffer":0,"byteOffset":48,"byteLength":32},)"
            R"({"buffer":0,"byteOffset":80,"byteLength":12},)"
            R"({"buffer":0,"byteOffset":94,"byteLength":)" +
            std::to_string(png.size()) + R"(}],"buffers":[{"byteLength":)" +
            std::to_string(bin.size()) + "}]}";
        json.resize((json.size() + 3) / 4 * 4, ' ');
        std::string glb = "glTF";
        AppendWord(glb, 2);
        AppendWord(glb, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
        AppendWord(glb, static_cast<std::uint32_t>(json.size()));
        glb += "JSON" + json;
        AppendWord(glb, static_cast<std::uint32_t>(bin.size()));
        glb += "BIN";
        glb += '\0';
        glb += bin;
        const fs::path file =
            fs::temp_directory_path() / ("velmora-bench-texture-" + std::to_string(getpid()) + "-" +
                                         std::to_string(side) + ".glb");
        std::ofstream(file, std::ios::binary) << glb;
        return file;
    }

    // Besides the figures of LoadAndReport: the decoded pixels, and the heap's peak in units
    // of them (1 plus what the rest of loading takes: the file bytes Assimp holds and the mesh).
    void LoadTexturedGlb(benchmark::State& state) {
        const auto side = static_cast<std::uint32_t>(state.range(0));
        const fs::path file = WriteTexturedGlb(side);
        LoadAndReport(state, file);
        const double pixels = 4.0 * side * side;
        state.counters["pixels_MB"] = pixels / 1e6;
        state.counters["heap_per_pixels"] = state.counters["heap_peak_MB"] * 1e6 / pixels;
        fs::remove(file);
    }
    BENCHMARK(LoadTexturedGlb)
        ->ArgName("side")
        ->RangeMultiplier(2)
        ->Range(256, 4096)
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
