module;
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
export module Velmora.Asset:Material;

export namespace Velmora {
    // Decoded pixels of one texture image: 8-bit RGBA, rows from the top, no padding between
    // rows. Colour textures hold sRGB-encoded values, as glTF stores them.
    struct ImageData {
        std::string name; // the file name or embedded name errors call it by
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::byte> pixels; // width * height * 4 bytes
    };

    enum class TextureWrap : std::uint8_t { Repeat, ClampToEdge, MirroredRepeat };
    enum class TextureFilter : std::uint8_t { Linear, Nearest };

    // Where a material takes one of its values from a texture, and how the texture is sampled.
    struct TextureRef {
        static constexpr std::uint32_t None = UINT32_MAX;
        std::uint32_t image = None; // index into ModelData::images, or None
        std::uint32_t texCoord = 0; // which set of texture coordinates of the mesh it uses
        TextureWrap wrapU = TextureWrap::Repeat;
        TextureWrap wrapV = TextureWrap::Repeat;
        TextureFilter magFilter = TextureFilter::Linear;
        TextureFilter minFilter = TextureFilter::Linear;
        bool mipmapped = true; // the minification filter reads a mip chain

        bool Present() const { return image != None; }
    };

    // How a surface's alpha is used: ignored, cut at alphaCutoff, or blended.
    enum class AlphaMode : std::uint8_t { Opaque, Mask, Blend };

    // What a model says about a surface, in glTF's metallic-roughness terms. A factor multiplies
    // its texture where there is one; factors are linear.
    struct MaterialData {
        std::string name;
        std::array<float, 4> baseColorFactor{1, 1, 1, 1};
        TextureRef baseColorTexture;
        std::array<float, 3> emissiveFactor{0, 0, 0};
        TextureRef emissiveTexture;
        AlphaMode alphaMode = AlphaMode::Opaque;
        float alphaCutoff = 0.5f;
        bool doubleSided = false;
        // Carried for later shading; not read yet.
        float metallicFactor = 1;
        float roughnessFactor = 1;
        TextureRef metallicRoughnessTexture;
    };
} // namespace Velmora
