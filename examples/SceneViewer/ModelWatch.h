// Which changes on disk make SceneViewer --watch reload its model: the model file itself, or
// a file beside it of a kind a model refers to (textures, glTF buffers, OBJ materials). Other
// files in the directory, an editor's swap and backup files among them, are left alone.
#pragma once

#include <string_view>
#include <vector>
#include <string>

namespace SceneViewer {
    bool ChangeReloadsModel(std::string_view modelFileName, std::string_view changedName);
    bool AnyChangeReloadsModel(std::string_view modelFileName,
                               const std::vector<std::string>& changedNames);

    // What is said (in the title, and on standard error as one line) when a changed model
    // cannot be loaded: the model shown stays.
    std::string KeptModelNotice(std::string_view reason);
} // namespace SceneViewer
