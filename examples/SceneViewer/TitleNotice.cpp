/*
 * A notice's end is worked out from the time passed in, with no timer, so it takes effect only
 * when a later call asks.
 */
#include "TitleNotice.h"

#include <utility>

namespace SceneViewer {
    std::string ControlsLine() {
        return "W A S D / arrows: move - drag: orbit - wheel: zoom - Space: pause - R: reset - "
               "F: fullscreen - H: help - Q, Escape: quit";
    }

    void TitleNotice::Show(std::string shown, Clock::time_point now) {
        text = std::move(shown);
        shownAt = now;
    }

    std::optional<std::string> TitleNotice::Current(Clock::time_point now) const {
        if (!shownAt || now - *shownAt >= shownFor) {
            return std::nullopt;
        }
        return text;
    }

    bool TitleNotice::Changed(Clock::time_point now) {
        std::optional<std::string> current = Current(now);
        // Compared by text, not by time: showing the same words again before they expire extends
        // them without reporting a change.
        if (current == lastSeen) {
            return false;
        }
        lastSeen = std::move(current);
        return true;
    }
} // namespace SceneViewer
