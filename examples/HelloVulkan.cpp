// HelloVulkan: one ray-traced triangle in a 1280 x 720 window.
#include <vulkan/vulkan.h>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include "TriangleScene.h"

using namespace Velmora;

namespace {
    int RunHelloVulkan() {
        Device::Initialize();
        // Where the compositor draws no title bar, the window draws its own (with no resize
        // edges: it keeps its size).
        Window::clientSideDecorations = true;
        Window window(1280, 720, "HelloVulkan");
        const WindowScene<TriangleScene> scene(window);
        window.Render();
        window.StartSync();
        if (window.open) {
            std::fputs("HelloVulkan: the connection to the Wayland compositor was lost\n", stderr);
            return 1;
        }
        return 0;
    }
} // namespace

int main() {
    try {
        return RunHelloVulkan();
    } catch (const std::exception& error) {
        std::string message = error.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        std::fprintf(stderr, "HelloVulkan: %s\n", message.c_str());
        return 1;
    }
}
