// The window title: the model's name, the frame time and the present mode, changed at most
// twice a second so that the compositor is not asked for a new title every frame.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace SceneViewer {
    // "NAME - SceneViewer - 16.7 ms, MODE"; without a frame time yet, "NAME - SceneViewer".
    std::string FormatTitle(std::string_view name, std::optional<double> frameSeconds,
                            std::string_view presentMode);

    // The name shown for a model file: its file name without directories; the built-in
    // scene for an empty path.
    std::string ModelDisplayName(std::string_view modelPath);

    // Averages the frame times since the title last changed and says when it may change.
    class TitleClock {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::milliseconds interval{500};

        // Counts one frame of `seconds`; returns the mean frame time of the frames counted
        // when at least `interval` has passed since the last title (or since the start),
        // and then starts counting again.
        std::optional<double> Frame(Clock::time_point now, double seconds);

    private:
        std::optional<Clock::time_point> last;
        double total = 0.0;
        unsigned frames = 0;
    };
} // namespace SceneViewer
