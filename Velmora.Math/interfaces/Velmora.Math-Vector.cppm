module;
#include <cstdint>
export module Velmora.Math:Vector;

export namespace Velmora {
    template <typename T, std::uint32_t Len, std::uint32_t Aligment> struct Vector;
}
