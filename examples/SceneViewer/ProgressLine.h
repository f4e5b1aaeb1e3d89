// The line a terminal shows while a model loads and its structures build: "SceneViewer:
// reading NAME: 42 %", rewritten in place as the work goes on, and cleared once it is done,
// so that a long start is not silent and a finished one leaves nothing behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace SceneViewer {
    class ProgressLine {
    public:
        explicit ProgressLine(std::string name) : name(std::move(name)) {}

        // What to write for `step`, `done` (0 to 1) of the way through when its share is known;
        // empty when the line shows that already.
        std::string Update(std::string_view step, std::optional<float> done);

        // What clears the line (empty when nothing was written).
        std::string Finish();

    private:
        std::string name;
        std::string shown;
    };
} // namespace SceneViewer
