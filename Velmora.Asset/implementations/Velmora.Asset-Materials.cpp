// Converts the materials of an Assimp scene into MaterialData, one entry per scene material and in
// the same order, because meshes refer to them by index. ConvertMaterials walks the scene and
// ConvertMaterial fills one entry from the keys a material has: an absent key leaves a default,
// and a number that is not finite is replaced by a fallback. ReadBaseColor has to run before
// ReadAlpha, which looks at the alpha stored by it. Texture paths are resolved through one
// ModelImages shared by the whole scene, whose images ConvertScene takes afterwards.
module;
#include <assimp/GltfMaterial.h>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>
module Velmora.Asset:Materials_impl;
import :Material;
import :TextureSource_impl;

namespace Velmora {
    // The materials of a scene in its order, with the textures they use decoded into images.
    // Assimp gives glTF's metallic-roughness terms for glTF files and the older diffuse and
    // opacity terms for the rest (OBJ's Kd, d and map_Kd): both are read.
    std::vector<MaterialData> ConvertMaterials(const aiScene& scene, ModelImages& images);
} // namespace Velmora

namespace Velmora {
    namespace {
        // glTF sampler filters, as Assimp's glTF reader passes them on.
        constexpr int GltfNearest = 9728;
        // In these names the word before "Mipmap" is the filter within a mip level and the word
        // after it the one between levels. ReadSampler keeps the first, and of the second only
        // that mipmaps are used.
        constexpr int GltfNearestMipmapNearest = 9984;
        constexpr int GltfLinearMipmapNearest = 9985;
        constexpr int GltfNearestMipmapLinear = 9986;
        constexpr int GltfLinearMipmapLinear = 9987;

        // Decal is treated like clamp, and a mode not listed here repeats, so a bad value from a
        // file still gives a usable wrap.
        TextureWrap Wrap(int mode) {
            switch (mode) {
            case aiTextureMapMode_Clamp:
            case aiTextureMapMode_Decal:
                return TextureWrap::ClampToEdge;
            case aiTextureMapMode_Mirror:
                return TextureWrap::MirroredRepeat;
            default:
                return TextureWrap::Repeat;
            }
        }

        // A factor the file gives, where it is finite; clamped to what a factor can mean.
        float Factor(float value, float fallback, float low, float high) {
            // The finite test has to come first: std::clamp would hand a NaN back unchanged. With
            // a range of 0 to 1, 1.5 becomes 1 and -2 becomes 0, while NaN and infinity give the
            // fallback, which is not clamped itself.
            return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
        }

        // Copies only the settings the material has for the first texture of type; the others keep
        // what texture already holds.
        void ReadSampler(const aiMaterial& material, aiTextureType type, TextureRef& texture) {
            int mode = aiTextureMapMode_Wrap;
            if (material.Get(AI_MATKEY_MAPPINGMODE_U(type, 0), mode) == AI_SUCCESS) {
                texture.wrapU = Wrap(mode);
            }
            mode = aiTextureMapMode_Wrap;
            if (material.Get(AI_MATKEY_MAPPINGMODE_V(type, 0), mode) == AI_SUCCESS) {
                texture.wrapV = Wrap(mode);
            }
            int filter = 0;
            if (material.Get(AI_MATKEY_GLTF_MAPPINGFILTER_MAG(type, 0), filter) == AI_SUCCESS) {
                // Magnification has no mip levels to choose from, so every value but GltfNearest
                // counts as linear.
                texture.magFilter =
                    filter == GltfNearest ? TextureFilter::Nearest : TextureFilter::Linear;
            }
            if (material.Get(AI_MATKEY_GLTF_MAPPINGFILTER_MIN(type, 0), filter) == AI_SUCCESS) {
                // GltfNearestMipmapLinear, for example, gives Nearest with mipmapped true, and
                // GltfNearest gives Nearest with mipmapped false. A value that is not known ends
                // up Linear without mipmaps.
                const bool nearest = filter == GltfNearest || filter == GltfNearestMipmapNearest ||
                                     filter == GltfNearestMipmapLinear;
                texture.minFilter = nearest ? TextureFilter::Nearest : TextureFilter::Linear;
                texture.mipmapped =
                    filter == GltfNearestMipmapNearest || filter == GltfLinearMipmapNearest ||
                    filter == GltfNearestMipmapLinear || filter == GltfLinearMipmapLinear;
            }
        }

        // The first of types the material has a texture of. A texture that reads a set of
        // texture coordinates past the two meshes carry is left out, as one not found is.
        TextureRef ReadTexture(const aiMaterial& material,
                               std::initializer_list<aiTextureType> types, ModelImages& images) {
            // Stays in its default state, which stands for no texture, until a type with a path
            // and a usable coordinate set is found.
            TextureRef texture;
            for (const aiTextureType type : types) {
                aiString path;
                if (material.Get(AI_MATKEY_TEXTURE(type, 0), path) != AI_SUCCESS ||
                    path.length == 0) {
                    continue;
                }
                int set = 0;
                // The result is ignored on purpose: without the key, set stays 0, the first set.
                material.Get(AI_MATKEY_UVWSRC(type, 0), set);
                if (set < 0 || set > 1) {
                    // Ends the search rather than trying the next type, and texture is still
                    // untouched here.
                    return texture;
                }
                texture.texCoord = static_cast<std::uint32_t>(set);
                ReadSampler(material, type, texture);
                texture.image = images.Find(path.C_Str());
                return texture;
            }
            return texture;
        }

        void ReadBaseColor(const aiMaterial& material, MaterialData& data) {
            // Starts as white, which remains if the material has neither a base colour nor a
            // diffuse one.
            aiColor4D color(1, 1, 1, 1);
            const bool base = material.Get(AI_MATKEY_BASE_COLOR, color) == AI_SUCCESS;
            if (!base) {
                material.Get(AI_MATKEY_COLOR_DIFFUSE, color);
            }
            data.baseColorFactor = {Factor(color.r, 1, 0, 1), Factor(color.g, 1, 0, 1),
                                    Factor(color.b, 1, 0, 1), Factor(color.a, 1, 0, 1)};
            // Formats without glTF's terms give their transparency as an opacity (OBJ's d).
            float opacity = 1;
            // Only without a base colour, whose own alpha must not be overwritten. An OBJ material
            // with Kd 0.8 0.2 0.2 and d 0.5 ends as {0.8, 0.2, 0.2, 0.5}.
            if (!base && material.Get(AI_MATKEY_OPACITY, opacity) == AI_SUCCESS) {
                data.baseColorFactor[3] = Factor(opacity, 1, 0, 1);
            }
        }

        // A mode the file states wins over the alpha value: "OPAQUE" with an alpha of 0.5 stays
        // opaque, as does a mode with an unknown name. Without a mode, an alpha of 0.5 selects
        // blending and an alpha of 1 leaves the default.
        void ReadAlpha(const aiMaterial& material, MaterialData& data) {
            aiString mode;
            if (material.Get(AI_MATKEY_GLTF_ALPHAMODE, mode) == AI_SUCCESS) {
                const std::string_view name = mode.C_Str();
                data.alphaMode = name == "MASK"    ? AlphaMode::Mask
                                 : name == "BLEND" ? AlphaMode::Blend
                                                   : AlphaMode::Opaque;
            } else if (data.baseColorFactor[3] < 1) {
                data.alphaMode = AlphaMode::Blend;
            }
            float cutoff = 0.5f;
            if (material.Get(AI_MATKEY_GLTF_ALPHACUTOFF, cutoff) == AI_SUCCESS) {
                data.alphaCutoff = Factor(cutoff, 0.5f, 0, 1);
            }
        }

        MaterialData ConvertMaterial(const aiMaterial& material, ModelImages& images) {
            MaterialData data;
            aiString name;
            if (material.Get(AI_MATKEY_NAME, name) == AI_SUCCESS) {
                data.name = name.C_Str();
            }
            ReadBaseColor(material, data);
            data.baseColorTexture =
                ReadTexture(material, {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}, images);
            ReadAlpha(material, data);
            aiColor3D emissive(0, 0, 0);
            material.Get(AI_MATKEY_COLOR_EMISSIVE, emissive);
            // Emission has no upper limit of 1, so a factor of 5 is kept; only negative values are
            // raised to 0, and one that is not finite becomes 0.
            const float most = std::numeric_limits<float>::max();
            data.emissiveFactor = {Factor(emissive.r, 0, 0, most), Factor(emissive.g, 0, 0, most),
                                   Factor(emissive.b, 0, 0, most)};
            data.emissiveTexture = ReadTexture(material, {aiTextureType_EMISSIVE}, images);
            int twoSided = 0;
            material.Get(AI_MATKEY_TWOSIDED, twoSided);
            data.doubleSided = twoSided != 0;
            // The metallic and roughness factors are stored only when the key exists, so
            // MaterialData's own defaults hold otherwise. The 1 passed to Factor is just for a
            // value that is not finite.
            float factor = 1;
            if (material.Get(AI_MATKEY_METALLIC_FACTOR, factor) == AI_SUCCESS) {
                data.metallicFactor = Factor(factor, 1, 0, 1);
            }
            factor = 1;
            if (material.Get(AI_MATKEY_ROUGHNESS_FACTOR, factor) == AI_SUCCESS) {
                data.roughnessFactor = Factor(factor, 1, 0, 1);
            }
            // The combined glTF texture is preferred; a plain metalness texture is used only when
            // the material has no path for the first.
            data.metallicRoughnessTexture = ReadTexture(
                material, {aiTextureType_GLTF_METALLIC_ROUGHNESS, aiTextureType_METALNESS}, images);
            return data;
        }
    } // namespace

    std::vector<MaterialData> ConvertMaterials(const aiScene& scene, ModelImages& images) {
        std::vector<MaterialData> materials;
        if (scene.mMaterials) {
            materials.reserve(scene.mNumMaterials);
            for (unsigned int i = 0; i < scene.mNumMaterials; i++) {
                // A null entry still takes its place: skipping the second of three materials would
                // make meshes that use index 2 point past the end.
                materials.push_back(scene.mMaterials[i]
                                        ? ConvertMaterial(*scene.mMaterials[i], images)
                                        : MaterialData{});
            }
        }
        // ConvertScene counts at least one material when it checks mesh indices, so index 0 is
        // accepted even for a scene without any and needs an entry here.
        if (materials.empty()) {
            materials.emplace_back(); // white and opaque, for meshes of a file without any
        }
        return materials;
    }
} // namespace Velmora
