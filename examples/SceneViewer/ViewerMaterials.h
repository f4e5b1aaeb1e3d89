// What SceneViewer's hit shaders read about surfaces, as plain records: one per material
// (colours, textures and how they are sampled, alpha mode) and one per instance (where its
// mesh's vertex lists lie and which material it has). Device-free, so tests can check them.
//
// Include it after every other header: it imports Velmora.Graphics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>
import Velmora.Graphics;

namespace SceneViewer {
    // A texture slot of a material record that names no texture.
    inline constexpr std::uint32_t noTexture = UINT32_MAX;

    // One material as the shaders read it (std430, 64 bytes). Texture images are image
    // descriptors of the resource heap (element 0 is the output image, so image i of the scene
    // is element 1 + i); samplers are sampler-heap elements (SamplerTable).
    struct MaterialRecord {
        float baseColorFactor[4];
        float emissiveFactor[3];
        float alphaCutoff; // only read for alphaMask
        std::uint32_t baseColorImage;
        std::uint32_t baseColorSampler;
        std::uint32_t baseColorTexCoord;
        std::uint32_t emissiveImage;
        std::uint32_t emissiveSampler;
        std::uint32_t emissiveTexCoord;
        std::uint32_t alphaMask; // 1: hits below the cutoff are let through
        std::uint32_t doubleSided;
    };
    static_assert(sizeof(MaterialRecord) == 64);

    // One instance's surface (std430, 64 bytes): device addresses of its mesh's lists (0 for
    // a list the mesh has not) and its material record.
    struct SurfaceRecord {
        std::uint64_t positions; // xyz per vertex
        std::uint64_t normals;   // xyz per vertex
        std::uint64_t indices;   // three per triangle
        std::uint64_t texCoords[2];
        std::uint64_t colors; // rgba per vertex
        std::uint32_t material;
        std::uint32_t reserved[3];
    };
    static_assert(sizeof(SurfaceRecord) == 64);

    // The records of a scene's materials and the distinct samplers they use. A scene without
    // materials gets one default (white, opaque, single-sided). Blend is drawn as opaque: the
    // viewer traces no transparency.
    struct MaterialTable {
        std::vector<MaterialRecord> records;
        Velmora::SamplerTable samplers;
        // Whether any material cuts out (AlphaMode::Mask), and which do.
        std::vector<bool> alphaTested;
    };

    // Raises std::runtime_error naming the material and the texture when a texture names an
    // image past `imageCount` or a coordinate set past the second.
    MaterialTable BuildMaterialTable(std::span<const Velmora::MaterialData> materials,
                                     std::size_t imageCount);
} // namespace SceneViewer
