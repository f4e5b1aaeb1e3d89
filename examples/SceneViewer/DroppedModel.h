// Which file of a drop onto SceneViewer's window to open: the first local file it names. A
// drop naming none is refused, with the reason for the first item it could not take.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace SceneViewer {
    std::optional<std::filesystem::path> DroppedModel(std::span<const std::filesystem::path> paths,
                                                      std::span<const std::string> rejected,
                                                      std::string* problem);
} // namespace SceneViewer
