// A message that takes the window's title for a few seconds (the controls on H, a model that
// could not be loaded), after which the usual title returns. The title rather than a drawn
// overlay: the compositor draws it in its own font, legibly at any window size and scale, and
// the ray-traced picture stays untouched for screenshots and tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace SceneViewer {
    // The controls in one line, for the title.
    std::string ControlsLine();

    class TitleNotice {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::seconds shownFor{5};

        // Shows `text` from `now` on, in place of whatever was shown.
        void Show(std::string text, Clock::time_point now);

        // The text to show at `now`, or nullopt once it has been shown for `shownFor`.
        std::optional<std::string> Current(Clock::time_point now) const;

        // Whether what Current returns differs from what it returned at the last call of
        // Changed: the title is set again only then.
        bool Changed(Clock::time_point now);

    private:
        std::string text;
        std::optional<Clock::time_point> shownAt;
        std::optional<std::string> lastSeen;
    };
} // namespace SceneViewer
