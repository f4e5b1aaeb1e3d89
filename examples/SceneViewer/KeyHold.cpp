#include "KeyHold.h"

#include <algorithm>

namespace SceneViewer {
    void KeyHold::Press(std::uint32_t eventTime, Clock::time_point at) {
        if (down) {
            return;
        }
        down = true;
        pressTime = eventTime;
        pressedAt = at;
        taken = 0.0;
    }

    void KeyHold::Release(std::uint32_t eventTime, Clock::time_point at) {
        if (!down) {
            return;
        }
        down = false;
        // Unsigned: the compositor's millisecond clock may wrap between the two.
        const double held = eventTime != pressTime
                                ? static_cast<std::uint32_t>(eventTime - pressTime) / 1000.0
                                : std::chrono::duration<double>(at - pressedAt).count();
        untaken += std::max(held - taken, 0.0);
    }

    double KeyHold::Take(Clock::time_point now) {
        double seconds = untaken;
        untaken = 0.0;
        if (down) {
            const double since = std::chrono::duration<double>(now - pressedAt).count();
            seconds += std::max(since - taken, 0.0);
            taken = std::max(since, taken);
        }
        return seconds;
    }
} // namespace SceneViewer
