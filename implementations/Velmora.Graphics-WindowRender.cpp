module;
module Velmora.Graphics:WindowRender_impl;
import :Window;

// Placeholder until frame rendering lands in this file: the frame callback needs Update to
// link. Neither function draws anything yet.
namespace Velmora {
    void Window::Update() {}
    void Window::Render() {}
}
