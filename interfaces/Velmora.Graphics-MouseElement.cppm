export module Velmora.Graphics:MouseElement;
import Velmora.Event;
import :Transform2D;

export namespace Velmora {
    // A 2D element that receives pointer events; its scaled rectangle is its hit area.
    struct MouseElement : Transform2D {
        Event<void> onMouseMove;
        Event<void> onMouseEnter;
        Event<void> onMouseLeave;
        Event<void> onMouseRightClick;
        Event<void> onMouseLeftClick;
        Event<void> onMouseRightHold;
        Event<void> onMouseLeftHold;
        Event<void> onMouseRightRelease;
        Event<void> onMouseLeftRelease;
        bool mouseInside = false;

        MouseElement() = default;
        explicit MouseElement(Anchor2D anchor) : Transform2D(anchor) {}
    };
} // namespace Velmora
