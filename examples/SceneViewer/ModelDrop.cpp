/*
 * Splits a dropped file's handling in two. The drop listener only records the path in due, and the
 * listener before the next update reads that file and hands on the scene or the error text.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include "DroppedModel.h"
#include "ModelDrop.h"
import Velmora.Graphics;

using namespace Velmora;

namespace SceneViewer {
    ModelDrop::ModelDrop(Window& window, SceneReader read, Loaded loaded, Failed failed)
        : read(std::move(read)), loaded(std::move(loaded)), failed(std::move(failed)) {
        dropped.SetEvent(
            &window.onFileDrop,
            [this](const FileDrop& drop) {
                std::string problem;
                // The newest drop wins: it replaces a path still waiting, and one without a usable
                // file clears it.
                due = DroppedModel(drop.paths, drop.rejected, &problem);
                if (!due) {
                    this->failed(problem);
                }
            },
            0);
        // The load waits for the end of the dispatch that brought the drop: nothing is being
        // recorded then.
        beforeFrames.SetEvent(&window.onBeforeUpdate, [this] { Load(); }, 0);
    }

    void ModelDrop::Load() {
        if (!due) {
            return;
        }
        // Emptied before reading, since read may dispatch window events: a drop arriving meanwhile
        // sets due again and is loaded before a later frame.
        const std::filesystem::path file = *std::exchange(due, std::nullopt);
        std::optional<SceneDescription> scene;
        try {
            scene = read(file);
        } catch (const std::runtime_error& error) {
            failed(error.what());
            return;
        }
        if (scene) {
            loaded(std::move(*scene), file);
        }
    }
} // namespace SceneViewer
