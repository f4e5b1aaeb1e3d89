/*
 * Flattens a scene's materials into records the shaders can index, keeping the order given, so a
 * material's index in the scene is also its index in `records` and `alphaTested`. Each material's
 * two textures are checked and resolved to heap elements, and the samplers of all materials are
 * gathered in one table. A bad reference throws, so a caller never receives a half-built table.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include "ViewerMaterials.h"

namespace SceneViewer {
    namespace {
        struct TextureSlot {
            std::uint32_t image = noTexture;
            std::uint32_t sampler = noTexture;
            std::uint32_t texCoord = 0;
        };

        TextureSlot Place(const Velmora::TextureRef& texture, Velmora::SamplerTable& samplers,
                          std::size_t imageCount, std::size_t material, const char* which) {
            // An absent texture returns before the checks: it adds no sampler, and its image and
            // sampler stay `noTexture`.
            if (!texture.Present()) {
                return {};
            }
            const std::string where =
                "Material " + std::to_string(material) + ": its " + which + " texture";
            if (texture.image >= imageCount) {
                throw std::runtime_error(where + " names image " + std::to_string(texture.image) +
                                         " of " + std::to_string(imageCount));
            }
            if (texture.texCoord > 1) {
                throw std::runtime_error(where + " reads texture-coordinate set " +
                                         std::to_string(texture.texCoord) +
                                         "; sets 0 and 1 are read");
            }
            // The range check above is against scene indices, before the shift past the output
            // image: with 3 images, index 2 passes and becomes element 3, while index 3 throws.
            return {texture.image + 1, samplers.Add(texture), texture.texCoord};
        }
    } // namespace

    MaterialTable BuildMaterialTable(std::span<const Velmora::MaterialData> materials,
                                     std::size_t imageCount) {
        // The span set below only refers to this object, so it has to outlive the loop. It gives
        // the table a record 0 even for a scene without materials.
        static const Velmora::MaterialData defaultMaterial;
        if (materials.empty()) {
            materials = {&defaultMaterial, 1};
        }
        MaterialTable table;
        for (std::size_t m = 0; m < materials.size(); ++m) {
            const Velmora::MaterialData& material = materials[m];
            // The base colour is placed first, so when both textures are bad the error names that
            // one.
            const TextureSlot base =
                Place(material.baseColorTexture, table.samplers, imageCount, m, "base colour");
            const TextureSlot emissive =
                Place(material.emissiveTexture, table.samplers, imageCount, m, "emissive");
            const bool mask = material.alphaMode == Velmora::AlphaMode::Mask;
            MaterialRecord record{};
            for (int k = 0; k < 4; ++k) {
                record.baseColorFactor[k] = material.baseColorFactor[k];
            }
            for (int k = 0; k < 3; ++k) {
                record.emissiveFactor[k] = material.emissiveFactor[k];
            }
            record.alphaCutoff = material.alphaCutoff;
            record.baseColorImage = base.image;
            record.baseColorSampler = base.sampler;
            record.baseColorTexCoord = base.texCoord;
            record.emissiveImage = emissive.image;
            record.emissiveSampler = emissive.sampler;
            record.emissiveTexCoord = emissive.texCoord;
            record.alphaMask = mask ? 1 : 0;
            record.doubleSided = material.doubleSided ? 1 : 0;
            table.records.push_back(record);
            table.alphaTested.push_back(mask);
        }
        return table;
    }
} // namespace SceneViewer
