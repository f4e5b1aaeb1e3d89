/*
 * Decides by file name alone whether a change concerns the model, and words the notice for a
 * failed reload. A batch of names counts as soon as one of them does.
 */
#include "ModelWatch.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace SceneViewer {
    namespace {
        constexpr std::array<std::string_view, 12> companionExtensions{
            ".png", ".jpg",  ".jpeg", ".ktx2", ".ktx", ".bmp",
            ".tga", ".webp", ".dds",  ".bin",  ".mtl", ".hdr"};

        std::string Lower(std::string_view text) {
            std::string lower(text);
            // The unsigned char parameter matters: std::tolower is undefined for negative values
            // other than EOF.
            std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
                return static_cast<char>(std::tolower(c));
            });
            return lower;
        }
    } // namespace

    bool ChangeReloadsModel(std::string_view modelFileName, std::string_view changedName) {
        // Tested first and with exact case, so a model whose own name starts with a dot still
        // reloads.
        if (changedName == modelFileName) {
            return true;
        }
        // Hidden files are editors' and tools' own (".name.swp", ".#name").
        if (changedName.empty() || changedName.front() == '.') {
            return false;
        }
        const std::string name = Lower(changedName);
        return std::ranges::any_of(companionExtensions, [&](std::string_view extension) {
            // Case is ignored for companions: "Wood.PNG" matches ".png", while the backup
            // "wood.png~" does not.
            return name.size() > extension.size() && name.ends_with(extension);
        });
    }

    bool AnyChangeReloadsModel(std::string_view modelFileName,
                               const std::vector<std::string>& changedNames) {
        return std::ranges::any_of(changedNames, [&](const std::string& name) {
            return ChangeReloadsModel(modelFileName, name);
        });
    }

    std::string KeptModelNotice(std::string_view reason) {
        std::string notice = std::string(reason) + "; keeping the last good model";
        // The reason may span several lines, but the notice has to stay on one.
        std::ranges::replace(notice, '\n', ' ');
        return notice;
    }
} // namespace SceneViewer
