/*
 * Reloads the model after a change on disk. The directory watch only sets a flag, and the listener
 * before the next update reads the file once, however many changes were reported, then replaces
 * the stage's scene or passes on a notice.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "ModelWatch.h"
#include "ModelReload.h"

using namespace Velmora;

namespace SceneViewer {
    namespace {
        std::filesystem::path DirectoryOf(const std::string& model) {
            const std::filesystem::path parent = std::filesystem::path(model).parent_path();
            // A bare name such as "a.glb" has an empty parent, which stands for the current
            // directory.
            return parent.empty() ? std::filesystem::path(".") : parent;
        }
    } // namespace

    ModelReload::ModelReload(Window& window, ViewerStage& stage, std::string modelPath,
                             SceneReader reader, std::function<void(const std::string&)> keptLine)
        : stage(stage), model(std::move(modelPath)), read(std::move(reader)),
          kept(std::move(keptLine)),
          watch(DirectoryOf(model), [this](const std::vector<std::string>& names) {
              const std::string file = std::filesystem::path(model).filename().string();
              // Or-ed, so that a later batch of unrelated names does not cancel a reload already
              // due.
              due = due || AnyChangeReloadsModel(file, names);
          }) {
        // Between the dispatch that saw the change and the frames it makes due: nothing is
        // being recorded then.
        beforeFrames.SetEvent(&window.onBeforeUpdate, [this] { Reload(); }, 0);
    }

    void ModelReload::Reload() {
        if (!due) {
            return;
        }
        // Cleared before reading, so that a change noticed during the read asks for another
        // reload.
        due = false;
        std::optional<SceneDescription> scene;
        try {
            scene = read(model);
        } catch (const std::runtime_error& error) {
            kept(KeptModelNotice(error.what()));
            return;
        }
        if (scene) {
            stage.Replace(std::move(*scene));
        }
    }
} // namespace SceneViewer
