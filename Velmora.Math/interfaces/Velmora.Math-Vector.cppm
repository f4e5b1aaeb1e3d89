module;
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
export module Velmora.Math:Vector;

namespace Velmora {
    // Aligment counts elements: a vector is aligned to Aligment elements when that is a
    // power-of-two number of bytes (Vector<uint8_t, 4, 4> on 4 bytes), and otherwise, as
    // for 0 or Vector<float, 3, 3>, keeps the element's own alignment and packs tightly.
    template <typename T, std::uint32_t Aligment> constexpr std::size_t VectorAlignment() {
        constexpr std::size_t bytes = sizeof(T) * Aligment;
        if constexpr (bytes != 0 && (bytes & (bytes - 1)) == 0 && bytes > alignof(T)) {
            return bytes;
        } else {
            return alignof(T);
        }
    }
} // namespace Velmora

export namespace Velmora {
    // Storage of a vector: the element array overlaid with named components.
    template <typename T, std::uint32_t Len, std::uint32_t Aligment>
    struct alignas(VectorAlignment<T, Aligment>()) VectorBase {
        union {
            T v[Len];
        };
    };

    template <typename T, std::uint32_t Aligment>
    struct alignas(VectorAlignment<T, Aligment>()) VectorBase<T, 2, Aligment> {
        union {
            T v[2];
            struct {
                T x, y;
            };
        };
    };

    template <typename T, std::uint32_t Aligment>
    struct alignas(VectorAlignment<T, Aligment>()) VectorBase<T, 3, Aligment> {
        union {
            T v[3];
            struct {
                T x, y, z;
            };
            struct {
                T r, g, b;
            };
        };
    };

    template <typename T, std::uint32_t Aligment>
    struct alignas(VectorAlignment<T, Aligment>()) VectorBase<T, 4, Aligment> {
        union {
            T v[4];
            struct {
                T x, y, z, w;
            };
            struct {
                T r, g, b, a;
            };
        };
    };

    template <typename T, std::uint32_t Len, std::uint32_t Aligment>
    struct Vector : VectorBase<T, Len, Aligment> {
        constexpr Vector() : VectorBase<T, Len, Aligment>{} {}

        template <typename... Components>
            requires(sizeof...(Components) == Len && Len > 1 &&
                     (std::is_convertible_v<Components, T> && ...))
        constexpr Vector(Components... components)
            : VectorBase<T, Len, Aligment>{{{static_cast<T>(components)...}}} {}

        constexpr T& operator[](std::size_t i) { return this->v[i]; }
        constexpr const T& operator[](std::size_t i) const { return this->v[i]; }

        constexpr Vector operator*(T scalar) const {
            Vector result;
            for (std::uint32_t i = 0; i < Len; i++) {
                result.v[i] = static_cast<T>(this->v[i] * scalar);
            }
            return result;
        }

        constexpr Vector operator-() const {
            Vector result;
            for (std::uint32_t i = 0; i < Len; i++) {
                result.v[i] = static_cast<T>(-this->v[i]);
            }
            return result;
        }

        constexpr Vector operator-(const Vector& other) const {
            Vector result;
            for (std::uint32_t i = 0; i < Len; i++) {
                result.v[i] = static_cast<T>(this->v[i] - other.v[i]);
            }
            return result;
        }

        constexpr Vector operator+(const Vector& other) const {
            Vector result;
            for (std::uint32_t i = 0; i < Len; i++) {
                result.v[i] = static_cast<T>(this->v[i] + other.v[i]);
            }
            return result;
        }

        constexpr bool operator==(const Vector& other) const {
            for (std::uint32_t i = 0; i < Len; i++) {
                if (!(this->v[i] == other.v[i])) {
                    return false;
                }
            }
            return true;
        }

        constexpr T LengthSq() const {
            T sum{};
            for (std::uint32_t i = 0; i < Len; i++) {
                sum += this->v[i] * this->v[i];
            }
            return sum;
        }

        T Length() const { return static_cast<T>(std::sqrt(LengthSq())); }

        // Scales to unit length; a zero vector stays zero instead of becoming NaN.
        void Normalize() {
            T length = Length();
            if (length == T{}) {
                return;
            }
            for (std::uint32_t i = 0; i < Len; i++) {
                this->v[i] = static_cast<T>(this->v[i] / length);
            }
        }

        // Negates every component in place.
        void Invert() {
            for (std::uint32_t i = 0; i < Len; i++) {
                this->v[i] = static_cast<T>(-this->v[i]);
            }
        }
    };

    template <typename T, std::uint32_t Len, std::uint32_t Aligment>
    constexpr Vector<T, Len, Aligment> operator*(T scalar, const Vector<T, Len, Aligment>& vector) {
        return vector * scalar;
    }

    // Unit quaternion (x, y, z, w) of the rotation by the Euler angles in radians
    // (x: roll about X, y: pitch about Y, z: yaw about Z, applied in the order Z, Y, X).
    template <typename T, std::uint32_t Aligment>
    Vector<T, 4, 4> QuanternionFromEuler(const Vector<T, 3, Aligment>& euler) {
        T cr = std::cos(euler.x / 2), sr = std::sin(euler.x / 2);
        T cp = std::cos(euler.y / 2), sp = std::sin(euler.y / 2);
        T cy = std::cos(euler.z / 2), sy = std::sin(euler.z / 2);
        return Vector<T, 4, 4>(sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                               cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy);
    }

    static_assert(sizeof(Vector<float, 3, 3>) == 12);
    static_assert(sizeof(Vector<std::uint8_t, 4, 4>) == 4);
    static_assert(sizeof(Vector<float, 2, 0>) == 8);
} // namespace Velmora
