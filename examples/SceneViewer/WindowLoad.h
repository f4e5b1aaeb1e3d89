// Which model loads SceneViewer shows in its window, and how often it looks up from one. A
// large file opens the window first, shows a placeholder frame in it (a compositor shows no
// window before its first buffer) and loads with its progress in the title, the window's
// events handled meanwhile so that it can be closed; a small one loads in a blink, before the
// window opens (its errors need no compositor) and with no title flashing by.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace SceneViewer {
    inline constexpr std::uintmax_t windowLoadBytes = std::uintmax_t{8} << 20;

    // Whether the model file at `model` is loaded with its progress in the window: from
    // windowLoadBytes on, counting the buffers and images a .gltf names (a file whose size
    // cannot be read is not: its load fails at once).
    bool LoadsInWindow(const std::filesystem::path& model);

    // "Loading NAME… 42 % - SceneViewer" while the file is read, "Loading NAME… building -
    // SceneViewer" for a step whose share is not known.
    std::string LoadingTitle(std::string_view name, std::string_view step,
                             std::optional<float> done);

    // When a load's report is passed on to the window (its title set, its events handled):
    // the first report of each step, then one each interval, however often the loader reports.
    class ProgressPace {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::milliseconds interval{100};

        bool Due(std::string_view step, Clock::time_point now);

    private:
        std::string step;
        std::optional<Clock::time_point> last;
    };
} // namespace SceneViewer
