module;
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>
module Velmora.Graphics:WindowInput_impl;
import Velmora.Event;
import Velmora.Math;
import :Types;
import :Device;
import :Window;
import :MouseElement;
import :Input;

// How a window applies the seat input that Device's seat handlers translated for it.
namespace Velmora {
    namespace {
        constexpr std::uint32_t buttonLeft = 272;  // BTN_LEFT
        constexpr std::uint32_t buttonRight = 273; // BTN_RIGHT

        void Compact(std::vector<MouseElement*>& elements) {
            std::erase(elements, nullptr);
        }

        // Invokes event on every non-null element of the window that the pointer hits.
        void DispatchToHitElements(Window* window, Event<void> MouseElement::* event) {
            for (std::size_t i = 0; i < window->mouseElements.size(); i++) {
                MouseElement* element = window->mouseElements[i];
                if (element && Device::HitTest(element->scaled, window->currentMousePos.x,
                                               window->currentMousePos.y)) {
                    (element->*event).Invoke();
                    if (!Device::HasWindow(window)) {
                        return;
                    }
                }
            }
        }

        // The pointer's hover pass over the window's elements after a motion.
        void UpdateHover(Window* window) {
            for (std::size_t i = 0; i < window->mouseElements.size(); i++) {
                MouseElement* element = window->mouseElements[i];
                if (!element) {
                    continue;
                }
                const bool hit = Device::HitTest(element->scaled, window->currentMousePos.x,
                                                 window->currentMousePos.y);
                if (hit) {
                    element->onMouseMove.Invoke();
                    if (!Device::HasWindow(window)) {
                        return;
                    }
                    // The move listener may have withdrawn (and freed) the element.
                    if (i >= window->mouseElements.size() || window->mouseElements[i] != element) {
                        continue;
                    }
                    if (!element->mouseInside) {
                        element->mouseInside = true;
                        element->onMouseEnter.Invoke();
                    }
                } else if (element->mouseInside) {
                    element->mouseInside = false;
                    element->onMouseLeave.Invoke();
                }
                if (!Device::HasWindow(window)) {
                    return;
                }
            }
            Compact(window->mouseElements);
        }

        // The key's own event, then the any-key event, unless the first one closed the window.
        void InvokeKey(Window* window, Event<void>& own, Event<VelmoraKeys>& any, VelmoraKeys key) {
            own.Invoke();
            if (Device::HasWindow(window)) {
                any.Invoke(key);
            }
        }
    } // namespace

    void Window::SetCursorShape(CursorShape shape) {
        if (!Device::cursorShapeManager) {
            throw std::runtime_error("Standard cursor shapes need the compositor's "
                                     "wp_cursor_shape_manager_v1, which it does not offer");
        }
        Device::ProtocolCursorShape(shape); // refuses a value outside the enumeration
        cursorShape = shape;
        if (Device::focusedWindow == this) {
            Device::ShowCursorShape(shape);
        }
    }

    void Window::ClearCursorShape() {
        cursorShape.reset();
        if (Device::focusedWindow == this) {
            Device::ShowCursorImage(*this);
        }
    }

    void Window::ApplyPointerEnter() {
        onMouseEnter.Invoke();
    }

    void Window::ApplyPointerLeave() {
        // No release comes for a button still held when the pointer leaves (the compositor
        // gave the pointer to another surface or took it for a grab of its own): the window
        // releases it with its release event, as it releases held keys when the keyboard
        // focus goes. The pointer is no longer over any element, so they get no release.
        for (auto [held, release] : {std::pair{&mouseLeftHeld, &onMouseLeftRelease},
                                     std::pair{&mouseRightHeld, &onMouseRightRelease}}) {
            if (*held) {
                *held = false;
                release->Invoke();
                if (!Device::HasWindow(this)) {
                    return;
                }
            }
        }
        onMouseLeave.Invoke();
    }

    void Window::ApplyPointerMotion(Vector<float, 2, 0> position) {
        currentMousePos = position;
        onMouseMove.Invoke();
        if (Device::HasWindow(this)) {
            UpdateHover(this);
        }
    }

    void Window::ApplyPointerButton(std::uint32_t button, bool pressed) {
        if (button == buttonLeft || button == buttonRight) {
            const bool left = button == buttonLeft;
            (left ? mouseLeftHeld : mouseRightHeld) = pressed;
            Event<void>& windowEvent = left ? (pressed ? onMouseLeftClick : onMouseLeftRelease)
                                            : (pressed ? onMouseRightClick : onMouseRightRelease);
            Event<void> MouseElement::* elementEvent =
                left ? (pressed ? &MouseElement::onMouseLeftClick
                                : &MouseElement::onMouseLeftRelease)
                     : (pressed ? &MouseElement::onMouseRightClick
                                : &MouseElement::onMouseRightRelease);
            windowEvent.Invoke();
            if (!Device::HasWindow(this)) {
                return;
            }
            DispatchToHitElements(this, elementEvent);
            if (!Device::HasWindow(this)) {
                return;
            }
        }
        Compact(mouseElements);
        mouseElements.insert(mouseElements.end(), pendingMouseElements.begin(),
                             pendingMouseElements.end());
        pendingMouseElements.clear();
    }

    void Window::ApplyKey(VelmoraKeys key, bool pressed) {
        const int k = static_cast<int>(key);
        if (!pressed) {
            heldkeys[k] = false;
            InvokeKey(this, onKeyUp[k], onAnyKeyUp, key);
        } else if (!heldkeys[k]) {
            heldkeys[k] = true;
            InvokeKey(this, onKeyDown[k], onAnyKeyDown, key);
        } else {
            InvokeKey(this, onKeyHold[k], onAnyKeyHold, key);
        }
    }

    void Window::ApplyKeyRepeat(VelmoraKeys key) {
        onAnyKeyRepeat.Invoke(key);
    }

    void Window::ApplyText(TextInput text) {
        onText.Invoke(text);
    }

    void Window::ApplyScroll(ScrollInput scroll) {
        if (scroll.axis == ScrollAxis::Vertical) {
            // The protocol's own 24.8 fixed point, its sign kept in the bits.
            const auto fixed = static_cast<std::int32_t>(std::lround(scroll.value * 256.0));
            onMouseScroll.Invoke(static_cast<unsigned int>(fixed));
            if (!Device::HasWindow(this)) {
                return;
            }
        }
        onScroll.Invoke(scroll);
    }

    void Window::ApplyModifiers(KeyModifiers held) {
        modifiers = held;
    }

    void Window::ApplyKeysHeldAtEnter(std::span<const VelmoraKeys> keys) {
        for (VelmoraKeys key : keys) {
            heldkeys[static_cast<int>(key)] = true;
        }
    }

    void Window::ApplyKeyboardFocusLost() {
        modifiers = {};
        for (int k = 0; k < static_cast<int>(VelmoraKeys::VelmoraKeysMax); k++) {
            if (!heldkeys[k]) {
                continue;
            }
            heldkeys[k] = false;
            InvokeKey(this, onKeyUp[k], onAnyKeyUp, static_cast<VelmoraKeys>(k));
            if (!Device::HasWindow(this)) {
                return;
            }
        }
    }
} // namespace Velmora
