module;
#include <assimp/scene.h>
#include <assimp/texture.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
module Velmora.Asset:TextureSource_impl;
import :Material;
import :Model;
import :Image;
import :ImageDecode_impl;

namespace Velmora {
    // The images the materials of one model use, each decoded once, however many materials
    // and texture slots name it. A texture that cannot be read raises the loader's error
    // naming the model and the texture; an external one that is missing (or, for data in
    // memory, any external one) or in an image format not decoded is noted instead, and its
    // materials keep their factors.
    class ModelImages {
    public:
        // directory is where external textures lie, or nothing for data in memory, which reads
        // no other file.
        ModelImages(aiScene& scene, std::optional<std::filesystem::path> directory,
                    std::string_view model);

        // The index into images of the texture reference names, or TextureRef::None when it
        // was noted.
        std::uint32_t Find(std::string_view reference);

        // One line on stderr naming what was noted, if anything was.
        void WarnAboutNotes() const;

        std::vector<ImageData> images;
        std::vector<std::string> notes;

    private:
        std::uint32_t Add(std::string key, ImageData image);
        std::uint32_t Note(std::string key, std::string note);
        ImageData Embedded(aiTexture& texture, std::string_view reference);
        std::uint32_t External(std::string_view reference);
        [[noreturn]] void Fail(std::string_view texture, std::string_view reason) const;

        aiScene& scene;
        std::optional<std::filesystem::path> directory;
        std::string model;
        std::map<std::string, std::uint32_t> known; // by embedded index or file path
        std::uint64_t decodedBytes = 0;
    };
} // namespace Velmora

namespace Velmora {
    namespace {
        // Every model's images together are held to this too: many textures of the largest
        // size allowed are refused as one would be.
        constexpr std::uint64_t MaxModelImageBytes = std::uint64_t{1} << 30;

        // A texture file larger than this is refused unread; no PNG or JPEG within the size
        // limit needs that much.
        constexpr std::uintmax_t MaxTextureFileBytes = MaxImageBytes;

        std::string Lower(std::string_view text) {
            std::string lower(text);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return lower;
        }

        // Image formats that models name but that are not decoded: their textures are noted,
        // not refused, as a file that is not an image at all would be.
        std::string FormatNotDecoded(std::string_view extension) {
            static constexpr std::array<std::string_view, 20> Formats{
                "bmp", "tga", "dds",   "ktx", "ktx2", "webp", "gif", "tif", "tiff", "hdr",
                "exr", "psd", "basis", "pcx", "ppm",  "pgm",  "sgi", "jp2", "pic",  "rgb"};
            const std::string lower = Lower(extension);
            return std::find(Formats.begin(), Formats.end(), lower) != Formats.end() ? lower : "";
        }

        std::string Upper(std::string text) {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            return text;
        }

        // An uncompressed embedded texture: mWidth × mHeight texels, rows from the top.
        ImageData ImageFromTexels(const aiTexture& texture, std::string name) {
            CheckImageSize(texture.mWidth, texture.mHeight);
            ImageData image{std::move(name), texture.mWidth, texture.mHeight, {}};
            const std::size_t texels = std::size_t{texture.mWidth} * texture.mHeight;
            image.pixels.resize(texels * 4);
            for (std::size_t i = 0; i < texels; i++) {
                const aiTexel& texel = texture.pcData[i];
                image.pixels[4 * i] = std::byte{texel.r};
                image.pixels[4 * i + 1] = std::byte{texel.g};
                image.pixels[4 * i + 2] = std::byte{texel.b};
                image.pixels[4 * i + 3] = std::byte{texel.a};
            }
            return image;
        }

        std::string Quoted(std::string_view text) {
            return "\"" + std::string(text) + "\"";
        }
    } // namespace

    std::filesystem::path TextureFilePath(const std::filesystem::path& directory,
                                          std::string_view reference) {
        std::string text(reference);
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::filesystem::path path = std::filesystem::path(text).lexically_normal();
        const bool driveLetter =
            text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
        if (path.is_absolute() || driveLetter || path.empty() || *path.begin() == "..") {
            return directory / path.filename();
        }
        return directory / path;
    }

    ModelImages::ModelImages(aiScene& scene, std::optional<std::filesystem::path> directory,
                             std::string_view model)
        : scene(scene), directory(std::move(directory)), model(model) {}

    void ModelImages::Fail(std::string_view texture, std::string_view reason) const {
        throw std::runtime_error("Could not load model " + Quoted(model) + ": its texture " +
                                 Quoted(texture) + " cannot be read: " + std::string(reason));
    }

    std::uint32_t ModelImages::Add(std::string key, ImageData image) {
        decodedBytes += image.pixels.size();
        if (decodedBytes > MaxModelImageBytes) {
            Fail(image.name, "the model's images take more than " +
                                 std::to_string(MaxModelImageBytes >> 20) + " MiB");
        }
        const auto index = static_cast<std::uint32_t>(images.size());
        images.push_back(std::move(image));
        known.emplace(std::move(key), index);
        return index;
    }

    std::uint32_t ModelImages::Note(std::string key, std::string note) {
        notes.push_back(std::move(note));
        known.emplace(std::move(key), TextureRef::None);
        return TextureRef::None;
    }

    std::uint32_t ModelImages::Find(std::string_view reference) {
        const auto [texture, index] =
            scene.GetEmbeddedTextureAndIndex(std::string(reference).c_str());
        std::string key = index >= 0 ? "*" + std::to_string(index) : std::string(reference);
        if (index < 0 && directory) {
            key = TextureFilePath(*directory, reference).string();
        }
        if (const auto found = known.find(key); found != known.end()) {
            return found->second;
        }
        if (index >= 0) {
            if (!texture) {
                Fail(reference, "the embedded texture is missing");
            }
            const std::string format = FormatNotDecoded(texture->achFormatHint);
            if (texture->mHeight == 0 && !format.empty()) {
                return Note(key, "texture " + Quoted(reference) + " is " + Upper(format) +
                                     ", not PNG or JPEG");
            }
            // The scene's mutable: the bytes are freed once decoded.
            return Add(key, Embedded(*scene.mTextures[index], reference));
        }
        if (!reference.empty() && reference.front() == '*') {
            Fail(reference, "the model embeds no such texture");
        }
        return External(reference);
    }

    ImageData ModelImages::Embedded(aiTexture& texture, std::string_view reference) {
        if (!texture.pcData) {
            Fail(reference, "the embedded texture has no data");
        }
        ImageData image;
        try {
            if (texture.mHeight == 0) {
                // Compressed: mWidth bytes of an image file.
                image = DecodeImageBytes(
                    std::as_bytes(std::span(reinterpret_cast<const unsigned char*>(texture.pcData),
                                            texture.mWidth)),
                    std::string(reference));
            } else {
                image = ImageFromTexels(texture, std::string(reference));
            }
        } catch (const ImageError& error) {
            Fail(reference, error.what());
        }
        delete[] texture.pcData;
        texture.pcData = nullptr;
        return image;
    }

    std::uint32_t ModelImages::External(std::string_view reference) {
        const std::string name(reference);
        if (!directory) {
            return Note(name, "texture " + Quoted(reference) +
                                  " is not embedded (data in memory reads no other file)");
        }
        const std::filesystem::path file = TextureFilePath(*directory, reference);
        std::string key = file.string();
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(file, error);
        if (status.type() == std::filesystem::file_type::not_found) {
            return Note(key, "texture " + Quoted(reference) + " not found");
        }
        const std::string format = FormatNotDecoded(file.extension().string().substr(
            std::min<std::size_t>(1, file.extension().string().size())));
        if (!format.empty()) {
            return Note(key, "texture " + Quoted(reference) + " is " + Upper(format) +
                                 ", not PNG or JPEG");
        }
        if (error || status.type() != std::filesystem::file_type::regular) {
            Fail(reference, error ? error.message() : "it is not a regular file");
        }
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (error || size > MaxTextureFileBytes) {
            Fail(reference, error ? error.message()
                                  : "its file of " + std::to_string(size) +
                                        " bytes is larger than any image decoded");
        }
        ImageData image;
        {
            // The file's bytes live only until they are decoded.
            std::vector<std::byte> bytes(size);
            std::ifstream in(file, std::ios::binary);
            if (!in.read(reinterpret_cast<char*>(bytes.data()),
                         static_cast<std::streamsize>(bytes.size()))) {
                Fail(reference, "its file cannot be read");
            }
            try {
                image = DecodeImageBytes(bytes, name);
            } catch (const ImageError& error) {
                Fail(reference, error.what());
            }
        }
        return Add(std::move(key), std::move(image));
    }

    void ModelImages::WarnAboutNotes() const {
        if (notes.empty()) {
            return;
        }
        std::string line = "Model " + Quoted(model) + ": ";
        for (std::size_t i = 0; i < notes.size(); i++) {
            line += (i ? "; " : "") + notes[i];
        }
        line += notes.size() == 1 ? "; its materials use their factors instead\n"
                                  : "; their materials use their factors instead\n";
        std::fputs(line.c_str(), stderr);
    }
} // namespace Velmora
