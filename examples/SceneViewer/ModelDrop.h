// A model file dropped onto SceneViewer's window, loaded before the next frame in place of the
// model shown. A drop that names no local file, or a file that cannot be loaded, leaves the
// model shown as it is.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include "LoadReport.h"
import Velmora.Graphics;

namespace SceneViewer {
    class ModelDrop {
    public:
        using Loaded = std::function<void(SceneDescription scene, const std::filesystem::path&)>;
        using Failed = std::function<void(const std::string& notice)>;

        // `read` reads the dropped file; a read that was stopped leaves the model as it is.
        ModelDrop(Velmora::Window& window, SceneReader read, Loaded loaded, Failed failed);

    private:
        SceneReader read;
        Loaded loaded;
        Failed failed;
        std::optional<std::filesystem::path> due;
        Velmora::EventListener<Velmora::FileDrop> dropped;
        Velmora::EventListener<void> beforeFrames;

        void Load();
    };
} // namespace SceneViewer
