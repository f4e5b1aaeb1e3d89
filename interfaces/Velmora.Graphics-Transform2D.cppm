module;
#include <cstdint>
#include <vector>
export module Velmora.Graphics:Transform2D;

export namespace Velmora {
    template <std::uint8_t Frames> struct RendertargetBase;

    // Where an element sits inside its parent, as fractions of the parent's size.
    struct Anchor2D {
        // A default anchor is all zero (an empty element at the parent's origin) rather than
        // indeterminate, so an element laid out before its owner sets an anchor stays harmless.
        float x = 0;
        float y = 0;
        float width = 0;
        float height = 0;
        float offsetX = 0;
        float offsetY = 0;
        std::uint8_t z = 0;
        bool maintainAspectRatio = false;

        Anchor2D() = default;
        Anchor2D(float x, float y, float width, float height, float offsetX, float offsetY,
                 std::uint8_t z, bool maintainAspectRatio)
            : x(x), y(y), width(width), height(height), offsetX(offsetX), offsetY(offsetY), z(z),
              maintainAspectRatio(maintainAspectRatio) {}
    };

    // An element's pixel rectangle in render-target coordinates; every value wraps at 2^16.
    struct ScaleData2D {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;

        bool operator==(const ScaleData2D&) const = default;
    };

    // Base of every 2D element: an anchor, the rectangle it resolves to and the (non-owned)
    // children placed inside that rectangle.
    struct Transform2D {
        Anchor2D anchor;
        ScaleData2D scaled;
        std::vector<Transform2D*> children;

        Transform2D() = default;
        explicit Transform2D(Anchor2D anchor) : anchor(anchor) {}
        Transform2D(const Transform2D&) = delete;
        Transform2D(Transform2D&&) = delete;
        Transform2D& operator=(const Transform2D&) = delete;

        virtual ~Transform2D();
        // Lays out this element against its parent, then its children against it.
        virtual void UpdatePosition(RendertargetBase<1>& window, Transform2D& parent);
        virtual void UpdatePosition(RendertargetBase<3>& window, Transform2D& parent);

        // Recomputes scaled from anchor and the parent's rectangle.
        void ScaleElement(Transform2D& parent);

        // The rectangle an anchor resolves to inside a parent rectangle.
        static ScaleData2D Scale(const Anchor2D& anchor, const ScaleData2D& parent);
        // A float result stored as a 16-bit value: truncated toward zero to 32 bits, then
        // taken modulo 2^16.
        static std::uint16_t Wrap16(float value);
    };
} // namespace Velmora
