/*
 * Reports a model load while it runs and turns the loaded data into a scene. The loader calls back
 * into Step, which updates the terminal line, then the window title, and handles pending window
 * events. A stop or a listener's exception found there is remembered, and ReadScene turns it into
 * an empty result or a rethrow.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include "ViewerTitle.h"
#include "LoadReport.h"

using namespace Velmora;

namespace SceneViewer {
    LoadReport::LoadReport(std::string_view model) : name(ModelDisplayName(model)) {
        if (isatty(STDERR_FILENO)) {
            line.emplace(name);
        }
    }

    void LoadReport::ShowIn(Window& shownIn) {
        window = &shownIn;
    }

    bool LoadReport::Step(std::string_view step, std::optional<float> done) {
        if (line) {
            std::fputs(line->Update(step, done).c_str(), stderr);
        }
        // Once stopped, later steps return false here without dispatching again, so the first
        // failure is kept.
        if (!window || stopped || !pace.Due(step, ProgressPace::Clock::now())) {
            return !stopped;
        }
        // An unchanged title is not set again.
        if (std::string shown = LoadingTitle(name, step, done); shown != title) {
            title = std::move(shown);
            window->SetTitle(title);
        }
        // The dispatch also sends the title. What a listener throws must not unwind through
        // the loader, which would take it for a reader's failure.
        try {
            stopped = Device::DispatchPending() == -1 || !window->open;
        } catch (...) {
            failure = std::current_exception();
            stopped = true;
        }
        return !stopped;
    }

    void LoadReport::RethrowFailure() const {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void LoadReport::Finish() {
        if (line) {
            std::fputs(line->Finish().c_str(), stderr);
        }
    }

    std::optional<SceneDescription> ReadScene(const std::filesystem::path& model,
                                              LoadReport& progress) {
        ModelData data;
        try {
            data = LoadModel(model, [&](float done) { return progress.Step("reading", done); });
        } catch (const std::runtime_error&) {
            // A listener's failure goes first, then a plain stop; only an error with neither
            // behind it is the loader's own.
            progress.RethrowFailure();
            if (progress.Stopped()) {
                return std::nullopt;
            }
            throw;
        }
        SceneDescription scene = ModelScene(std::move(data));
        // This step can dispatch events too, so a window closed now still discards the finished
        // scene.
        if (!progress.Step("building", std::nullopt)) {
            progress.RethrowFailure();
            return std::nullopt;
        }
        return scene;
    }
} // namespace SceneViewer
