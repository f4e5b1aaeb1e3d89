module;
#include <cstdint>
export module Velmora.Asset:Texture;

export namespace Velmora {
    // How the pixels of a 2D element cover what lies beneath them.
    enum class OpaqueType : std::uint8_t { FullyOpaque = 0, SemiOpaque = 1, Transparent = 2 };
} // namespace Velmora
