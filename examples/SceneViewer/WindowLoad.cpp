/*
 * Picks the models that load in the window, words their title and thins out progress reports.
 */
#include "WindowLoad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
import Velmora.Asset;

namespace SceneViewer {
    bool LoadsInWindow(const std::filesystem::path& model) {
        return Velmora::ModelFileBytes(model, windowLoadBytes) >= windowLoadBytes;
    }

    std::string LoadingTitle(std::string_view name, std::string_view step,
                             std::optional<float> done) {
        std::string title = "Loading " + std::string(name) + "\u2026 ";
        if (done) {
            // Clamped so that a share outside 0 to 1 still reads 0 to 100, then rounded down:
            // 0.999 gives 99.
            const int percent =
                static_cast<int>(std::floor(std::clamp(*done, 0.0f, 1.0f) * 100.0f));
            title += std::to_string(percent) + " %";
        } else {
            title += step;
        }
        return title + " - SceneViewer";
    }

    bool ProgressPace::Due(std::string_view reported, Clock::time_point now) {
        // A refused report leaves `last` alone, so frequent reports cannot put off the next one
        // due.
        if (last && reported == step && now - *last < interval) {
            return false;
        }
        step = reported;
        last = now;
        return true;
    }
} // namespace SceneViewer
