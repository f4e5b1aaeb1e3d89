// A model's load told as it goes: on a terminal, one line on standard error; once it is shown
// in a window, the window's title too, and the window's events are handled meanwhile (nothing
// is drawn), so that it answers the compositor and can be closed, which stops the load.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "ProgressLine.h"
#include "WindowLoad.h"
#include "BuiltInScene.h"
import Velmora.Graphics;

namespace SceneViewer {
    class LoadReport {
    public:
        explicit LoadReport(std::string_view model);
        // A load that ends early leaves no half line before what follows.
        ~LoadReport() { Finish(); }
        LoadReport(const LoadReport&) = delete;
        LoadReport& operator=(const LoadReport&) = delete;

        // From now on in the title of `window`, whose events are handled at each step.
        void ShowIn(Velmora::Window& window);

        // Reports `step`, `done` of the way through when its share is known. False once the
        // load is to stop: the window was closed, its connection failed, or one of its
        // listeners failed (RethrowFailure raises that).
        bool Step(std::string_view step, std::optional<float> done);
        bool Stopped() const { return stopped; }
        void RethrowFailure() const;

        // Clears the terminal's line.
        void Finish();

    private:
        std::string name;
        std::optional<ProgressLine> line;
        Velmora::Window* window = nullptr;
        ProgressPace pace;
        std::string title;
        bool stopped = false;
        std::exception_ptr failure;
    };

    // The scene of a model file, read and prepared with its progress told, up to the building
    // of its structures (the last step reported). None when the load was stopped; raises the
    // loader's error, or the failure of a window's listener.
    std::optional<SceneDescription> ReadScene(const std::filesystem::path& model,
                                              LoadReport& progress);

    // How the window reads a model in place of the one shown: as ReadScene does.
    using SceneReader =
        std::function<std::optional<SceneDescription>(const std::filesystem::path& model)>;
} // namespace SceneViewer
