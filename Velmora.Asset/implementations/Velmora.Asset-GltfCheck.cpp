module;
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
module Velmora.Asset:GltfCheck_impl;

// Checks of a glTF document before Assimp imports it, for what Assimp 6 crashes on: a primitive
// that has indices but no positions (as a line loop, Assimp reads through a null pointer).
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

    // What is wrong with the glTF JSON document json; empty when nothing is, and when it is no
    // JSON at all, which Assimp reports itself. An object this parser refuses is refused too:
    // Assimp's reader takes some of them (bytes that are no UTF-8 among them) and then meets
    // what the checks here would have caught.
    std::string GltfProblem(std::string_view json) {
        const nlohmann::json document = nlohmann::json::parse(json.begin(), json.end(), nullptr,
                                                              /*allow_exceptions=*/false);
        const std::size_t start = json.find_first_not_of(" \t\r\n");
        if (document.is_discarded() && start != std::string_view::npos && json[start] == '{') {
            return "its glTF JSON is not well-formed UTF-8 JSON";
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
