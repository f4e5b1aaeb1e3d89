module;
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>
export module Velmora.Graphics:Rendertarget;
import Velmora.Math;
import Velmora.Asset;
import :Transform2D;

export namespace Velmora {
    // A rectangle of target pixels; right and bottom are exclusive.
    struct ClipRect {
        std::uint16_t left = 0;
        std::uint16_t right = 0;
        std::uint16_t top = 0;
        std::uint16_t bottom = 0;

        bool Empty() const { return right <= left || bottom <= top; }
        bool operator==(const ClipRect&) const = default;
    };

    // A 2D element with pixels of its own, drawn by a render target of the same frame count.
    template <typename T, std::uint8_t Frames> struct RenderingElement2DBase : Transform2D {
        std::array<ScaleData2D, Frames> oldScaled{};
        std::array<bool, Frames> redraw{};
        std::vector<Vector<T, 4, 4>> buffer;
        OpaqueType opaque = OpaqueType::FullyOpaque;

        // A new element is flagged in every frame so that it shows in its first render.
        RenderingElement2DBase() { redraw.fill(true); }
        explicit RenderingElement2DBase(Anchor2D anchor,
                                        OpaqueType opaque = OpaqueType::FullyOpaque)
            : Transform2D(anchor), opaque(opaque) {
            redraw.fill(true);
        }
    };

    template <std::uint8_t Frames> struct RendertargetBase {
        Transform2D transform;
        std::uint16_t sizeX = 0;
        std::uint16_t sizeY = 0;

        // Without a size the target covers no pixel: everything drawn into it is clipped away.
        RendertargetBase() : transform(RootAnchor()) {}
        RendertargetBase(std::uint16_t sizeX, std::uint16_t sizeY) : transform(RootAnchor()) {
            Initialize(sizeX, sizeY);
        }

        // Gives the target a new size; the element list starts empty again.
        void Initialize(std::uint16_t newSizeX, std::uint16_t newSizeY) {
            sizeX = newSizeX;
            sizeY = newSizeY;
            transform.anchor = RootAnchor();
            transform.scaled = ScaleData2D{0, 0, newSizeX, newSizeY};
            transform.children.clear();
        }

        // The root spans its whole target.
        static Anchor2D RootAnchor() { return Anchor2D(0, 0, 1, 1, 0, 0, 0, false); }

        static void SortByZ(std::vector<Transform2D*>& elements) {
            std::sort(elements.begin(), elements.end(),
                      [](const Transform2D* a, const Transform2D* b) {
                          return a->anchor.z < b->anchor.z;
                      });
        }
    };

    // Draws a tree of elements into CPU pixel memory owned by someone else, redrawing only the
    // rectangles of elements that moved, resized or were flagged.
    template <typename T, std::uint32_t Channels, std::uint32_t Alignment, std::uint8_t Frames>
    struct Rendertarget : RendertargetBase<Frames> {
        using Pixel = Vector<T, Channels, Alignment>;
        using ElementPixel = Vector<T, 4, 4>;
        using Element = RenderingElement2DBase<T, Frames>;

        // One pointer per frame to sizeX * sizeY pixels, row-major without padding; the owner
        // allocates and frees that memory.
        std::array<Pixel*, Frames> buffer{};

        Rendertarget() = default;
        Rendertarget(std::uint16_t sizeX, std::uint16_t sizeY)
            : RendertargetBase<Frames>(sizeX, sizeY) {}

        // Re-initialisation in place (target = Rendertarget(w, h)): takes the other target's
        // size, root and top-level elements. buffer is left alone, since it points at memory
        // the owner manages and the new target has none of its own.
        Rendertarget& operator=(Rendertarget&& other) {
            if (this != &other) {
                this->Initialize(other.sizeX, other.sizeY);
                this->transform.anchor = other.transform.anchor;
                this->transform.children = std::move(other.transform.children);
                other.transform.children.clear();
            }
            return *this;
        }

        // Redraws frame `frame`; false when nothing was dirty and no pixel was written.
        bool Render(std::uint8_t frame) {
            assert(frame < Frames);
            std::vector<Transform2D*>& topLevel = this->transform.children;
            RendertargetBase<Frames>::SortByZ(topLevel);

            std::vector<ClipRect> clipRects;
            for (Transform2D* element : topLevel) {
                AddOldRects(element, frame, clipRects);
            }
            if (clipRects.empty()) {
                return false;
            }
            // A rectangle that some drawn element covers completely is overwritten anyway, so
            // clearing it first would only cost a second pass over the same pixels.
            std::vector<ScaleData2D> drawn;
            for (Transform2D* element : topLevel) {
                CollectDrawn(element, drawn);
            }
            for (std::size_t i = 0; i < clipRects.size(); i++) {
                if (!RepeatsPrevious(clipRects, i) && !Covered(clipRects[i], drawn)) {
                    Clear(clipRects[i], frame);
                }
            }
            for (Transform2D* element : topLevel) {
                Draw(element, frame, clipRects);
            }
            return true;
        }

        // Collects the current and previous rectangles of every element in the subtree that
        // moved, resized or was flagged, and marks them as accounted for in this frame.
        void AddOldRects(Transform2D* elementTransform, std::uint8_t frame,
                         std::vector<ClipRect>& clipRects) {
            assert(frame < Frames);
            if (Element* element = dynamic_cast<Element*>(elementTransform)) {
                const ScaleData2D& current = element->scaled;
                ScaleData2D& previous = element->oldScaled[frame];
                if (current != previous || element->redraw[frame]) {
                    clipRects.push_back(ClipToTarget(current));
                    clipRects.push_back(ClipToTarget(previous));
                    previous = current;
                    element->redraw[frame] = false;
                }
            }
            for (Transform2D* child : elementTransform->children) {
                AddOldRects(child, frame, clipRects);
            }
        }

        // Draws the subtree inside dirtyRects, back to front; the list is only read.
        void RenderElement(Transform2D* elementTransform, std::uint8_t frame,
                           std::vector<ClipRect>&& dirtyRects) {
            Draw(elementTransform, frame, dirtyRects);
        }

        // An element's rectangle cut at the target's right and bottom edges, sums in 16 bits.
        // A rectangle that starts beyond an edge, or whose end wrapped, comes out empty.
        ClipRect ClipToTarget(const ScaleData2D& rect) const {
            return ClipRect{
                rect.x,
                std::min(static_cast<std::uint16_t>(rect.x + rect.width), this->sizeX),
                rect.y,
                std::min(static_cast<std::uint16_t>(rect.y + rect.height), this->sizeY),
            };
        }

        // The part of an element inside a dirty rectangle, sums in 16 bits.
        static ClipRect Intersect(const ScaleData2D& rect, const ClipRect& dirty) {
            return ClipRect{
                std::max(rect.x, dirty.left),
                std::min(static_cast<std::uint16_t>(rect.x + rect.width), dirty.right),
                std::max(rect.y, dirty.top),
                std::min(static_cast<std::uint16_t>(rect.y + rect.height), dirty.bottom),
            };
        }

    private:
        // Rectangles handed in from outside may reach past the target: never touch beyond it.
        ClipRect InsideTarget(ClipRect rect) const {
            rect.right = std::min(rect.right, this->sizeX);
            rect.bottom = std::min(rect.bottom, this->sizeY);
            return rect;
        }

        // An element flagged without moving lists the same rectangle twice in a row; doing it
        // again would write the very same pixels.
        static bool RepeatsPrevious(const std::vector<ClipRect>& rects, std::size_t i) {
            return i > 0 && rects[i] == rects[i - 1];
        }

        // The rectangles of the elements Draw will copy: drawable, with pixels, not hidden
        // below an element of zero size.
        static void CollectDrawn(Transform2D* elementTransform, std::vector<ScaleData2D>& drawn) {
            if (Element* element = dynamic_cast<Element*>(elementTransform)) {
                if (element->scaled.width == 0 || element->scaled.height == 0) {
                    return;
                }
                if (Drawable(element->opaque)) {
                    drawn.push_back(element->scaled);
                }
            }
            for (Transform2D* child : elementTransform->children) {
                CollectDrawn(child, drawn);
            }
        }

        bool Covered(const ClipRect& dirty, const std::vector<ScaleData2D>& drawn) const {
            const ClipRect rect = InsideTarget(dirty);
            if (rect.Empty()) {
                return true; // nothing to clear
            }
            for (const ScaleData2D& element : drawn) {
                if (InsideTarget(Intersect(element, rect)) == rect) {
                    return true;
                }
            }
            return false;
        }

        // Sets the rectangle to transparent black, one row at a time.
        void Clear(const ClipRect& dirty, std::uint8_t frame) {
            const ClipRect rect = InsideTarget(dirty);
            if (rect.Empty()) {
                return;
            }
            Pixel* pixels = buffer[frame];
            assert(pixels != nullptr);
            const std::size_t count = rect.right - rect.left;
            for (std::size_t row = rect.top; row < rect.bottom; row++) {
                Pixel* start = pixels + row * this->sizeX + rect.left;
                if constexpr (std::is_arithmetic_v<T>) {
                    // All-zero bytes are the value 0 for integer and IEEE floating components.
                    std::memset(static_cast<void*>(start), 0, count * sizeof(Pixel));
                } else {
                    std::fill_n(start, count, Pixel{});
                }
            }
        }

        void Draw(Transform2D* elementTransform, std::uint8_t frame,
                  const std::vector<ClipRect>& dirtyRects) {
            if (Element* element = dynamic_cast<Element*>(elementTransform)) {
                if (element->scaled.width == 0 || element->scaled.height == 0) {
                    return;
                }
                if (Drawable(element->opaque)) {
                    for (std::size_t i = 0; i < dirtyRects.size(); i++) {
                        if (!RepeatsPrevious(dirtyRects, i)) {
                            CopyPart(*element, dirtyRects[i], frame);
                        }
                    }
                }
            }
            RendertargetBase<Frames>::SortByZ(elementTransform->children);
            for (Transform2D* child : elementTransform->children) {
                Draw(child, frame, dirtyRects);
            }
        }

        static bool Drawable(OpaqueType opaque) {
            return opaque == OpaqueType::FullyOpaque || opaque == OpaqueType::SemiOpaque ||
                   opaque == OpaqueType::Transparent;
        }

        // Copies the element's pixels inside one dirty rectangle, replacing the target's.
        void CopyPart(const Element& element, const ClipRect& dirty, std::uint8_t frame) {
            const ScaleData2D& rect = element.scaled;
            const ClipRect part = InsideTarget(Intersect(rect, dirty));
            if (part.Empty()) {
                return;
            }
            // A non-empty part lies inside the element without wrapping, so both the source
            // and destination indices below stay inside their buffers.
            assert(element.buffer.size() >= std::size_t{rect.width} * rect.height);
            assert(buffer[frame] != nullptr);
            const std::size_t count = part.right - part.left;
            const ElementPixel* source = element.buffer.data();
            Pixel* target = buffer[frame];
            for (std::size_t row = part.top; row < part.bottom; row++) {
                const ElementPixel* from =
                    source + (row - rect.y) * rect.width + (part.left - rect.x);
                Pixel* to = target + row * this->sizeX + part.left;
                CopyRow(from, to, count);
            }
        }

        static void CopyRow(const ElementPixel* from, Pixel* to, std::size_t count) {
            if constexpr (std::is_same_v<Pixel, ElementPixel>) {
                std::memcpy(static_cast<void*>(to), static_cast<const void*>(from),
                            count * sizeof(Pixel));
            } else {
                // Other pixel layouts take the channels they share with the element's.
                constexpr std::uint32_t shared = Channels < 4 ? Channels : 4;
                for (std::size_t i = 0; i < count; i++) {
                    Pixel pixel{};
                    for (std::uint32_t c = 0; c < shared; c++) {
                        pixel.v[c] = from[i].v[c];
                    }
                    to[i] = pixel;
                }
            }
        }
    };
} // namespace Velmora
