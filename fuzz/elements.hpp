// Element values of a strided view read by their definitions, for the fuzz targets'
// references: independent of the core's own loads, so that a fault there cannot hide in both.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/unit_select.hpp"

namespace fuzz {

using zizozova::core::ElemKind;

inline constexpr std::size_t kind_width[] = {1, 1, 2, 2, 4, 4, 8, 8, 2, 4, 8, 1};

/// IEEE binary16 by its definition, independent of the core's bit manipulation.
inline double half_reference(std::uint16_t h) {
    const int sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    double v;
    if (exp == 0)
        v = std::ldexp(mant, -24);
    else if (exp == 31)
        v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else
        v = std::ldexp(1024 + mant, exp - 25);
    return sign ? -v : v;
}

template <class T> inline double load_as(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return static_cast<double>(v);
}

/// Element values as doubles; integers above 2**53 compare by their rounded doubles here, so
/// the reference reads them exactly instead.
struct Elem {
    double d;
    std::uint64_t u;  // for the 64-bit integer kinds: the bits, to compare exactly
};

inline Elem load(ElemKind k, const std::byte* p) {
    switch (k) {
    case ElemKind::int8: return {load_as<std::int8_t>(p), 0};
    case ElemKind::uint8: return {load_as<std::uint8_t>(p), 0};
    case ElemKind::int16: return {load_as<std::int16_t>(p), 0};
    case ElemKind::uint16: return {load_as<std::uint16_t>(p), 0};
    case ElemKind::int32: return {load_as<std::int32_t>(p), 0};
    case ElemKind::uint32: return {load_as<std::uint32_t>(p), 0};
    case ElemKind::int64: {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        return {static_cast<double>(v), static_cast<std::uint64_t>(v) ^ (1ull << 63)};
    }
    case ElemKind::uint64: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return {static_cast<double>(v), v};
    }
    case ElemKind::float16: {
        std::uint16_t h;
        std::memcpy(&h, p, 2);
        return {half_reference(h), 0};
    }
    case ElemKind::float32: return {load_as<float>(p), 0};
    case ElemKind::float64: return {load_as<double>(p), 0};
    case ElemKind::boolean: return {*reinterpret_cast<const std::uint8_t*>(p) != 0 ? 1.0 : 0.0, 0};
    }
    return {0, 0};
}

inline bool greater(ElemKind k, const Elem& a, const Elem& b) {
    if (k == ElemKind::int64 || k == ElemKind::uint64) return a.u > b.u;
    return a.d > b.d;
}

}  // namespace fuzz
