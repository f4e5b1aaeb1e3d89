module;
#include <algorithm>
#include <cstdint>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:SamplerTable;
import Velmora.Asset;

export namespace Velmora {
    // How a texture is sampled, as far as a sampler descriptor is concerned.
    struct SamplerState {
        TextureWrap wrapU = TextureWrap::Repeat;
        TextureWrap wrapV = TextureWrap::Repeat;
        TextureFilter magFilter = TextureFilter::Linear;
        TextureFilter minFilter = TextureFilter::Linear;
        bool mipmapped = true;

        friend bool operator==(const SamplerState&, const SamplerState&) = default;
    };
    inline SamplerState SamplerStateOf(const TextureRef& texture) {
        return {texture.wrapU, texture.wrapV, texture.magFilter, texture.minFilter,
                texture.mipmapped};
    }

    // The sampler descriptor of a state: wrap modes per axis; the minification filter reads
    // the mip chain linearly between levels when it is mipmapped, and level 0 alone when not.
    inline VkSamplerCreateInfo SamplerInfo(const SamplerState& state) {
        const auto wrap = [](TextureWrap mode) {
            switch (mode) {
            case TextureWrap::ClampToEdge:
                return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
            case TextureWrap::MirroredRepeat:
                return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
            case TextureWrap::Repeat:
                break;
            }
            return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        };
        const auto filter = [](TextureFilter mode) {
            return mode == TextureFilter::Nearest ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        };
        VkSamplerCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        info.magFilter = filter(state.magFilter);
        info.minFilter = filter(state.minFilter);
        info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        info.addressModeU = wrap(state.wrapU);
        info.addressModeV = wrap(state.wrapV);
        info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
        info.minLod = 0.0f;
        info.maxLod = state.mipmapped ? VK_LOD_CLAMP_NONE : 0.0f;
        info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        return info;
    }

    // The distinct sampling states of a scene, each once: textures sampled alike share one
    // sampler descriptor, element k of the sampler heap being states[k].
    struct SamplerTable {
        std::vector<SamplerState> states;

        // The element of `state`, added when it is new.
        std::uint32_t Add(const SamplerState& state) {
            const auto found = std::find(states.begin(), states.end(), state);
            if (found != states.end()) {
                return static_cast<std::uint32_t>(found - states.begin());
            }
            states.push_back(state);
            return static_cast<std::uint32_t>(states.size() - 1);
        }
        std::uint32_t Add(const TextureRef& texture) { return Add(SamplerStateOf(texture)); }
    };
} // namespace Velmora
