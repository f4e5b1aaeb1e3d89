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
    ModelDrop::ModelDrop(Window& window, Loaded loaded, Failed failed)
        : loaded(std::move(loaded)), failed(std::move(failed)) {
        dropped.SetEvent(
            &window.onFileDrop,
            [this](const FileDrop& drop) {
                std::string problem;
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
        const std::filesystem::path file = *std::exchange(due, std::nullopt);
        SceneDescription scene;
        try {
            scene = ModelScene(LoadModel(file));
        } catch (const std::runtime_error& error) {
            failed(error.what());
            return;
        }
        loaded(std::move(scene), file);
    }
} // namespace SceneViewer
