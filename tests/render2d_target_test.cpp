/*
 * Renders small element trees into an in-memory canvas and compares the result pixel by pixel;
 * rectangles are written straight into scaled, so no layout pass runs. A typical test hangs Placed
 * elements under target.transform.children, renders once to settle their dirty state, repaints the
 * canvas with a new pattern and renders again, so a pixel that still holds the pattern was not
 * written. The dirty state lives on the elements, as one redraw flag and one oldScaled rectangle
 * per frame index, and Render consumes it. Other tests call AddOldRects, ClipToTarget or
 * RenderElement directly to pin down one stage.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>
#include "support/render2d_support.h"

using namespace Velmora;
using render2d::Canvas;
using render2d::Element;
using render2d::ElementPixel;
using render2d::Pixel;
using render2d::SamePixel;
using render2d::Target;

namespace {
    // What a dirty pixel ends up holding when no drawn element covers it. It differs from the
    // patterns the canvases start with, so cleared and untouched areas can be told apart.
    const Pixel clear(0, 0, 0, 0);

    // An element placed directly at a rectangle, with an image of that size.
    struct Placed : Element {
        // scaled has to be set before Paint, because Paint receives just the element and the id
        // and so can take the image size from nowhere else.
        Placed(ScaleData2D rect, std::uint8_t id, std::uint8_t z = 0,
               OpaqueType opaque = OpaqueType::FullyOpaque) {
            anchor.z = z;
            this->opaque = opaque;
            scaled = rect;
            render2d::Paint(*this, id);
        }
        // Sets neither redraw nor oldScaled itself: a scaled rectangle that differs from oldScaled
        // is enough for the next Render to treat the element as dirty.
        void MoveTo(ScaleData2D rect, std::uint8_t id) {
            scaled = rect;
            render2d::Paint(*this, id);
        }
    };

    // Right and bottom are exclusive, and ClipRect lists left, right, top, bottom: {50, 70, 10,
    // 30} holds x 50 to 69 and y 10 to 29. A rectangle whose end lies at or before its start
    // contains no pixel.
    bool Inside(const ClipRect& r, std::size_t x, std::size_t y) {
        return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    }

    // What pixel (x, y) should hold when it lies in the element's rectangle.
    Pixel Expected(const ScaleData2D& rect, std::uint8_t id, std::size_t x, std::size_t y) {
        // Converts to coordinates inside the element's image. The subtraction is unsigned, so a
        // pixel left of or above the rectangle would wrap to a huge coordinate; callers must ask
        // only about pixels inside.
        return ElementPixel(id, x - rect.x, y - rect.y);
    }

    // The target draws into memory that belongs to the canvas, so the two are kept together and
    // live equally long.
    struct Fixture {
        Canvas canvas;
        Target target;
        Fixture(std::uint16_t sizeX, std::uint16_t sizeY)
            : canvas(sizeX, sizeY), target(sizeX, sizeY) {
            // Only slot 0 gets pixel memory, which is why tests using this fixture render frame 0.
            target.buffer[0] = canvas.data();
            canvas.Pattern(7);
        }
    };

    TEST(Rendertarget, UnchangedFrameReturnsFalseAndWritesNothing) {
        Fixture f(64, 48);
        Placed a({5, 5, 20, 10}, 1, 1);
        // Reaches to x 70 and y 60 on a 64 by 48 target. An element cut at the edges must settle
        // after one frame too, so its remembered rectangle has to match the uncut one.
        Placed b({30, 20, 40, 40}, 2, 0);
        f.target.transform.children = {&a, &b};
        ASSERT_TRUE(f.target.Render(0));
        // Without a fresh pattern, redrawing identical pixels would go unnoticed.
        f.canvas.Pattern(9);
        const std::vector<Pixel> before = f.canvas.Snapshot();
        EXPECT_FALSE(f.target.Render(0));
        EXPECT_FALSE(f.target.Render(0));
        const std::vector<Pixel> after = f.canvas.Snapshot();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), SamePixel));
        EXPECT_TRUE(f.canvas.GuardsIntact());
    }

    TEST(Rendertarget, NewElementShowsInFirstRender) {
        Element element;
        // The flag starts out set, for every frame index, because a new element has no earlier
        // rectangle that could reveal it as changed.
        EXPECT_TRUE(element.redraw[0]);
        RenderingElement2DBase<std::uint8_t, 3> threeFrames(Anchor2D(0, 0, 1, 1, 0, 0, 0, false));
        EXPECT_TRUE(threeFrames.redraw[0] && threeFrames.redraw[1] && threeFrames.redraw[2]);
        EXPECT_EQ(threeFrames.opaque, OpaqueType::FullyOpaque);
        EXPECT_TRUE(threeFrames.buffer.empty());

        Fixture f(16, 16);
        Placed a({4, 4, 8, 8}, 3);
        f.target.transform.children = {&a};
        EXPECT_TRUE(f.target.Render(0));
        EXPECT_TRUE(SamePixel(f.canvas.at(4, 4), Expected(a.scaled, 3, 4, 4)));
        // The last covered pixel: the rectangle starts at 4 and is 8 wide, so its exclusive end is
        // 12.
        EXPECT_TRUE(SamePixel(f.canvas.at(11, 11), Expected(a.scaled, 3, 11, 11)));
        // Rendering clears the flag and remembers the rectangle. Both are needed for the next
        // frame to count as unchanged.
        EXPECT_FALSE(a.redraw[0]);
        EXPECT_EQ(a.oldScaled[0], a.scaled);
    }

    TEST(Rendertarget, MovedElementDirtiesNewThenOldRectangle) {
        Target target(100, 100);
        Placed a({10, 10, 20, 20}, 1);
        // Puts the element by hand into the state a finished frame leaves behind, so that the
        // changed rectangle alone makes it dirty.
        a.oldScaled[0] = a.scaled;
        a.redraw[0] = false;
        a.scaled = {50, 10, 20, 20};
        std::vector<ClipRect> clipRects;
        target.AddOldRects(&a, 0, clipRects);
        // The current rectangle comes first, then the remembered one: {50, 10, 20, 20} becomes
        // left 50, right 50 + 20 = 70, top 10, bottom 10 + 20 = 30.
        EXPECT_EQ(clipRects, (std::vector<ClipRect>{{50, 70, 10, 30}, {10, 30, 10, 30}}));
        EXPECT_EQ(a.oldScaled[0], a.scaled);

        // The same move through Render: new area drawn, old area cleared, the rest untouched.
        Fixture f(100, 100);
        Placed b({10, 10, 20, 20}, 1);
        f.target.transform.children = {&b};
        ASSERT_TRUE(f.target.Render(0));
        f.canvas.Pattern(3);
        const std::vector<Pixel> before = f.canvas.Snapshot();
        // The new id changes the image as well, so pixels at the new place must come from the
        // element's current buffer.
        b.MoveTo({50, 10, 20, 20}, 2);
        ASSERT_TRUE(f.target.Render(0));
        const ClipRect now{50, 70, 10, 30}, old{10, 30, 10, 30};
        for (std::size_t y = 0; y < 100; y++) {
            for (std::size_t x = 0; x < 100; x++) {
                Pixel want = before[y * 100 + x];
                if (Inside(now, x, y)) {
                    want = Expected(b.scaled, 2, x, y);
                } else if (Inside(old, x, y)) {
                    want = clear;
                }
                ASSERT_TRUE(SamePixel(f.canvas.at(x, y), want)) << x << "," << y;
            }
        }
        EXPECT_TRUE(f.canvas.GuardsIntact());
    }

    TEST(Rendertarget, ClipToTargetTable) {
        struct Case {
            const char* name;
            ScaleData2D rect;
            ClipRect expected;
        };
        // The end is start plus extent in 16 bits and is then cut to the target's size, while the
        // start stays as it is. For {65526, 0, 20, 10} the sum 65546 wraps to 10, which is below
        // 100 and stays. Cutting before wrapping would give 100 instead.
        const Target target(100, 80);
        const Case cases[] = {
            {"inside", {10, 20, 30, 40}, {10, 40, 20, 60}},
            {"past the right edge", {90, 0, 20, 10}, {90, 100, 0, 10}},
            {"past the bottom edge", {0, 70, 10, 30}, {0, 10, 70, 80}},
            {"starts beyond the right edge", {150, 0, 10, 10}, {150, 100, 0, 10}},
            {"left of the target, end wraps", {65526, 0, 20, 10}, {65526, 10, 0, 10}},
            {"end wraps to 0", {65535, 65535, 1, 1}, {65535, 0, 65535, 0}},
            {"zero width", {10, 10, 0, 5}, {10, 10, 10, 15}},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(target.ClipToTarget(c.rect), c.expected) << c.name;
        }
        // An end equal to the start and an end before it both count as empty, so reversed
        // rectangles from wrapping or from lying beyond an edge need no case of their own.
        EXPECT_FALSE(ClipRect({90, 100, 0, 10}).Empty());
        EXPECT_TRUE(ClipRect({65526, 10, 0, 10}).Empty());
        EXPECT_TRUE(ClipRect({10, 10, 10, 15}).Empty());
    }

    TEST(Rendertarget, RightEdgeCopiesOnlyVisibleColumns) {
        Fixture f(100, 20);
        // Ten of the image's 20 columns fit. Each target row copies those ten, yet the next row
        // must start 20 pixels further on in the image, or the rows would shear.
        Placed a({90, 5, 20, 4}, 4);
        f.target.transform.children = {&a};
        ASSERT_TRUE(f.target.Render(0));
        for (std::size_t y = 5; y < 9; y++) {
            for (std::size_t x = 90; x < 100; x++) {
                ASSERT_TRUE(SamePixel(f.canvas.at(x, y), Expected(a.scaled, 4, x, y))) << x;
            }
        }
        // The row after the element's last visible column is the next row's first pixel.
        EXPECT_TRUE(SamePixel(f.canvas.at(0, 6), Pixel(0, 6, 7, 0x86)));
        EXPECT_TRUE(f.canvas.GuardsIntact());
    }

    TEST(Rendertarget, OffTargetLayoutsDrawNothing) {
        struct Case {
            const char* name;
            ScaleData2D rect;
        };
        // All four come out with an end before the start. The first stands for x = -10 with width
        // 20: its end wraps to 10, so the ten columns that would reach into the target are dropped
        // as well. In the last, 65535 + 65535 wraps to 65534 and is cut to 32, and 65535 + 2 wraps
        // to 1.
        for (const Case& c : {Case{"left of the target", {65526, 2, 20, 4}},
                              Case{"beyond the right edge", {120, 2, 20, 4}},
                              Case{"below the target", {2, 30, 4, 4}},
                              Case{"wrapping at both ends", {65535, 65535, 65535, 2}}}) {
            Fixture f(32, 20);
            const std::vector<Pixel> before = f.canvas.Snapshot();
            Placed a(c.rect, 5);
            f.target.transform.children = {&a};
            // True although no pixel changes: the result tells that an element was dirty, not that
            // something was drawn.
            EXPECT_TRUE(f.target.Render(0)) << c.name;
            const std::vector<Pixel> after = f.canvas.Snapshot();
            EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin(), SamePixel))
                << c.name;
            EXPECT_TRUE(f.canvas.GuardsIntact()) << c.name;
        }
    }

    TEST(Rendertarget, ElementWhoseEndWrapsIsNotDrawnInOthersDirtyRectangles) {
        struct Case {
            const char* name;
            ScaleData2D rect;
        };
        // End = start + extent in 16 bits lands before the start: the element covers nothing.
        for (const Case& c :
             {Case{"width wraps", {5, 3, 65535, 1}}, Case{"height wraps", {3, 5, 1, 65534}}}) {
            Fixture f(20, 20);
            // Makes the whole target dirty, so the wrapped element is tested against a dirty
            // rectangle that contains its starting corner.
            Placed background({0, 0, 20, 20}, 1, 0);
            // In the first case 5 + 65535 wraps to 4, before the start at 5; in the second 5 +
            // 65534 wraps to 3. A column or row count taken as end minus start would be negative,
            // so the overlap must be found empty before anything is copied.
            Placed wrapped(c.rect, 2, 1);
            f.target.transform.children = {&background, &wrapped};
            ASSERT_TRUE(f.target.Render(0));
            for (std::size_t y = 0; y < 20; y++) {
                for (std::size_t x = 0; x < 20; x++) {
                    ASSERT_TRUE(SamePixel(f.canvas.at(x, y), Expected(background.scaled, 1, x, y)))
                        << c.name << " " << x << "," << y;
                }
            }
        }
    }

    TEST(Rendertarget, ZeroWidthHidesSubtreeButClearsItsRectangles) {
        Fixture f(40, 40);
        Placed parent({0, 0, 20, 20}, 1);
        Placed child({5, 5, 10, 10}, 2);
        parent.children = {&child};
        f.target.transform.children = {&parent};
        ASSERT_TRUE(f.target.Render(0));
        EXPECT_TRUE(SamePixel(f.canvas.at(5, 5), Expected(child.scaled, 2, 5, 5)));

        // The parent's new rectangle is empty, but its old one, {0, 20, 0, 20}, is still dirty and
        // gets cleared, including the part the child covered.
        parent.MoveTo({0, 0, 0, 20}, 1);
        // Makes the child dirty in its own right. Its rectangle may be cleared, but the zero-width
        // parent must keep it from being drawn again.
        child.redraw[0] = true;
        ASSERT_TRUE(f.target.Render(0));
        for (std::size_t y = 0; y < 20; y++) {
            for (std::size_t x = 0; x < 20; x++) {
                ASSERT_TRUE(SamePixel(f.canvas.at(x, y), clear)) << x << "," << y;
            }
        }
        // The first column right of the old rectangle keeps its pattern, so clearing stops at the
        // exclusive end.
        EXPECT_TRUE(SamePixel(f.canvas.at(20, 0), Pixel(20, 0, 7, 0x80 | 20)));
    }

    TEST(Rendertarget, HigherZWinsOverlapWhateverItsOpaqueValue) {
        for (OpaqueType opaque :
             {OpaqueType::FullyOpaque, OpaqueType::SemiOpaque, OpaqueType::Transparent}) {
            Fixture f(30, 30);
            // Listed first but with the higher z, so drawing in list order would put it
            // underneath.
            Placed top({10, 10, 10, 10}, 2, 2, opaque);
            Placed bottom({0, 0, 15, 15}, 1, 1, OpaqueType::FullyOpaque);
            top.buffer.assign(100, Pixel(9, 9, 9, 0)); // alpha 0 replaces too: nothing blends
            f.target.transform.children = {&top, &bottom};
            ASSERT_TRUE(f.target.Render(0));
            // (12, 12) lies in both rectangles, (9, 9) only in the bottom one and (19, 19) only in
            // the top one.
            EXPECT_TRUE(SamePixel(f.canvas.at(12, 12), Pixel(9, 9, 9, 0)));
            EXPECT_TRUE(SamePixel(f.canvas.at(9, 9), Expected(bottom.scaled, 1, 9, 9)));
            EXPECT_TRUE(SamePixel(f.canvas.at(19, 19), Pixel(9, 9, 9, 0)));
            // Render sorts the children list itself by rising z, so callers can't rely on their
            // insertion order afterwards.
            EXPECT_EQ(f.target.transform.children, (std::vector<Transform2D*>{&bottom, &top}));
        }
    }

    TEST(Rendertarget, UnknownOpaqueValueDrawsChildrenOnly) {
        Fixture f(30, 30);
        Placed hidden({0, 0, 20, 20}, 1, 0, static_cast<OpaqueType>(3));
        Placed child({5, 5, 5, 5}, 2);
        hidden.children = {&child};
        f.target.transform.children = {&hidden};
        ASSERT_TRUE(f.target.Render(0));
        // Collecting dirty rectangles does not depend on the opaque value: the area is cleared
        // even though the element's image is not copied into it.
        EXPECT_TRUE(SamePixel(f.canvas.at(0, 0), clear));
        EXPECT_TRUE(SamePixel(f.canvas.at(19, 19), clear));
        EXPECT_TRUE(SamePixel(f.canvas.at(7, 7), Expected(child.scaled, 2, 7, 7)));
    }

    TEST(Rendertarget, RedrawFlagAloneDirtiesCurrentRectangleTwice) {
        Target target(50, 50);
        Placed a({5, 6, 7, 8}, 1);
        a.oldScaled[0] = a.scaled;
        a.redraw[0] = true;
        std::vector<ClipRect> clipRects;
        target.AddOldRects(&a, 0, clipRects);
        // The current and the remembered rectangle are both added without a check for duplicates,
        // so an element that is flagged but has not moved yields the same one twice.
        EXPECT_EQ(clipRects, (std::vector<ClipRect>{{5, 12, 6, 14}, {5, 12, 6, 14}}));
        EXPECT_FALSE(a.redraw[0]);
        clipRects.clear();
        // The first call consumed the flag, so collecting rectangles can't be repeated for the
        // same frame.
        target.AddOldRects(&a, 0, clipRects);
        EXPECT_TRUE(clipRects.empty());
    }

    TEST(Rendertarget, AddOldRectsWalksNonDrawableElementsInCurrentOrder) {
        Target target(50, 50);
        Transform2D group;
        Placed a({0, 0, 2, 2}, 1, 5), b({10, 10, 2, 2}, 2, 1);
        group.children = {&a, &b};
        std::vector<ClipRect> clipRects;
        target.AddOldRects(&group, 0, clipRects);
        // Each new element adds its rectangle and then its still zero oldScaled, which is empty;
        // the group has no image and adds nothing. With z 5 before z 1, the list is walked as
        // stored.
        EXPECT_EQ(clipRects, (std::vector<ClipRect>{
                                 {0, 2, 0, 2}, {0, 0, 0, 0}, {10, 12, 10, 12}, {0, 0, 0, 0}}));
        EXPECT_EQ(group.children, (std::vector<Transform2D*>{&a, &b}));
    }

    TEST(Rendertarget, PaintersOrderFinishesEachSubtreeBeforeTheNextSibling) {
        Fixture f(30, 30);
        Placed first({0, 0, 10, 10}, 1, 1);
        // Its z of 9 counts only among its own siblings, so it can't rise above second, whose z of
        // 2 beats its parent's 1.
        Placed firstChild({5, 5, 10, 10}, 2, 9);
        Placed second({8, 8, 10, 10}, 3, 2);
        Transform2D group; // not drawable, still sorts and draws its children
        Placed late({20, 20, 5, 5}, 4, 7), early({18, 18, 5, 5}, 5, 3);
        first.children = {&firstChild};
        group.anchor.z = 0;
        group.children = {&late, &early};
        f.target.transform.children = {&second, &first, &group};
        ASSERT_TRUE(f.target.Render(0));
        // first, firstChild and second all cover (9, 9), so this pixel tells whether the whole
        // subtree of first was finished before second was drawn.
        EXPECT_TRUE(SamePixel(f.canvas.at(9, 9), Expected(second.scaled, 3, 9, 9)));
        EXPECT_TRUE(SamePixel(f.canvas.at(6, 6), Expected(firstChild.scaled, 2, 6, 6)));
        EXPECT_TRUE(SamePixel(f.canvas.at(4, 4), Expected(first.scaled, 1, 4, 4)));
        // Both children of the group cover (21, 21), where z 7 goes over z 3; (19, 19) belongs to
        // early alone.
        EXPECT_TRUE(SamePixel(f.canvas.at(21, 21), Expected(late.scaled, 4, 21, 21)));
        EXPECT_TRUE(SamePixel(f.canvas.at(19, 19), Expected(early.scaled, 5, 19, 19)));
        EXPECT_EQ(f.target.transform.children,
                  (std::vector<Transform2D*>{&group, &first, &second}));
        EXPECT_EQ(group.children, (std::vector<Transform2D*>{&early, &late}));
    }

    TEST(Rendertarget, OnlyDirtyRectanglesAreRedrawn) {
        Fixture f(40, 40);
        Placed background({0, 0, 40, 40}, 1, 0);
        Placed mover({2, 2, 4, 4}, 2, 1);
        f.target.transform.children = {&background, &mover};
        ASSERT_TRUE(f.target.Render(0));
        f.canvas.Pattern(11);
        const std::vector<Pixel> before = f.canvas.Snapshot();
        mover.MoveTo({20, 30, 4, 4}, 2);
        ASSERT_TRUE(f.target.Render(0));
        const ClipRect now{20, 24, 30, 34}, old{2, 6, 2, 6};
        for (std::size_t y = 0; y < 40; y++) {
            for (std::size_t x = 0; x < 40; x++) {
                Pixel want = before[y * 40 + x];
                if (Inside(now, x, y)) {
                    want = Expected(mover.scaled, 2, x, y);
                } else if (Inside(old, x, y)) {
                    // The vacated area shows the background again although the background itself
                    // did not change: an element is redrawn wherever it meets a dirty rectangle,
                    // and only there.
                    want = Expected(background.scaled, 1, x, y);
                }
                ASSERT_TRUE(SamePixel(f.canvas.at(x, y), want)) << x << "," << y;
            }
        }
    }

    TEST(Rendertarget, FramesAreAccountedSeparately) {
        Canvas frames[3] = {Canvas(8, 8), Canvas(8, 8), Canvas(8, 8)};
        Rendertarget<std::uint8_t, 4, 4, 3> target(8, 8);
        for (int i = 0; i < 3; i++) {
            target.buffer[i] = frames[i].data();
        }
        // Redraw state is kept for three frames here, matching the target's three buffers, so
        // drawing one frame leaves the others pending.
        RenderingElement2DBase<std::uint8_t, 3> a;
        a.scaled = {1, 1, 2, 2};
        a.buffer.assign(4, Pixel(1, 2, 3, 4));
        target.transform.children = {&a};
        EXPECT_TRUE(target.Render(0));
        EXPECT_FALSE(target.Render(0));
        EXPECT_TRUE(target.Render(2));
        EXPECT_TRUE(SamePixel(frames[2].at(1, 1), Pixel(1, 2, 3, 4)));
        // Drawing frame 2 must not write to the memory of frame 1, nor settle it: the Render(1)
        // below still finds the element dirty.
        EXPECT_FALSE(SamePixel(frames[1].at(1, 1), Pixel(1, 2, 3, 4)));
        EXPECT_TRUE(target.Render(1));
        EXPECT_FALSE(target.Render(2));
    }

    TEST(Rendertarget, DefaultTargetDrawsNothingUntilReinitialised) {
        Target target;
        EXPECT_EQ(target.sizeX, 0);
        EXPECT_EQ(target.sizeY, 0);
        EXPECT_EQ(target.transform.scaled, (ScaleData2D{0, 0, 0, 0}));
        EXPECT_EQ(target.buffer[0], nullptr);
        Placed a({0, 0, 4, 4}, 1);
        target.transform.children = {&a};
        // Dirty, but every rectangle is clipped away, so the missing pixel memory is untouched.
        EXPECT_TRUE(target.Render(0));

        Canvas canvas(12, 6);
        target.buffer[0] = canvas.data();
        // Assigning a fresh target replaces the size and the root and empties the children, but
        // keeps the pixel pointer set just before. The elements therefore have to be linked again.
        target = Target(12, 6);
        EXPECT_EQ(target.sizeX, 12);
        EXPECT_EQ(target.sizeY, 6);
        EXPECT_EQ(target.transform.scaled, (ScaleData2D{0, 0, 12, 6}));
        EXPECT_TRUE(target.transform.children.empty());
        EXPECT_EQ(target.buffer[0], canvas.data());

        target.transform.children = {&a};
        // The earlier Render consumed the flag although everything was clipped away, and the
        // rectangle has not changed since, so without this line nothing would be dirty.
        a.redraw[0] = true;
        EXPECT_TRUE(target.Render(0));
        EXPECT_TRUE(SamePixel(canvas.at(3, 3), Expected(a.scaled, 1, 3, 3)));

        target.Initialize(3, 2);
        EXPECT_TRUE(target.transform.children.empty());
        EXPECT_EQ(target.transform.scaled, (ScaleData2D{0, 0, 3, 2}));
        EXPECT_EQ(target.buffer[0], canvas.data());
        EXPECT_TRUE(canvas.GuardsIntact());
    }

    TEST(Rendertarget, ForeignDirtyRectanglesAreCutAtTheTarget) {
        Fixture f(10, 10);
        Placed a({0, 0, 10, 10}, 6);
        // Passes rectangles that reach far past the 10 by 10 target, bypassing the clipping done
        // while collecting them. Cut down, they are {0, 10, 0, 10} and {5, 10, 9, 10}; their
        // overlap is merely copied twice.
        f.target.RenderElement(&a, 0,
                               std::vector<ClipRect>{{0, 65535, 0, 65535}, {5, 65535, 9, 200}});
        for (std::size_t y = 0; y < 10; y++) {
            for (std::size_t x = 0; x < 10; x++) {
                ASSERT_TRUE(SamePixel(f.canvas.at(x, y), Expected(a.scaled, 6, x, y)));
            }
        }
        EXPECT_TRUE(f.canvas.GuardsIntact());
    }

#ifndef NDEBUG
    // Compiled only without NDEBUG, since assert expands to nothing when that macro is defined and
    // the expected death would not happen.
    TEST(RendertargetDeathTest, ElementImageSmallerThanItsRectangleAsserts) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Fixture f(10, 10);
        Placed a({0, 0, 5, 5}, 1);
        // A 5 by 5 rectangle needs 25 pixels, so the image is exactly one short.
        a.buffer.resize(24);
        f.target.transform.children = {&a};
        EXPECT_DEATH(f.target.Render(0), "buffer");
    }
#endif
} // namespace
