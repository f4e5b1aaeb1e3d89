// Cost of the software render target: an unchanged frame, a small moving element and a full
// redraw, the latter next to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

import Velmora.Graphics;

using namespace Velmora;

namespace {
    using Pixel = Vector<std::uint8_t, 4, 4>;
    using Target = Rendertarget<std::uint8_t, 4, 4, 1>;
    using Element = RenderingElement2DBase<std::uint8_t, 1>;

    constexpr std::uint16_t width = 1280;
    constexpr std::uint16_t height = 720;
    // 1280 * 720 = 921,600 pixels, more than the 16-bit type of the two factors can hold, so the
    // product is formed in std::size_t.
    constexpr std::size_t targetPixels = std::size_t{width} * height;

    // Sizes the pixel buffer from the element's scaled size, so the element must have been laid
    // out first; the fill is an opaque grey.
    void FitImage(Element& element, std::uint8_t shade) {
        element.buffer.assign(std::size_t{element.scaled.width} * element.scaled.height,
                              Pixel(shade, shade, shade, 255));
    }

    // Must run again after an anchor changes and before the next Render, as MoveOneElement does on
    // each step.
    void LayOut(Target& target) {
        for (Transform2D* element : target.transform.children) {
            element->UpdatePosition(target, target.transform);
        }
    }

    // 100 top-level elements in a 10 x 10 grid, each with 9 children: 1000 drawable elements.
    void RenderUnchangedTree(benchmark::State& state) {
        std::vector<Pixel> pixels(targetPixels);
        Target target(width, height);
        // The target draws into storage owned by the vector, which therefore must not be resized
        // while the target is in use.
        target.buffer[0] = pixels.data();
        std::vector<std::unique_ptr<Element>> elements;
        // Column is i % 10 and row is i / 10: i = 37 gives x = 0.7 and y = 0.3.
        for (int i = 0; i < 100; i++) {
            auto top =
                std::make_unique<Element>(Anchor2D(0.1f * (i % 10), 0.1f * (i / 10), 0.08f, 0.08f,
                                                   0, 0, static_cast<std::uint8_t>(i % 7), false));
            for (int j = 0; j < 9; j++) {
                auto child = std::make_unique<Element>(
                    Anchor2D(0.33f * (j % 3), 0.33f * (j / 3), 0.3f, 0.3f, 0, 0,
                             static_cast<std::uint8_t>(j % 4), false));
                // The tree holds plain pointers while `elements` owns the objects; moving a
                // unique_ptr leaves the element's address unchanged.
                top->children.push_back(child.get());
                elements.push_back(std::move(child));
            }
            target.transform.children.push_back(top.get());
            elements.push_back(std::move(top));
        }
        LayOut(target);
        for (auto& element : elements) {
            FitImage(*element, 200);
        }
        // The first frame draws the whole tree outside the timing, so the loop measures only
        // frames in which nothing has changed.
        target.Render(0);
        const std::vector<Pixel> before = pixels;
        for (auto _ : state) {
            benchmark::DoNotOptimize(target.Render(0));
        }
        // Compares the final picture with the one after the first frame; a pixel rewritten with
        // the same value is not counted.
        std::size_t written = 0;
        for (std::size_t i = 0; i < targetPixels; i++) {
            written += !(pixels[i] == before[i]);
        }
        state.counters["pixelsChanged"] = static_cast<double>(written);
        // 100 top-level elements plus 100 * 9 children make 1000 items per frame.
        state.SetItemsProcessed(state.iterations() * 1000);
    }
    BENCHMARK(RenderUnchangedTree);

    void MoveOneElement(benchmark::State& state) {
        std::vector<Pixel> pixels(targetPixels);
        Target target(width, height);
        target.buffer[0] = pixels.data();
        Element element(Anchor2D(0, 0.5f, 0.05f, 64.0f / height, 0, 0, 0, false));
        target.transform.children.push_back(&element);
        LayOut(target);
        FitImage(element, 128);
        // The width comes from 0.05 * 1280 and the height from 64 / 720 * 720, both in floating
        // point, so the result is checked before anything is timed.
        if (element.scaled.width != 64 || element.scaled.height != 64) {
            throw std::logic_error("element is not 64 x 64");
        }
        target.Render(0);
        int step = 0;
        for (auto _ : state) {
            // Runs 1, 2, ... 999, 0, so x differs from the previous frame in every iteration,
            // including the first.
            step = (step + 1) % 1000;
            element.anchor.x = static_cast<float>(step) / 1000.0f;
            // Layout is part of the timed work here; the element keeps its size, so its image
            // needs no refill.
            LayOut(target);
            benchmark::DoNotOptimize(target.Render(0));
            benchmark::ClobberMemory();
        }
    }
    BENCHMARK(MoveOneElement);

    void FullRedraw(benchmark::State& state) {
        std::vector<Pixel> pixels(targetPixels);
        Target target(width, height);
        target.buffer[0] = pixels.data();
        Element element(Anchor2D(0, 0, 1, 1, 0, 0, 0, false));
        target.transform.children.push_back(&element);
        LayOut(target);
        FitImage(element, 77);
        for (auto _ : state) {
            // Set before every render, so that no iteration depends on what the previous one left
            // in the flag.
            element.redraw[0] = true;
            benchmark::DoNotOptimize(target.Render(0));
            benchmark::ClobberMemory();
        }
        // Same byte count per iteration as MemcpyFullTarget, which makes the two throughputs
        // directly comparable.
        state.SetBytesProcessed(state.iterations() * targetPixels * sizeof(Pixel));
    }
    BENCHMARK(FullRedraw);

    void MemcpyFullTarget(benchmark::State& state) {
        std::vector<Pixel> source(targetPixels, Pixel(77, 77, 77, 255));
        std::vector<Pixel> destination(targetPixels);
        for (auto _ : state) {
            std::memcpy(static_cast<void*>(destination.data()), source.data(),
                        targetPixels * sizeof(Pixel));
            // Together with the clobber below, this keeps the compiler from dropping a copy whose
            // result is never read.
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * targetPixels * sizeof(Pixel));
    }
    BENCHMARK(MemcpyFullTarget);
} // namespace

BENCHMARK_MAIN();
