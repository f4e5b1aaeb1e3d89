/*
 * Words the window title and averages frame times for it; the clock gives a value only when a new
 * title is due.
 */
#include "ViewerTitle.h"

#include <cstdio>
#include <filesystem>

namespace SceneViewer {
    std::string FormatTitle(std::string_view name, std::optional<double> frameSeconds,
                            std::string_view presentMode) {
        std::string title = std::string(name) + " - SceneViewer";
        if (frameSeconds) {
            char time[32];
            std::snprintf(time, sizeof time, " - %.1f ms, ", *frameSeconds * 1000.0);
            title += time;
            title += presentMode;
        }
        return title;
    }

    std::string ModelDisplayName(std::string_view modelPath) {
        if (modelPath.empty()) {
            return "built-in scene";
        }
        // A path that ends in a slash has an empty file name, so "models/" is shown whole.
        const std::string file = std::filesystem::path(modelPath).filename().string();
        return file.empty() ? std::string(modelPath) : file;
    }

    std::optional<double> TitleClock::Frame(Clock::time_point now, double seconds) {
        // The first call only starts the interval: no time has passed yet, so it returns nothing,
        // but its seconds still count towards the first mean.
        if (!last) {
            last = now;
        }
        total += seconds;
        frames++;
        if (now - *last < interval) {
            return std::nullopt;
        }
        const double mean = total / frames;
        last = now;
        total = 0.0;
        frames = 0;
        return mean;
    }
} // namespace SceneViewer
