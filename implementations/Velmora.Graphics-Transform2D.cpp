module;
#include <cstddef>
#include <cstdint>
#include <vector>
module Velmora.Graphics:Transform2D_impl;
import :Transform2D;

namespace Velmora {
    Transform2D::~Transform2D() = default;

    std::uint16_t Transform2D::Wrap16(float value) {
        // Converting a float outside the 32-bit range (or NaN) is undefined in C++; the
        // processor's truncating conversion yields INT32_MIN there, whose low 16 bits are 0.
        constexpr float limit = 2147483648.0f; // 2^31, exactly representable
        if (!(value > -limit && value < limit)) {
            return 0;
        }
        return static_cast<std::uint16_t>(
            static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
    }

    ScaleData2D Transform2D::Scale(const Anchor2D& anchor, const ScaleData2D& parent) {
        const float parentX = parent.x;
        const float parentY = parent.y;
        const float parentWidth = parent.width;
        const float parentHeight = parent.height;

        float referenceWidth = parentWidth;
        float referenceHeight = parentHeight;
        if (anchor.maintainAspectRatio) {
            const float shorter = parent.width > parent.height ? parentHeight : parentWidth;
            referenceWidth = shorter;
            referenceHeight = shorter;
        }

        ScaleData2D result;
        result.width = Wrap16(anchor.width * referenceWidth);
        result.height = Wrap16(anchor.height * referenceHeight);

        // The pivot uses the already truncated size; the anchor point the parent's full size.
        const float width = result.width;
        const float height = result.height;
        const float anchorX = parentX + anchor.x * parentWidth;
        const float anchorY = parentY + anchor.y * parentHeight;
        result.x = Wrap16(anchorX - anchor.offsetX * width);
        result.y = Wrap16(anchorY - anchor.offsetY * height);
        return result;
    }

    void Transform2D::ScaleElement(Transform2D& parent) {
        scaled = Scale(anchor, parent.scaled);
    }

    void Transform2D::UpdatePosition(RendertargetBase<1>& window, Transform2D& parent) {
        ScaleElement(parent);
        // By index: a derived element may add children to this one while it is laid out.
        for (std::size_t i = 0; i < children.size(); i++) {
            children[i]->UpdatePosition(window, *this);
        }
    }

    void Transform2D::UpdatePosition(RendertargetBase<3>& window, Transform2D& parent) {
        ScaleElement(parent);
        // By index: a derived element may add children to this one while it is laid out.
        for (std::size_t i = 0; i < children.size(); i++) {
            children[i]->UpdatePosition(window, *this);
        }
    }
} // namespace Velmora
