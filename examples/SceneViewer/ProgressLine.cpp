#include "ProgressLine.h"

#include <algorithm>
#include <cmath>

namespace SceneViewer {
    std::string ProgressLine::Update(std::string_view step, std::optional<float> done) {
        std::string line = "SceneViewer: " + std::string(step) + " " + name;
        if (done) {
            const int percent =
                static_cast<int>(std::floor(std::clamp(*done, 0.0f, 1.0f) * 100.0f));
            line += ": " + std::to_string(percent) + " %";
        }
        if (line == shown) {
            return {};
        }
        shown = line;
        // Back to the line's start, the new text, the rest of the old one erased.
        return "\r" + line + "\x1b[K";
    }

    std::string ProgressLine::Finish() {
        if (shown.empty()) {
            return {};
        }
        shown.clear();
        return "\r\x1b[K";
    }
} // namespace SceneViewer
