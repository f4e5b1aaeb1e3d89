// Random element trees, anchors and wrapped rectangles against a per-pixel reference model.
// Run under AddressSanitizer, any read or write outside the target or an element's image is
// reported; in every build the guard zones and the untouched pixels are compared.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>
#include "support/render2d_support.h"

using namespace Velmora;
using render2d::Canvas;
using render2d::Pixel;
using render2d::SamePixel;

namespace {
    // FitImage cuts rectangles down to this many pixels (262144), and NumberedPixels builds a
    // table of the same length, so copying an image from the table cannot run past its end.
    constexpr std::size_t maxElementPixels = 1 << 18;

    // One random scenario: a target with a canvas for each frame, and the element tree hung below
    // the target's root. Build must run once before Mutate, and Mutate before rendering, since it
    // lays the tree out and gives the drawables images that fit.
    template <std::uint8_t Frames> struct World {
        using Drawable = RenderingElement2DBase<std::uint8_t, Frames>;
        using Target = Rendertarget<std::uint8_t, 4, 4, Frames>;

        std::mt19937 random;
        std::uint16_t sizeX;
        std::uint16_t sizeY;
        Target target;
        // Owns the pixels that target.buffer points into, so the canvases must live as long as the
        // target is drawn to.
        std::vector<std::unique_ptr<Canvas>> canvases;
        // Owns the elements, while the tree itself links them by raw pointers in the children
        // lists. Entry i of depth belongs to entry i here.
        std::vector<std::unique_ptr<Transform2D>> nodes;
        std::vector<int> depth;

        World(unsigned seed, std::uint16_t sizeX, std::uint16_t sizeY)
            : random(seed), sizeX(sizeX), sizeY(sizeY), target(sizeX, sizeY) {
            for (int frame = 0; frame < Frames; frame++) {
                canvases.push_back(std::make_unique<Canvas>(sizeX, sizeY));
                target.buffer[frame] = canvases.back()->data();
            }
        }

        int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
        float Real(float low, float high) {
            return std::uniform_real_distribution<float>(low, high)(random);
        }
        // Int(0, 99) has 100 equally likely results, so 20 is met by 0 to 19, 0 never holds and
        // 100 always does.
        bool Chance(int percent) { return Int(0, 99) < percent; }

        Anchor2D RandomAnchor() {
            // An exact zero hardly ever comes out of the continuous range, so a tenth of the sizes
            // are set to it to get empty rectangles.
            auto size = [&] { return Chance(10) ? 0.0f : Real(0.0f, 1.6f); };
            // The byte argument takes one of eight values (0, 1, 60, 61, 120, 121, 180, 181), so
            // among up to 24 nodes it often repeats.
            return Anchor2D(Real(-1.5f, 2.5f), Real(-1.5f, 2.5f), size(), size(), Real(-1.0f, 2.0f),
                            Real(-1.0f, 2.0f),
                            static_cast<std::uint8_t>(Int(0, 3) * 60 + Int(0, 1)), Chance(25));
        }

        OpaqueType RandomOpaque() {
            // 0 is listed twice and so comes up a third of the time; 3 and 7 are values for which
            // Paint leaves the element itself out.
            const int values[] = {0, 0, 1, 2, 3, 7};
            return static_cast<OpaqueType>(values[Int(0, 5)]);
        }

        // Rectangles the layout rarely produces: near the 16-bit wrap and the target's edges.
        std::uint16_t WildCoordinate(std::uint16_t edge) {
            switch (Int(0, 4)) {
            case 0:
                return static_cast<std::uint16_t>(65535 - Int(0, 300));
            case 1:
                // Near an edge of 0 or 1 the sum can be negative and wraps in the cast: 0 - 3
                // becomes 65533.
                return static_cast<std::uint16_t>(edge + Int(-3, 3));
            case 2:
                return static_cast<std::uint16_t>(Int(0, 65535));
            default:
                return static_cast<std::uint16_t>(Int(0, edge + 10));
            }
        }
        // Huge extents make the end wrap to before the start: 100 + 65500 is 65600, which is 64 in
        // 16 bits, and the rectangle covers nothing.
        std::uint16_t WildExtent() {
            switch (Int(0, 3)) {
            case 0:
                return static_cast<std::uint16_t>(65535 - Int(0, 300));
            case 1:
                return static_cast<std::uint16_t>(Int(0, 2));
            default:
                return static_cast<std::uint16_t>(Int(0, 400));
            }
        }

        void Build() {
            const int count = Int(1, 24);
            for (int i = 0; i < count; i++) {
                std::unique_ptr<Transform2D> node;
                if (Chance(80)) {
                    // The image is left for FitImage, which sizes it once the rectangle is known.
                    auto drawable = std::make_unique<Drawable>(RandomAnchor(), RandomOpaque());
                    node = std::move(drawable);
                } else {
                    node = std::make_unique<Transform2D>(RandomAnchor());
                }
                // A parent among the root and the shallow nodes made so far: a tree, no cycles.
                std::vector<int> parents{-1};
                // Only nodes of depth 0 to 3 may become parents, so the deepest node has depth 4.
                // The entry -1 stands for the target's root, which keeps the list from being
                // empty.
                for (int j = 0; j < i; j++) {
                    if (depth[j] < 4) {
                        parents.push_back(j);
                    }
                }
                const int parent = parents[Int(0, static_cast<int>(parents.size()) - 1)];
                Transform2D* parentNode = parent < 0 ? &target.transform : nodes[parent].get();
                // The raw pointer is taken before the node is moved into the list below; it stays
                // valid because the move hands over ownership without moving the object.
                parentNode->children.push_back(node.get());
                depth.push_back(parent < 0 ? 0 : depth[parent] + 1);
                nodes.push_back(std::move(node));
            }
        }

        Drawable* AsDrawable(Transform2D* node) { return dynamic_cast<Drawable*>(node); }

        // Changes a few anchors, flags, images and orders, then lays the tree out again.
        void Mutate() {
            for (auto& node : nodes) {
                if (Chance(20)) {
                    node->anchor = RandomAnchor();
                }
                if (Drawable* d = AsDrawable(node.get()); d && Chance(15)) {
                    // Marks a single frame, so the other frames keep their own flags and records.
                    d->redraw[Int(0, Frames - 1)] = true;
                }
                if (Drawable* d = AsDrawable(node.get()); d && Chance(5)) {
                    // Changes no flag or rectangle, so by itself it makes nothing dirty, and the
                    // new value shows only where other changes cause a repaint.
                    d->opaque = RandomOpaque();
                }
                if (Chance(5) && node->children.size() > 1) {
                    // Breaks the z order on purpose: rendering has to restore it, and Paint checks
                    // that it did.
                    std::shuffle(node->children.begin(), node->children.end(), random);
                }
            }
            // The layout comes before the rectangles are overwritten below, so it cannot undo
            // them.
            for (Transform2D* top : target.transform.children) {
                top->UpdatePosition(target, target.transform);
            }
            for (auto& node : nodes) {
                if (Chance(15)) {
                    node->scaled = {WildCoordinate(sizeX), WildCoordinate(sizeY), WildExtent(),
                                    WildExtent()};
                } else if (Chance(5)) {
                    // Starts inside the target, but its end wraps to just before its start.
                    node->scaled = {static_cast<std::uint16_t>(Int(0, sizeX)),
                                    static_cast<std::uint16_t>(Int(0, sizeY)),
                                    static_cast<std::uint16_t>(65536 - Int(1, 40)),
                                    static_cast<std::uint16_t>(Int(1, 3))};
                    // The swap moves the wrap from the x axis to the y axis. Either way the area
                    // is at most 65535 * 3 = 196605 pixels, so FitImage does not cut it.
                    if (Chance(50)) {
                        std::swap(node->scaled.x, node->scaled.y);
                        std::swap(node->scaled.width, node->scaled.height);
                    }
                }
                if (Drawable* d = AsDrawable(node.get())) {
                    // Has to follow the last change to the rectangle, because the image is sized
                    // from it.
                    FitImage(*d);
                }
            }
        }

        // Keeps every image exactly as large as its rectangle (capped to bound memory), so
        // that any read past it is a heap overflow.
        void FitImage(Drawable& d) {
            // A reference: cutting the height changes the element's own rectangle, so the renderer
            // and the reference model both see the cut one.
            ScaleData2D& s = d.scaled;
            // The product is taken in std::size_t because 65535 * 65535 would overflow int, to
            // which 16-bit operands are promoted.
            if (s.width != 0 && std::size_t{s.width} * s.height > maxElementPixels) {
                // Rounds down to whole rows: a width of 400 leaves 262144 / 400 = 655 rows. Only
                // widths of 5 and more can get here, so the result is at most 52428 and fits 16
                // bits.
                s.height = static_cast<std::uint16_t>(maxElementPixels / s.width);
            }
            const std::size_t pixels = std::size_t{s.width} * s.height;
            // An image that already has the right number of pixels is still replaced one time in
            // ten. No redraw flag is set for that, so the new tag may appear only in areas that
            // are dirty for another reason.
            if (d.buffer.size() != pixels || Chance(10)) {
                // Pixel i is (tag, i, i >> 8, i >> 16): a copy of the numbered pattern with the
                // element's tag written over, which costs far less per pixel than building
                // each one (images reach a quarter of a million pixels, in unoptimised builds
                // too).
                const std::vector<Pixel>& numbered = NumberedPixels();
                std::vector<Pixel> image(numbered.begin(),
                                         numbered.begin() + static_cast<std::ptrdiff_t>(pixels));
                const std::uint8_t tag = static_cast<std::uint8_t>(Int(0, 255));
                for (Pixel *p = image.data(), *end = p + pixels; p != end; ++p) {
                    p->r = tag;
                }
                // Moving brings in the new allocation; copying into the old vector could keep a
                // larger one, where a read past the image would go unnoticed.
                d.buffer = std::move(image);
            }
        }

        // Pixel i is (0, i, i >> 8, i >> 16), for every pixel an element's image may have.
        static const std::vector<Pixel>& NumberedPixels() {
            // Built on the first call and then shared by the worlds with the same Frames.
            static const std::vector<Pixel> numbered = [] {
                std::vector<Pixel> pixels(maxElementPixels);
                for (std::size_t i = 0; i < maxElementPixels; i++) {
                    // Pixel 70000 becomes (0, 112, 17, 1). The last index, 262143, needs 18 bits,
                    // so the three bytes tell all positions apart and a pixel read from the wrong
                    // place shows up.
                    pixels[i] =
                        Pixel(0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i >> 16));
                }
                return pixels;
            }();
            return numbered;
        }
    };

    // The rectangle rules written out per pixel, independent of the target's own clipping.
    bool InRange(std::size_t p, std::uint16_t start, std::uint16_t extent) {
        // The sum is an int, so the cast is what makes it wrap: start 65530 with extent 10 ends at
        // 4, and no p is in range.
        const std::uint16_t end = static_cast<std::uint16_t>(start + extent);
        return p >= start && p < end;
    }
    bool InClip(std::size_t x, std::size_t y, const ClipRect& r) {
        // Right and bottom are exclusive, so a rectangle whose left is not below its right holds
        // no pixel.
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }

    // One flag for each target pixel, row by row, set where any dirty rectangle covers it.
    // Overlapping rectangles simply set a flag twice.
    struct Mask {
        std::uint16_t sizeX, sizeY;
        std::vector<bool> dirty;
        Mask(std::uint16_t sizeX, std::uint16_t sizeY)
            : sizeX(sizeX), sizeY(sizeY), dirty(std::size_t{sizeX} * sizeY) {}
        void Add(const ClipRect& r) {
            // Walks the target's pixels and not the rectangle's, so a rectangle far outside cannot
            // lead to a write out of bounds.
            for (std::size_t y = 0; y < sizeY; y++) {
                for (std::size_t x = 0; x < sizeX; x++) {
                    if (InClip(x, y, r)) {
                        dirty[y * sizeX + x] = true;
                    }
                }
            }
        }
        bool At(std::size_t x, std::size_t y) const { return dirty[y * sizeX + x]; }
    };

    // An element rectangle cut at the right and bottom edges of the target, sums in 16 bits.
    ClipRect ClipAtTargetEdges(const ScaleData2D& s, std::uint16_t sizeX, std::uint16_t sizeY) {
        // With a target 96 wide, x 90 and width 20 give 90 to 96, while x 65530 and width 10 give
        // an end of 4 and so an empty rectangle.
        return ClipRect{s.x, std::min(static_cast<std::uint16_t>(s.x + s.width), sizeX), s.y,
                        std::min(static_cast<std::uint16_t>(s.y + s.height), sizeY)};
    }

    // The slow model for one frame of a world. CollectDirty has to run before Render, and Paint
    // after the children have been sorted, because Paint follows the order it finds in the tree.
    template <std::uint8_t Frames> struct Reference {
        World<Frames>& world;
        std::uint8_t frame;

        // Dirty rectangles as the target must find them, before Render updates the records.
        void CollectDirty(Transform2D* node, std::vector<ClipRect>& rects) {
            if (auto* d = world.AsDrawable(node)) {
                // A moved element dirties two places: the new rectangle, where it must appear, and
                // the one recorded for this frame, which it must vanish from. A redraw flag alone
                // adds the same pair.
                if (!(d->scaled == d->oldScaled[frame]) || d->redraw[frame]) {
                    rects.push_back(ClipAtTargetEdges(d->scaled, world.sizeX, world.sizeY));
                    rects.push_back(
                        ClipAtTargetEdges(d->oldScaled[frame], world.sizeX, world.sizeY));
                }
            }
            // Children are visited even below a clean element or one without an image, since each
            // has its own record.
            for (Transform2D* child : node->children) {
                CollectDirty(child, rects);
            }
        }

        // Painter's order over the (already sorted) children, drawing through the mask.
        void Paint(Transform2D* node, const Mask& mask, std::vector<Pixel>& pixels) {
            if (auto* d = world.AsDrawable(node)) {
                const ScaleData2D& s = d->scaled;
                // An empty drawable ends the walk here, so its children are not painted either,
                // though CollectDirty still counts their rectangles.
                if (s.width == 0 || s.height == 0) {
                    return;
                }
                // Higher values skip only the element's own pixels; its children are still painted
                // below.
                if (static_cast<int>(d->opaque) <= 2) {
                    for (std::size_t y = 0; y < world.sizeY; y++) {
                        for (std::size_t x = 0; x < world.sizeX; x++) {
                            if (mask.At(x, y) && InRange(x, s.x, s.width) &&
                                InRange(y, s.y, s.height)) {
                                // Rows in the image are s.width long: for a rectangle at (10, 5)
                                // of width 8, target pixel (12, 7) reads index 2 * 8 + 2 = 18. The
                                // pixel is replaced, not blended.
                                pixels[y * world.sizeX + x] =
                                    d->buffer[(y - s.y) * s.width + (x - s.x)];
                            }
                        }
                    }
                }
            }
            // Equal z values pass in either order, and the model then paints them in the order the
            // renderer left, so it needs no rule for ties.
            EXPECT_TRUE(std::is_sorted(node->children.begin(), node->children.end(),
                                       [](const Transform2D* a, const Transform2D* b) {
                                           return a->anchor.z < b->anchor.z;
                                       }));
            for (Transform2D* child : node->children) {
                Paint(child, mask, pixels);
            }
        }
    };

    ::testing::AssertionResult SameCanvas(const std::vector<Pixel>& want, Canvas& canvas) {
        // Stops at the first difference and turns its index back into x and y. A canvas without
        // pixels skips the loop, so there is no division by a zero width.
        for (std::size_t i = 0; i < want.size(); i++) {
            if (!SamePixel(want[i], canvas.data()[i])) {
                return ::testing::AssertionFailure()
                       << "pixel " << i % canvas.sizeX << "," << i / canvas.sizeX << " differs";
            }
        }
        if (!canvas.GuardsIntact()) {
            return ::testing::AssertionFailure() << "guard zone overwritten";
        }
        return ::testing::AssertionSuccess();
    }

    // Makes one world for each seed and renders it ten times, changing it before each round. The
    // canvas expected after a round is the one before it, with dirty pixels cleared and then
    // painted by the model.
    template <std::uint8_t Frames> void RenderRandomTrees(unsigned firstSeed, unsigned seeds) {
        for (unsigned seed = firstSeed; seed < firstSeed + seeds; seed++) {
            // A generator of its own, because the world needs its sizes before its own generator
            // exists.
            std::mt19937 sizes(seed);
            // One dimension in ten is 0, which gives a target without pixels.
            const auto dimension = [&](int high) {
                return static_cast<std::uint16_t>(
                    std::uniform_int_distribution<int>(0, 9)(sizes) == 0
                        ? 0
                        : std::uniform_int_distribution<int>(1, high)(sizes));
            };
            World<Frames> world(seed, dimension(96), dimension(72));
            world.Build();
            for (int round = 0; round < 10; round++) {
                world.Mutate();
                // A random frame is drawn in each round, so the others may lag several changes
                // behind and must catch up from their own records.
                const std::uint8_t frame = static_cast<std::uint8_t>(world.Int(0, Frames - 1));
                Canvas& canvas = *world.canvases[frame];
                // Rounds stay below 16, so the ten patterns of a seed differ; seed 17 in round 3
                // gives 275, which is 19 in 8 bits.
                canvas.Pattern(static_cast<std::uint8_t>(seed * 16 + round));
                std::vector<Pixel> want = canvas.Snapshot();

                Reference<Frames> reference{world, frame};
                std::vector<ClipRect> rects;
                reference.CollectDirty(&world.target.transform, rects);
                Mask mask(world.sizeX, world.sizeY);
                for (const ClipRect& r : rects) {
                    mask.Add(r);
                }

                const bool rendered = world.target.Render(frame);
                // Counts rectangles, not pixels: Render must return true even if the dirty
                // rectangles are empty or lie outside the target.
                ASSERT_EQ(rendered, !rects.empty()) << "seed " << seed << " round " << round;

                for (std::size_t i = 0; i < want.size(); i++) {
                    // Dirty pixels that no element covers must end up cleared, so this comes
                    // before the painting.
                    if (mask.dirty[i]) {
                        want[i] = Pixel(0, 0, 0, 0);
                    }
                }
                reference.Paint(&world.target.transform, mask, want);
                ASSERT_TRUE(SameCanvas(want, canvas)) << "seed " << seed << " round " << round;
                for (auto& node : world.nodes) {
                    // The record of the drawn frame must now match, or the next round would find
                    // the element dirty without a change.
                    if (auto* d = world.AsDrawable(node.get())) {
                        ASSERT_EQ(d->oldScaled[frame], d->scaled);
                        ASSERT_FALSE(d->redraw[frame]);
                    }
                }
                // For the frames not drawn only the guard zones are checked here.
                for (auto& other : world.canvases) {
                    ASSERT_TRUE(other->GuardsIntact());
                }
            }
        }
    }

    TEST(RendertargetRandom, OneFrameTreesMatchReference) {
        RenderRandomTrees<1>(1, 80);
    }

    TEST(RendertargetRandom, ThreeFrameTreesMatchReference) {
        // Uses seeds 1001 to 1060, apart from the 1 to 80 of the test above, which makes 600
        // renders.
        RenderRandomTrees<3>(1001, 60);
    }

    // Dirty rectangles handed straight to RenderElement may lie anywhere in 16-bit space.
    TEST(RendertargetRandom, ArbitraryDirtyRectanglesStayInsideTheTarget) {
        for (unsigned seed = 5001; seed < 5061; seed++) {
            // Seed 5001 gives a target of 1 by 7. The width is 0 for seed 5050, while the height
            // is always 1 to 37.
            World<1> world(seed, static_cast<std::uint16_t>(seed % 50),
                           static_cast<std::uint16_t>(seed % 37 + 1));
            world.Build();
            world.Mutate();
            Canvas& canvas = *world.canvases[0];
            canvas.Pattern(static_cast<std::uint8_t>(seed));
            std::vector<Pixel> want = canvas.Snapshot();

            std::vector<ClipRect> rects;
            // The list may be empty, and then the canvas must keep its whole pattern.
            for (int i = world.Int(0, 6); i > 0; i--) {
                // The four edges are drawn independently, so left often lies beyond right, or top
                // beyond bottom, and such a rectangle must draw nothing.
                rects.push_back(
                    {world.WildCoordinate(world.sizeX), world.WildCoordinate(world.sizeX),
                     world.WildCoordinate(world.sizeY), world.WildCoordinate(world.sizeY)});
            }
            Mask mask(world.sizeX, world.sizeY);
            for (const ClipRect& r : rects) {
                mask.Add(r);
            }
            // RenderElement is called directly here, so the top level has to be sorted first for
            // the painting order to match the model's.
            world.target.SortByZ(world.target.transform.children);
            for (Transform2D* top : world.target.transform.children) {
                // Each call gets its own copy, so rects stays as it was for the next element.
                world.target.RenderElement(top, 0, std::vector<ClipRect>(rects));
            }
            Reference<1> reference{world, 0};
            // Dirty pixels are not cleared first as in the tests through Render: where no element
            // covers them, the pattern must remain.
            reference.Paint(&world.target.transform, mask, want);
            ASSERT_TRUE(SameCanvas(want, canvas)) << "seed " << seed;
        }
    }
} // namespace
