module;
#include <xkbcommon/xkbcommon.h>
export module Velmora.Graphics:KeyMapping;
import :Types;

export namespace Velmora {
    // The key a keysym stands for; throws for keysyms the framework has no key for.
    VelmoraKeys keysym_to_velmora_key(xkb_keysym_t sym);
} // namespace Velmora
