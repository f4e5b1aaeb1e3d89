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
        takeBeforePress = lastTake;
        taken = 0.0;
    }

    void KeyHold::Release(std::uint32_t eventTime, Clock::time_point at) {
        if (!down) {
            return;
        }
        down = false;
        // Unsigned: the compositor's millisecond clock may wrap between the two.
        const double stamped = static_cast<std::uint32_t>(eventTime - pressTime) / 1000.0;
        // The press came after the read before the frame preceding its receipt; a moment's
        // margin for the reading itself.
        const double longest = std::chrono::duration<double>(at - takeBeforePress).count() + 0.1;
        const double held = eventTime != pressTime && stamped <= longest
                                ? stamped
                                : std::chrono::duration<double>(at - pressedAt).count();
        untaken += std::max(held - taken, 0.0);
    }

    double KeyHold::Take(Clock::time_point now) {
        lastTake = std::max(lastTake, now);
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
