/*
 * Picks what a drop should open: the first path given, or nothing plus a message built from the
 * first rejected item.
 */
#include "DroppedModel.h"

namespace SceneViewer {
    std::optional<std::filesystem::path> DroppedModel(std::span<const std::filesystem::path> paths,
                                                      std::span<const std::string> rejected,
                                                      std::string* problem) {
        if (!paths.empty()) {
            return paths.front();
        }
        // The caller may pass null when it wants no message.
        if (problem) {
            *problem = rejected.empty() ? "the drop names no file"
                                        : "cannot open the dropped item: " + rejected.front();
        }
        return std::nullopt;
    }
} // namespace SceneViewer
