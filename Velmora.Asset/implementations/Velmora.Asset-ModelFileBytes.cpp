// Adds up how many bytes a model takes on disk, including the files a text glTF refers to. The
// model's own size comes first and can settle the answer; after that the JSON is parsed and its
// "buffers" and "images" lists are walked, relative to the model's directory. Whatever cannot be
// measured or parsed adds nothing and raises no error.
module;
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
module Velmora.Asset:ModelFileBytes_impl;
import :Model;
import :ModelHead_impl;

namespace Velmora {
    namespace {
        // The error_code overloads keep a missing or unreadable file from throwing; it counts as
        // 0, as does a directory.
        std::uintmax_t SizeOf(const std::filesystem::path& file) {
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error)) {
                return 0;
            }
            const std::uintmax_t bytes = std::filesystem::file_size(file, error);
            return error ? 0 : bytes;
        }

        bool IsGltfText(const std::filesystem::path& model) {
            return Lowercase(model.extension().string()) == ".gltf";
        }

        // The sizes of the files that the entries of `list` name by their "uri".
        std::uintmax_t NamedFileBytes(const nlohmann::json& document, const char* list,
                                      const std::filesystem::path& directory) {
            const auto entries = document.find(list);
            if (entries == document.end() || !entries->is_array()) {
                return 0;
            }
            std::uintmax_t bytes = 0;
            for (const nlohmann::json& entry : *entries) {
                const auto uri = entry.is_object() ? entry.find("uri") : entry.end();
                if (uri == entry.end() || !uri->is_string()) {
                    continue;
                }
                const std::string& reference = uri->get_ref<const std::string&>();
                // A data URI holds its content inside the JSON, so the model's own size already
                // includes it. A file named by two entries is added twice.
                if (!reference.starts_with("data:")) {
                    bytes += SizeOf(TextureFilePath(directory, reference));
                }
            }
            return bytes;
        }
    } // namespace

    std::uintmax_t ModelFileBytes(const std::filesystem::path& model, std::uintmax_t enough) {
        std::uintmax_t bytes = SizeOf(model);
        // Reaching enough stops the work before the JSON is read, so the result may be below the
        // full total: with enough at 100, a 150-byte glTF gives 150 whatever its buffers weigh.
        if (bytes == 0 || bytes >= enough || !IsGltfText(model)) {
            return bytes;
        }
        std::ifstream file(model, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        // A document that cannot be read is the loader's to refuse; its size is what it has.
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(text, nullptr, false);
        } catch (const nlohmann::json::exception&) {
            return bytes;
        }
        // With exceptions turned off, a failed parse yields a discarded value, which is no object
        // and ends here too.
        if (!document.is_object()) {
            return bytes;
        }
        const std::filesystem::path directory = model.parent_path();
        bytes += NamedFileBytes(document, "buffers", directory);
        bytes += NamedFileBytes(document, "images", directory);
        return bytes;
    }
} // namespace Velmora
