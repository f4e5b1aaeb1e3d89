// Fuzzes the software render target: the input bytes build an element tree and then drive
// anchor changes, redraw flags, opaque values, reordering, detaching and re-attaching, raw
// (wrapping) rectangles, layout passes, target re-initialisation, renders and direct
// RenderElement calls with arbitrary dirty rectangles. Target memory has poisoned guard zones
// and element images are exactly as large as their rectangles, so AddressSanitizer reports
// any access outside them; after every draw, pixels outside the dirty rectangles must be as
// they were, and the other frames' memory untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include "support/render2d_support.h"

using namespace Velmora;
using render2d::Canvas;
using render2d::Pixel;

namespace {
    // Largest sizes Resize draws. A small target keeps the full copies made around draws cheap: 96
    // by 72 is 6912 pixels of four bytes a frame.
    constexpr std::uint16_t kMaxWidth = 96;
    constexpr std::uint16_t kMaxHeight = 72;
    constexpr int kMaxNodes = 24;
    // Limits Build only: a parent there has at most four node ancestors, so a new node has at most
    // five. Reattach does not apply the limit, so later chains can grow longer.
    constexpr int kMaxDepth = 5;
    constexpr int kMaxOperations = 64;
    // Images of huge (wrapped) rectangles are cut to this many pixels to bound memory.
    constexpr std::size_t kMaxElementPixels = 1 << 16;

    // Aborts rather than returns, so that libFuzzer takes the input as a crash and keeps it.
    [[noreturn]] void Fail(const char* what) {
        std::fprintf(stderr, "rendertarget fuzzer: %s\n", what);
        std::abort();
    }

    [[noreturn]] void Fail(const char* what, std::size_t x, std::size_t y) {
        std::fprintf(stderr, "rendertarget fuzzer: %s (pixel %zu,%zu)\n", what, x, y);
        std::abort();
    }

    void Check(bool condition, const char* what) {
        if (!condition) {
            Fail(what);
        }
    }

    // What the run exercised, printed at exit.
    struct Coverage {
        std::size_t renders = 0;
        std::size_t dirtyRenders = 0;
        std::size_t directDraws = 0;
        // Counts pixels whose value differs after a draw; writing the value already there does not
        // count.
        std::size_t pixelsWritten = 0;
    } coverage;

    void PrintCoverage() {
        std::fprintf(stderr,
                     "rendertarget fuzzer: %zu renders (%zu with dirty rectangles), %zu direct "
                     "draws, %zu pixels changed\n",
                     coverage.renders, coverage.dirtyRenders, coverage.directDraws,
                     coverage.pixelsWritten);
    }

    // Pixels a draw may write: the union of some rectangles, clipped to the target.
    struct Mask {
        // One byte per pixel, row by row without padding, so bits[i] belongs to the same pixel as
        // canvas word i.
        std::uint16_t sizeX, sizeY;
        std::vector<std::uint8_t> bits;
        Mask(std::uint16_t sizeX, std::uint16_t sizeY)
            : sizeX(sizeX), sizeY(sizeY), bits(std::size_t{sizeX} * sizeY) {}
        // On a 96 by 72 target, left 10, right 200, top 5, bottom 8 marks columns 10 to 95 of rows
        // 5 to 7. An inverted or outlying rectangle marks nothing; without the r.left < right test
        // the length right - r.left would wrap to a huge value.
        void Add(const ClipRect& r) {
            const std::size_t right = std::min<std::size_t>(r.right, sizeX);
            const std::size_t bottom = std::min<std::size_t>(r.bottom, sizeY);
            for (std::size_t y = r.top; y < bottom && r.left < right; y++) {
                std::memset(bits.data() + y * sizeX + r.left, 1, right - r.left);
            }
        }
    };

    template <std::uint8_t Frames> class Scene {
    public:
        using Drawable = RenderingElement2DBase<std::uint8_t, Frames>;
        using Target = Rendertarget<std::uint8_t, 4, 4, Frames>;

        // Gives the target its size and pixel memory before Build attaches anything to it.
        explicit Scene(FuzzedDataProvider& in) : in(in) {
            Resize(Size(kMaxWidth), Size(kMaxHeight));
        }
        // Members are destroyed in reverse order, nodes before target, so the target would
        // otherwise be left with pointers to freed elements.
        ~Scene() {
            // The target refers to nodes; take them out before they go.
            target.transform.children.clear();
        }

        // Makes 1 to 24 nodes, about eight in ten drawable and the rest plain transforms. A parent
        // is the root or an earlier node, so no cycle can arise here.
        void Build() {
            const int count = in.ConsumeIntegralInRange(1, kMaxNodes);
            for (int i = 0; i < count; i++) {
                Node node;
                if (in.ConsumeIntegralInRange(0, 9) < 8) {
                    node.element = std::make_unique<Drawable>(RandomAnchor(), RandomOpaque());
                } else {
                    node.element = std::make_unique<Transform2D>(RandomAnchor());
                }
                // The node goes into the vector before Attach looks it up by index. Later growth
                // of the vector moves the unique_ptr, not the element, so the pointers kept in
                // child lists stay valid.
                nodes.push_back(std::move(node));
                Attach(static_cast<int>(nodes.size()) - 1, PickParent(i));
            }
        }

        // Ends after 64 operations or when the input runs out. Operations follow one another
        // freely, so a draw may come without a layout after a change of anchor, size or tree.
        void Run() {
            for (int op = 0; op < kMaxOperations && in.remaining_bytes() > 0; op++) {
                switch (in.ConsumeIntegralInRange(0, 11)) {
                case 0:
                    Pick().element->anchor = RandomAnchor();
                    break;
                case 1:
                    // Plain transforms have no redraw flags; for them the operation does nothing.
                    if (Drawable* d = AsDrawable(Pick())) {
                        d->redraw[Frame()] = true;
                    }
                    break;
                case 2:
                    if (Drawable* d = AsDrawable(Pick())) {
                        d->opaque = RandomOpaque();
                    }
                    break;
                case 3:
                    Reorder(ChildrenOf(PickParentOrRoot()));
                    break;
                case 4:
                    Detach(PickIndex());
                    break;
                case 5:
                    Reattach(PickIndex());
                    break;
                case 6:
                    // Sets the rectangle directly, without UpdatePosition, so that values anchors
                    // rarely give can reach a draw.
                    Pick().element->scaled = WildRect();
                    break;
                case 7:
                case 8:
                    Layout();
                    break;
                case 9:
                    Resize(Size(kMaxWidth), Size(kMaxHeight));
                    break;
                case 10:
                    DrawDirect(Frame());
                    break;
                default:
                    Render(Frame());
                    break;
                }
            }
            // Whatever the operations were, even none, the run ends with a layout and a checked
            // render.
            Layout();
            Render(Frame());
        }

    private:
        struct Node {
            std::unique_ptr<Transform2D> element;
            // Index into nodes, or one of the two negative values below. It mirrors the child
            // lists that the target walks, so Attach and Detach have to change both together.
            int parent = kDetached;
        };
        // Both special values are negative, so walks up the tree that run while the index is at
        // least 0 stop at either.
        static constexpr int kRoot = -1;
        static constexpr int kDetached = -2;

        FuzzedDataProvider& in;
        std::uint16_t sizeX = 0;
        std::uint16_t sizeY = 0;
        // Holds plain pointers only: its buffers point into canvases and its child list into
        // nodes, so both have to be kept in step with it.
        Target target;
        std::vector<std::unique_ptr<Canvas>> canvases;
        std::vector<Node> nodes;
        // Every pixel a value of its own, laid into a frame before each draw so that any
        // stray write shows.
        std::vector<Pixel> pattern;

        // Gives 0 about one time in sixteen, so that targets without pixels are drawn to as well;
        // otherwise 1 to high.
        std::uint16_t Size(std::uint16_t high) {
            return in.ConsumeIntegralInRange<std::uint8_t>(0, 15) == 0
                       ? 0
                       : in.ConsumeIntegralInRange<std::uint16_t>(1, high);
        }
        // With a single frame the range is 0 to 0, so the result is 0.
        std::uint8_t Frame() { return in.ConsumeIntegralInRange<std::uint8_t>(0, Frames - 1); }

        float Fraction(float low, float high) {
            if (in.ConsumeIntegralInRange(0, 15) == 0) {
                // Any bit pattern: NaN, infinities, huge values.
                const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
                float value;
                std::memcpy(&value, &bits, sizeof value);
                return value;
            }
            return in.ConsumeFloatingPointInRange(low, high);
        }

        Anchor2D RandomAnchor() {
            // Named locals fix the order in which the six floats are read from the input; as
            // constructor arguments their order would be up to the compiler.
            const float x = Fraction(-1.5f, 2.5f);
            const float y = Fraction(-1.5f, 2.5f);
            const float width = Fraction(0.0f, 1.6f);
            const float height = Fraction(0.0f, 1.6f);
            const float offsetX = Fraction(-1.0f, 2.0f);
            const float offsetY = Fraction(-1.0f, 2.0f);
            return Anchor2D(x, y, width, height, offsetX, offsetY,
                            in.ConsumeIntegral<std::uint8_t>(), in.ConsumeBool());
        }

        OpaqueType RandomOpaque() {
            // Three times in four a value from 0 to 2, otherwise any byte, so that the renderer
            // also meets values outside that range.
            return static_cast<OpaqueType>(in.ConsumeIntegralInRange(0, 3) == 3
                                               ? in.ConsumeIntegral<std::uint8_t>()
                                               : in.ConsumeIntegralInRange(0, 2));
        }

        // Rectangles the layout rarely makes: at the 16-bit wrap and around the edges.
        std::uint16_t WildCoordinate(std::uint16_t edge) {
            // The first case gives 65235 to 65535, where adding an extent wraps: 65500 + 100
            // becomes 64 in 16 bits. The second straddles the edge by three pixels and wraps too
            // when the edge is 0, as 0 - 1 becomes 65535.
            switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                return static_cast<std::uint16_t>(65535 - in.ConsumeIntegralInRange(0, 300));
            case 1:
                return static_cast<std::uint16_t>(edge + in.ConsumeIntegralInRange(-3, 3));
            case 2:
                return in.ConsumeIntegral<std::uint16_t>();
            default:
                return static_cast<std::uint16_t>(in.ConsumeIntegralInRange(0, edge + 10));
            }
        }
        std::uint16_t WildExtent() {
            // An extent near 65535 puts the wrapped end before the start: 10 + 65535 becomes 9.
            // The last case reaches 400, well past the largest target.
            switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                return static_cast<std::uint16_t>(65535 - in.ConsumeIntegralInRange(0, 300));
            case 1:
                return in.ConsumeIntegralInRange<std::uint16_t>(0, 2);
            case 2:
                return in.ConsumeIntegral<std::uint16_t>();
            default:
                return in.ConsumeIntegralInRange<std::uint16_t>(0, 400);
            }
        }
        ScaleData2D WildRect() {
            const std::uint16_t x = WildCoordinate(sizeX);
            const std::uint16_t y = WildCoordinate(sizeY);
            const std::uint16_t width = WildExtent();
            const std::uint16_t height = WildExtent();
            return ScaleData2D{x, y, width, height};
        }

        static Drawable* AsDrawable(const Node& node) {
            // Null for a plain transform, which callers have to test for.
            return dynamic_cast<Drawable*>(node.element.get());
        }

        // Needs at least one node, which Build ensures. Detached nodes can be picked too, so their
        // anchors, flags and children go on changing while they are out of the tree.
        int PickIndex() { return in.ConsumeIntegralInRange(0, static_cast<int>(nodes.size()) - 1); }
        Node& Pick() { return nodes[PickIndex()]; }

        int PickParentOrRoot() {
            // kRoot is -1, just below the first index, so one range covers the root and the nodes.
            return in.ConsumeIntegralInRange(kRoot, static_cast<int>(nodes.size()) - 1);
        }

        // Among the root and the first `count` nodes, one that is shallow enough.
        int PickParent(int count) {
            // The root is a candidate from the start, so the list is not empty and size() - 1
            // below cannot wrap.
            std::vector<int> candidates{kRoot};
            for (int j = 0; j < count; j++) {
                if (nodes[j].parent != kDetached && Depth(j) < kMaxDepth) {
                    candidates.push_back(j);
                }
            }
            return candidates[in.ConsumeIntegralInRange<std::size_t>(0, candidates.size() - 1)];
        }

        // Counts the nodes above this one; the root does not count, so a top-level node has depth
        // 0 and its child depth 1.
        int Depth(int index) const {
            int depth = 0;
            for (int p = nodes[index].parent; p >= 0; p = nodes[p].parent) {
                depth++;
            }
            return depth;
        }

        // A node counts as inside itself, since the walk starts at index and not at its parent.
        bool Inside(int index, int ancestor) const {
            for (int p = index; p >= 0; p = nodes[p].parent) {
                if (p == ancestor) {
                    return true;
                }
            }
            return false;
        }

        std::vector<Transform2D*>& ChildrenOf(int parent) {
            // Takes kRoot or a valid node index; kDetached has no list and would index the vector
            // with -2.
            return parent == kRoot ? target.transform.children : nodes[parent].element->children;
        }

        void Attach(int index, int parent) {
            // The node must not be in a list yet, or it would be drawn from two places. It goes
            // last among its new siblings.
            ChildrenOf(parent).push_back(nodes[index].element.get());
            nodes[index].parent = parent;
        }

        // Takes a node (with its subtree) out of the tree; its last pixels stay in the target.
        void Detach(int index) {
            Node& node = nodes[index];
            if (node.parent == kDetached) {
                return;
            }
            // Only the link to the parent is cut. Nodes below keep their parent indices, so they
            // do not read kDetached themselves; InTree finds out by walking up.
            std::erase(ChildrenOf(node.parent), node.element.get());
            node.parent = kDetached;
        }

        // Puts a detached node back under a parent outside its own subtree.
        void Reattach(int index) {
            if (nodes[index].parent != kDetached) {
                return;
            }
            std::vector<int> candidates{kRoot};
            for (int j = 0; j < static_cast<int>(nodes.size()); j++) {
                // The parent must lead up to the root, so the node is back in the tree at once. A
                // parent from the node's own subtree would close a cycle, and walks such as InTree
                // and CollectDirty would not end.
                if (j != index && InTree(j) && !Inside(j, index)) {
                    candidates.push_back(j);
                }
            }
            Attach(index,
                   candidates[in.ConsumeIntegralInRange<std::size_t>(0, candidates.size() - 1)]);
        }

        bool InTree(int index) const {
            // Follows parents until the root or a detached node. If A is detached and B is its
            // child, B's parent is still A's index, but the next step finds A detached and returns
            // false.
            int p = index;
            while (p >= 0) {
                if (nodes[p].parent == kDetached) {
                    return false;
                }
                p = nodes[p].parent;
            }
            return true;
        }

        void Reorder(std::vector<Transform2D*>& children) {
            if (children.size() < 2) {
                return;
            }
            if (in.ConsumeBool()) {
                std::reverse(children.begin(), children.end());
            } else {
                // Turns the order round by a random amount; an amount of 0 leaves it as it was.
                std::rotate(children.begin(),
                            children.begin() +
                                in.ConsumeIntegralInRange<std::size_t>(0, children.size() - 1),
                            children.end());
            }
        }

        void Layout() {
            // Called for the top-level elements only; whatever lies below them is left to
            // UpdatePosition.
            for (Transform2D* top : target.transform.children) {
                top->UpdatePosition(target, target.transform);
            }
        }

        // Re-initialises the target in place with a new size and fresh pixel memory, the way
        // an owner re-sizes a target, and puts the top-level elements back.
        void Resize(std::uint16_t newSizeX, std::uint16_t newSizeY) {
            sizeX = newSizeX;
            sizeY = newSizeY;
            // The child list is taken out first because assigning a new Target replaces it.
            // Elements keep their rectangles and records, so a draw before the next Layout meets
            // values made for the old size.
            std::vector<Transform2D*> topLevel = std::move(target.transform.children);
            target = Target(sizeX, sizeY);
            target.transform.children = std::move(topLevel);
            // Frees the old pixel memory. The target's buffers have to point to the new canvases
            // before any draw, which the loop sees to for each frame.
            canvases.clear();
            for (int frame = 0; frame < Frames; frame++) {
                canvases.push_back(std::make_unique<Canvas>(sizeX, sizeY));
                canvases.back()->Pattern(static_cast<std::uint8_t>(frame));
                target.buffer[frame] = canvases.back()->data();
            }
            // Taken from the last frame's canvas; Render lays this one pattern into whichever
            // frame it draws.
            pattern = canvases.back()->Snapshot();
        }

        // Every drawable's image exactly as large as its rectangle (cut to bound memory), so
        // that reading past it is a heap overflow.
        void FitImages() {
            for (Node& node : nodes) {
                Drawable* d = AsDrawable(node);
                if (!d) {
                    continue;
                }
                ScaleData2D& s = d->scaled;
                // Cuts the height and keeps the width: 300 by 400 is 120000 pixels, so the height
                // becomes 65536 / 300 = 218. A width of at most 65535 leaves at least one row. The
                // cut changes scaled itself, so it has to come before masks and records are made.
                if (s.width != 0 && std::size_t{s.width} * s.height > kMaxElementPixels) {
                    s.height = static_cast<std::uint16_t>(kMaxElementPixels / s.width);
                }
                const std::size_t pixels = std::size_t{s.width} * s.height;
                // The image depends on the pixel count alone, so swapping width and height keeps
                // it.
                if (d->buffer.size() != pixels) {
                    // The fill follows the size: 100 pixels give 3107, cut to the byte 35, so
                    // images of different sizes mostly differ in colour.
                    const auto tag = static_cast<std::uint8_t>(pixels * 31 + 7);
                    // A new vector rather than a resize, because a shrunk vector keeps spare
                    // capacity into which a read past the end could fall.
                    d->buffer = std::vector<Pixel>(pixels, Pixel(tag, 0x11, 0x22, 0xff));
                }
            }
        }

        // An element's rectangle clipped to the target the way a dirty rectangle is made:
        // sums in 16 bits, cut at the right and bottom edges.
        ClipRect DirtyRect(const ScaleData2D& s) const {
            // With sizeX 96, x 90 and width 20 end at 96 rather than 110. With x 65500 and width
            // 100 the sum wraps to 64, left of x, and Mask::Add marks nothing.
            return ClipRect{s.x, std::min(static_cast<std::uint16_t>(s.x + s.width), sizeX), s.y,
                            std::min(static_cast<std::uint16_t>(s.y + s.height), sizeY)};
        }

        void CollectDirty(Transform2D* element, std::uint8_t frame, Mask& mask, bool& any) const {
            if (auto* d = dynamic_cast<Drawable*>(element)) {
                // Dirty means moved or resized since this frame was last drawn, or flagged. Both
                // rectangles count: the new one is painted, and the old one has to show what lies
                // behind. It must be asked before the draw, which updates these records.
                if (!(d->scaled == d->oldScaled[frame]) || d->redraw[frame]) {
                    mask.Add(DirtyRect(d->scaled));
                    mask.Add(DirtyRect(d->oldScaled[frame]));
                    // Set even when both rectangles are empty or off the target, since Render's
                    // result is compared with this and not with the pixels changed.
                    any = true;
                }
            }
            // Children are visited whether or not their parent is dirty.
            for (Transform2D* child : element->children) {
                CollectDirty(child, frame, mask, any);
            }
        }

        struct Record {
            std::array<ScaleData2D, Frames> oldScaled;
            std::array<bool, Frames> redraw;
        };
        std::vector<Record> Records() const {
            std::vector<Record> records;
            for (const Node& node : nodes) {
                const Drawable* d = AsDrawable(node);
                // Plain transforms get an empty record, so that records[i] stays the record of
                // nodes[i].
                records.push_back(d ? Record{d->oldScaled, d->redraw} : Record{});
            }
            return records;
        }

        // Pixels outside the mask as they were; guards and the other frames untouched.
        void CheckWrites(std::uint8_t frame, const Mask& mask,
                         const std::vector<std::vector<Pixel>>& before) {
            for (int f = 0; f < Frames; f++) {
                Canvas& canvas = *canvases[f];
                Check(canvas.GuardsIntact(), "guard zone overwritten");
                const std::size_t bytes = canvas.count * sizeof(Pixel);
                // An unchanged frame is done after one comparison. The test for zero bytes comes
                // first, so that memcmp is not handed pointers of an empty canvas.
                if (bytes == 0 || std::memcmp(canvas.data(), before[f].data(), bytes) == 0) {
                    continue;
                }
                Check(f == frame, "pixel of another frame changed");
                // Pixels are compared as 32-bit words: the per-pixel path is the slow one.
                static_assert(sizeof(Pixel) == sizeof(std::uint32_t));
                const auto* now = reinterpret_cast<const unsigned char*>(canvas.data());
                const auto* was = reinterpret_cast<const unsigned char*>(before[f].data());
                for (std::size_t i = 0; i < canvas.count; i++) {
                    std::uint32_t a, b;
                    // Copying the bytes out reads a pixel as a word without breaking the aliasing
                    // rules.
                    std::memcpy(&a, now + i * sizeof a, sizeof a);
                    std::memcpy(&b, was + i * sizeof b, sizeof b);
                    coverage.pixelsWritten += a != b;
                    if (a != b && !mask.bits[i]) {
                        // Turns the index back into a position: on a target 96 wide, i = 200 is
                        // pixel 8,2.
                        Fail("pixel outside the dirty rectangles changed", i % sizeX, i / sizeX);
                    }
                }
            }
        }

        // Copies every frame, not just the drawn one, so that CheckWrites can tell when a draw
        // strays into another.
        std::vector<std::vector<Pixel>> Snapshots() {
            std::vector<std::vector<Pixel>> snapshots;
            for (auto& canvas : canvases) {
                snapshots.push_back(canvas->Snapshot());
            }
            return snapshots;
        }

        void Render(std::uint8_t frame) {
            // Comes before the masks and records, because it may change rectangles.
            FitImages();
            if (!pattern.empty()) {
                std::memcpy(static_cast<void*>(canvases[frame]->data()), pattern.data(),
                            pattern.size() * sizeof(Pixel));
            }
            // Everything the checks compare with is taken after the pattern is laid and before the
            // draw: the pixels, the records, and the mask from the old and new rectangles.
            const auto before = Snapshots();
            const auto records = Records();
            Mask mask(sizeX, sizeY);
            bool dirty = false;
            for (Transform2D* top : target.transform.children) {
                CollectDirty(top, frame, mask, dirty);
            }

            const bool rendered = target.Render(frame);
            coverage.renders++;
            coverage.dirtyRenders += rendered;

            // Checked both ways: a missed change fails, and so does a draw reported when nothing
            // had changed.
            Check(rendered == dirty, "Render's result does not tell whether anything was dirty");
            CheckWrites(frame, mask, before);
            const auto& top = target.transform.children;
            Check(std::is_sorted(top.begin(), top.end(),
                                 [](const Transform2D* a, const Transform2D* b) {
                                     return a->anchor.z < b->anchor.z;
                                 }),
                  "top-level elements not in z order after Render");
            for (std::size_t i = 0; i < nodes.size(); i++) {
                const Drawable* d = AsDrawable(nodes[i]);
                if (!d) {
                    continue;
                }
                // After a render each drawable in the tree has its present rectangle recorded for
                // this frame and its flag cleared, even if it lies wholly outside the target.
                if (InTree(static_cast<int>(i))) {
                    Check(d->oldScaled[frame] == d->scaled && !d->redraw[frame],
                          "an element in the tree was not accounted for");
                }
                for (int f = 0; f < Frames; f++) {
                    // Other frames still have to catch up on their own, and a detached element was
                    // not drawn, so their records must be exactly as before.
                    if (f != frame || !InTree(static_cast<int>(i))) {
                        Check(d->oldScaled[f] == records[i].oldScaled[f] &&
                                  d->redraw[f] == records[i].redraw[f],
                              "records of another frame or of a detached element changed");
                    }
                }
            }
        }

        // RenderElement with dirty rectangles anywhere in 16-bit space: it draws only inside
        // them (within the target) and changes no element's records.
        void DrawDirect(std::uint8_t frame) {
            FitImages();
            std::vector<ClipRect> rects;
            // From none to six rectangles. Left and right are drawn independently, as are top and
            // bottom, so many are inverted and must lead to no writes.
            for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; i--) {
                const std::uint16_t left = WildCoordinate(sizeX);
                const std::uint16_t right = WildCoordinate(sizeX);
                const std::uint16_t top = WildCoordinate(sizeY);
                const std::uint16_t bottom = WildCoordinate(sizeY);
                rects.push_back(ClipRect{left, right, top, bottom});
            }
            Mask mask(sizeX, sizeY);
            for (const ClipRect& r : rects) {
                mask.Add(r);
            }
            const auto before = Snapshots();
            const auto records = Records();

            coverage.directDraws++;
            // RenderElement is called here without Render, so the top level is put in z order
            // first.
            Target::SortByZ(target.transform.children);
            for (Transform2D* top : target.transform.children) {
                // Each call gets a list of its own, so whatever it does to it does not reach the
                // next element.
                target.RenderElement(top, frame, std::vector<ClipRect>(rects));
            }

            CheckWrites(frame, mask, before);
            for (std::size_t i = 0; i < nodes.size(); i++) {
                if (const Drawable* d = AsDrawable(nodes[i])) {
                    // Compares the records of all frames, for detached elements as well: only
                    // Render may update them.
                    Check(d->oldScaled == records[i].oldScaled && d->redraw == records[i].redraw,
                          "RenderElement changed an element's records");
                }
            }
        }
    };

    template <std::uint8_t Frames> void RunScene(FuzzedDataProvider& in) {
        // Every input gets a new scene, so nothing carries over to the next one except the
        // coverage counts.
        Scene<Frames> scene(in);
        scene.Build();
        scene.Run();
    }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, so the summary is registered a single
    // time.
    std::atexit(PrintCoverage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // About one input in four gets three frames; with a single frame the checks on other frames
    // have nothing to compare.
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        RunScene<3>(in);
    } else {
        RunScene<1>(in);
    }
    return 0;
}
