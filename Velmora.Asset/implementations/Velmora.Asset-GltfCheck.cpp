module;
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
module Velmora.Asset:GltfCheck_impl;

// Checks of a glTF document before Assimp imports it, for what Assimp 6 crashes on: a primitive
// that has indices but no positions (as a line loop, Assimp reads through a null pointer).
// Assimp's own messages for a document it cannot read stay: only broken JSON is reported here.
namespace Velmora {
    namespace {
        bool HasIndicesButNoPositions(const nlohmann::json& primitive) {
            if (!primitive.is_object() || !primitive.contains("indices")) {
                return false;
            }
            const auto attributes = primitive.find("attributes");
            return attributes == primitive.end() || !attributes->is_object() ||
                   !attributes->contains("POSITION");
        }
    } // namespace

    // What is wrong with the glTF JSON document json; empty when nothing is. A document that is
    // not JSON (invalid UTF-8 among it) is refused too: Assimp's own parser accepts some of that
    // and then meets the rest unchecked.
    std::string GltfProblem(std::string_view json) {
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(json.begin(), json.end());
        } catch (const nlohmann::json::parse_error& error) {
            return std::string("its glTF document is not valid JSON: ") + error.what();
        } catch (const nlohmann::json::exception& error) {
            // Valid JSON the parser cannot hold, such as a number past a double's range.
            return std::string("its glTF document cannot be read: ") + error.what();
        }
        if (!document.is_object()) {
            return {};
        }
        const auto meshes = document.find("meshes");
        if (meshes == document.end() || !meshes->is_array()) {
            return {};
        }
        for (std::size_t m = 0; m < meshes->size(); m++) {
            const nlohmann::json& mesh = (*meshes)[m];
            const auto primitives = mesh.is_object() ? mesh.find("primitives") : mesh.end();
            if (primitives == mesh.end() || !primitives->is_array()) {
                continue;
            }
            for (const nlohmann::json& primitive : *primitives) {
                if (HasIndicesButNoPositions(primitive)) {
                    return "its glTF mesh " + std::to_string(m) +
                           " has a primitive with indices but no positions";
                }
            }
        }
        return {};
    }
} // namespace Velmora
