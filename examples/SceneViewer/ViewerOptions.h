// The command line of SceneViewer: `SceneViewer [--present MODE] [--frames-in-flight N]
// [--watch] [--output PICTURE.png [--size WxH]] [MODEL]`, or `--help`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vulkan/vulkan.h>

namespace SceneViewer {
    // The size of a picture rendered to a file.
    struct PictureSize {
        std::uint32_t width = 1280;
        std::uint32_t height = 720;
    };

    // "WxH" with both sides from 1 pixel up, in decimal digits only.
    std::optional<PictureSize> PictureSizeNamed(std::string_view word);

    // What the command line asks for. Run: show `model` (empty: the built-in scene), presented
    // in `present` mode. Help and Fail: print `message` (usage on standard output, a one-line
    // error on standard error) and end with `status`.
    struct ViewerArguments {
        enum class Action { Run, Help, Fail };
        Action action = Action::Run;
        std::string model;
        int status = 0;
        std::string message;
        // Frames the window keeps on the device at once (1 to 3): 1 waits for each frame
        // before the next one begins.
        std::uint32_t framesInFlight = 3;
        // Reload the model whenever its file, or a file beside it, changes on disk.
        bool watch = false;
        // FIFO unless asked: it never tears.
        VkPresentModeKHR present = VK_PRESENT_MODE_FIFO_KHR;
        // Where to write one frame rendered without a window, if asked; and its size.
        std::string output;
        PictureSize size;
    };

    // Exit statuses: 0 for help and a closed window, 2 for a command line that cannot be
    // followed, 1 for a model that cannot be shown.
    inline constexpr int usageStatus = 2;
    inline constexpr int modelStatus = 1;

    // The arguments after the program name. "--" ends the options, so a model file may
    // begin with "-".
    ViewerArguments ParseViewerArguments(std::span<const std::string_view> arguments);

    // The text of --help: usage, what the program shows and its controls.
    std::string ViewerUsage();

    // One line for standard error about a model that could not be loaded.
    std::string ModelFailureLine(std::string_view reason);

    // The present mode a --present word names (fifo, mailbox, immediate), if any.
    std::optional<VkPresentModeKHR> PresentModeNamed(std::string_view word);
    // The mode as the title shows it: "FIFO", "MAILBOX", "IMMEDIATE".
    std::string_view PresentModeName(VkPresentModeKHR mode);
    // One line for standard error when the surface lacks the mode asked for.
    std::string PresentFallbackLine(VkPresentModeKHR requested);
} // namespace SceneViewer
