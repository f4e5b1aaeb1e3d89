// SceneViewer --watch: the model's directory watched through the framework's dispatch, and
// the model loaded again before the next frame once a change concerns it. A file that cannot
// be loaded (an editor's save half done, say) leaves the last good model on show.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <functional>
#include <string>
#include "ViewerStage.h"
#include "LoadReport.h"

namespace SceneViewer {
    class ModelReload {
    public:
        // `read` reads the changed model (a read that was stopped changes nothing); `kept`
        // gets the notice saying why a changed model is not shown.
        ModelReload(Velmora::Window& window, ViewerStage& stage, std::string model,
                    SceneReader read, std::function<void(const std::string& line)> kept);

    private:
        ViewerStage& stage;
        std::string model;
        SceneReader read;
        std::function<void(const std::string&)> kept;
        bool due = false;
        Velmora::DirectoryWatch watch;
        Velmora::EventListener<void> beforeFrames;

        void Reload();
    };
} // namespace SceneViewer
