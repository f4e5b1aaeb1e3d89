/*
 * Checks how an anchor and a parent rectangle turn into a 16-bit pixel rectangle, and how that
 * result travels down a tree. Scale does the arithmetic, ScaleElement stores the same result in
 * scaled, and Wrap16 defines how a float becomes a 16-bit value. UpdatePosition places an element
 * from its parent's scaled and then passes itself on as the parent of its children, so a parent
 * has to be placed before its descendants. It has one virtual overload per target frame count, and
 * a pass must stay with the overload it started in.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>
#include "support/render2d_support.h"

using namespace Velmora;

namespace {
    struct LayoutCase {
        const char* name;
        ScaleData2D parent;
        // Arguments run x, y, width, height, offsetX, offsetY, z, maintainAspectRatio. The first
        // four are fractions of the parent; the offsets are fractions of the element's own size.
        Anchor2D anchor;
        ScaleData2D expected;
    };

    TEST(Transform2D, LayoutTable) {
        // Size is parent size times fraction, and position is parent start plus anchor point minus
        // offset times size. The first case gives width 1280 * 0.25 = 320 and x = 640 - 0.5 * 320
        // = 480. With aspect kept, both sizes are based on the shorter parent side: 720 * 0.25 =
        // 180, so x = 640 - 90 = 550. Sizes are truncated before the offset is applied: a width of
        // 25.5 becomes 25, so x is 50 - 25 = 25, where the untruncated width would give 24.
        const LayoutCase cases[] = {
            {"centred quarter",
             {0, 0, 1280, 720},
             Anchor2D(0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.5f, 0, false),
             {480, 270, 320, 180}},
            {"aspect uses shorter height",
             {0, 0, 1280, 720},
             Anchor2D(0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 0.5f, 0, true),
             {550, 270, 180, 180}},
            {"aspect on a square uses width",
             {0, 0, 400, 400},
             Anchor2D(0, 0, 0.5f, 0.25f, 0, 0, 0, true),
             {0, 0, 200, 100}},
            {"aspect on a tall parent uses width",
             {0, 0, 300, 600},
             Anchor2D(0, 0, 0.5f, 0.5f, 0, 0, 0, true),
             {0, 0, 150, 150}},
            {"anchor point uses full size with aspect",
             {0, 0, 1000, 500},
             Anchor2D(0.5f, 0.5f, 0.1f, 0.1f, 0, 0, 0, true),
             {500, 250, 50, 50}},
            {"identity under an offset parent",
             {10, 20, 100, 50},
             Anchor2D(0, 0, 1, 1, 0, 0, 0, false),
             {10, 20, 100, 50}},
            {"width truncates",
             {0, 0, 100, 100},
             Anchor2D(0, 0, 0.333f, 0.999f, 0, 0, 0, false),
             {0, 0, 33, 99}},
            {"left edge -0.5 truncates to 0",
             {0, 0, 100, 100},
             Anchor2D(0, 0, 0.01f, 0.01f, 0.5f, 0, 0, false),
             {0, 0, 1, 1}},
            {"left edge -10 wraps",
             {0, 0, 100, 100},
             Anchor2D(0, 0, 0.2f, 0.2f, 0.5f, 0.5f, 0, false),
             {65526, 65526, 20, 20}},
            {"pivot uses the truncated width",
             {0, 0, 100, 100},
             Anchor2D(0.5f, 0, 0.255f, 0.1f, 1, 0, 0, false),
             {25, 0, 25, 10}},
            {"pivot at the right edge",
             {0, 0, 200, 100},
             Anchor2D(1, 1, 0.25f, 0.5f, 1, 1, 0, false),
             {150, 50, 50, 50}},
            {"zero parent",
             {5, 6, 0, 0},
             Anchor2D(0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 0, false),
             {5, 6, 0, 0}},
            {"size wraps past 2^16",
             {0, 0, 1000, 1000},
             Anchor2D(0, 0, 70, 1, 0, 0, 0, false),
             {0, 0, static_cast<std::uint16_t>(70000 - 65536), 1000}},
            {"out of int range stores 0",
             {0, 0, 1000, 1000},
             Anchor2D(0, 0, 1e30f, -1e30f, 0, 0, 0, false),
             {0, 0, 0, 0}},
        };
        for (const LayoutCase& c : cases) {
            // The parent's rectangle is written directly, so only the element's own step is under
            // test.
            Transform2D parent;
            parent.scaled = c.parent;
            Transform2D element(c.anchor);
            element.ScaleElement(parent);
            EXPECT_EQ(element.scaled, c.expected) << c.name;
            EXPECT_EQ(Transform2D::Scale(c.anchor, c.parent), c.expected) << c.name;
        }
    }

    TEST(Transform2D, Wrap16TruncatesTowardZeroThenWraps) {
        struct Case {
            float value;
            std::uint16_t expected;
        };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // Values go through a 32-bit integer: -10 keeps its low 16 bits, 65536 - 10 = 65526.
        // 2147483520 is the largest float below 2^31 and still fits, leaving 65408. From 2^31 on,
        // and for NaN and the infinities, a plain conversion would be undefined behaviour in C++,
        // so 0 is expected instead.
        for (Case c :
             {Case{0.0f, 0}, Case{33.3f, 33}, Case{-0.5f, 0}, Case{-0.99f, 0}, Case{-1.0f, 65535},
              Case{-10.0f, 65526}, Case{65535.9f, 65535}, Case{65536.0f, 0}, Case{65537.5f, 1},
              Case{-65536.0f, 0}, Case{2147483520.0f, 65408}, Case{-2147483648.0f, 0},
              Case{2147483648.0f, 0}, Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}}) {
            EXPECT_EQ(Transform2D::Wrap16(c.value), c.expected) << c.value;
        }
    }

    TEST(Transform2D, ComputesInSinglePrecision) {
        // 1 + 2^24 is not a float: single precision rounds it to 2^24, whose low 16 bits are 0
        // (double precision would give 1).
        const ScaleData2D parent{1, 0, 32768, 100};
        // 512 * 32768 is exactly 2^24, to which the parent's x of 1 is added. The zero width and
        // offset keep any other term out of the sum.
        const Anchor2D anchor(512, 0, 0, 0, 0, 0, 0, false);
        EXPECT_EQ(Transform2D::Scale(anchor, parent).x, 0);
    }

    TEST(Transform2D, DefaultAnchorIsZero) {
        // With zero width and height, an element that was never given an anchor is laid out to an
        // empty rectangle.
        Anchor2D anchor;
        EXPECT_EQ(anchor.x, 0);
        EXPECT_EQ(anchor.width, 0);
        EXPECT_EQ(anchor.offsetY, 0);
        EXPECT_EQ(anchor.z, 0);
        EXPECT_FALSE(anchor.maintainAspectRatio);
        Transform2D element;
        EXPECT_TRUE(element.children.empty());
        EXPECT_EQ(element.scaled, (ScaleData2D{0, 0, 0, 0}));
    }

    // Records the order in which elements are placed and the parent rectangle they saw.
    struct Recorder : Transform2D {
        using Transform2D::Transform2D;
        // Shared between recorders and owned by the test; when null, calls are counted but no
        // order is kept.
        std::vector<const Recorder*>* order = nullptr;
        ScaleData2D parentSeen;
        int oneFrameCalls = 0;
        int threeFrameCalls = 0;
        // Note runs before the base call because the base call descends into the children. The
        // other way round, the list would come out children first.
        void UpdatePosition(RendertargetBase<1>& window, Transform2D& parent) override {
            oneFrameCalls++;
            Note(parent);
            Transform2D::UpdatePosition(window, parent);
        }
        // Both overloads are overridden so that the counters show which one a pass used;
        // overriding just one would also hide the other name in this struct.
        void UpdatePosition(RendertargetBase<3>& window, Transform2D& parent) override {
            threeFrameCalls++;
            Note(parent);
            Transform2D::UpdatePosition(window, parent);
        }
        void Note(const Transform2D& parent) {
            // Copies the rectangle as it is at the moment of the call, so a later change to the
            // parent doesn't alter what was recorded.
            parentSeen = parent.scaled;
            if (order) {
                order->push_back(this);
            }
        }
    };

    TEST(Transform2D, PreOrderWithParentsNewRectangle) {
        render2d::Target target(200, 100);
        std::vector<const Recorder*> order;
        Recorder child(Anchor2D(0.5f, 0, 0.5f, 1, 0, 0, 0, false));
        Recorder grandchild(Anchor2D(0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, false));
        Recorder sibling(Anchor2D(0, 0, 0.1f, 0.1f, 0, 0, 0, false));
        for (Recorder* r : {&child, &grandchild, &sibling}) {
            r->order = &order;
        }
        child.children = {&grandchild};
        target.transform.children = {&child, &sibling};
        // The pass starts at the root's children: the root already got its rectangle from the
        // target's constructor.
        for (Transform2D* top : target.transform.children) {
            top->UpdatePosition(target, target.transform);
        }
        EXPECT_EQ(order, (std::vector<const Recorder*>{&child, &grandchild, &sibling}));
        EXPECT_EQ(child.scaled, (ScaleData2D{100, 0, 100, 100}));
        // The child started with a zero rectangle, so equality shows it was placed before its own
        // child was visited. The grandchild's x is then 100 + 0.5 * 100 = 150.
        EXPECT_EQ(grandchild.parentSeen, child.scaled);
        EXPECT_EQ(grandchild.scaled, (ScaleData2D{150, 50, 50, 50}));

        // Moving the child moves the grandchild in the same pass.
        child.anchor.x = 0;
        child.UpdatePosition(target, target.transform);
        EXPECT_EQ(child.scaled, (ScaleData2D{0, 0, 100, 100}));
        EXPECT_EQ(grandchild.scaled, (ScaleData2D{50, 50, 50, 50}));
        // One call per pass, so no element is placed twice in a pass.
        EXPECT_EQ(grandchild.oneFrameCalls, 2);
        EXPECT_EQ(grandchild.threeFrameCalls, 0);
    }

    TEST(Transform2D, ThreeFrameOverloadReachesDerivedChildren) {
        RendertargetBase<3> target(64, 32);
        // A plain Transform2D at the top shows that the base implementation itself descends
        // through the virtual call and hands the three-frame target on. Half of 64 by 32 gives the
        // child 32 by 16.
        Transform2D plain(Anchor2D(0, 0, 0.5f, 0.5f, 0, 0, 0, false));
        Recorder child(Anchor2D(0, 0, 1, 1, 0, 0, 0, false));
        plain.children = {&child};
        plain.UpdatePosition(target, target.transform);
        EXPECT_EQ(child.threeFrameCalls, 1);
        EXPECT_EQ(child.oneFrameCalls, 0);
        EXPECT_EQ(child.scaled, (ScaleData2D{0, 0, 32, 16}));
    }

    TEST(Transform2D, SizedTargetRootCoversTarget) {
        render2d::Target target(321, 123);
        EXPECT_EQ(target.transform.scaled, (ScaleData2D{0, 0, 321, 123}));
        // Width and height of 1 at position 0 make the root's anchor the identity, unlike the
        // all-zero default anchor, under which laying out the root would collapse it.
        EXPECT_EQ(target.transform.anchor.width, 1);
        EXPECT_EQ(target.transform.anchor.height, 1);
        EXPECT_EQ(target.transform.anchor.x, 0);
        EXPECT_FALSE(target.transform.anchor.maintainAspectRatio);
        // The root laid out against itself keeps its rectangle.
        EXPECT_EQ(Transform2D::Scale(target.transform.anchor, target.transform.scaled),
                  target.transform.scaled);
    }
} // namespace
