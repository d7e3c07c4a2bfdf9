// Element values of a strided view read by their definitions, for the fuzz targets'
// references: independent of the core's own loads, so that a fault there cannot hide in both.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "bytes.hpp"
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

/// A strided view of any element kind read from the input (negative and zero strides
/// included) over an exact-size buffer filled from the input, so that ASan sees any stray
/// read; NaNs sprinkled into the floating kinds now and then.
struct View {
    std::unique_ptr<std::byte[]> buf;
    zizozova::core::Strided2D a;
};

inline View strided_view(Bytes& in) {
    const auto kind = static_cast<ElemKind>(in.upto(11));
    const std::size_t w = kind_width[static_cast<int>(kind)];
    const std::size_t rows = in.upto(16), cols = 1 + in.upto(31);
    const auto row_step = static_cast<std::ptrdiff_t>(in.upto(64)) - 32;  // in elements
    const auto col_step = static_cast<std::ptrdiff_t>(in.upto(8)) - 4;
    // The extent the view reaches on either side of its first element, in bytes.
    const std::ptrdiff_t rs = row_step * static_cast<std::ptrdiff_t>(w),
                         cs = col_step * static_cast<std::ptrdiff_t>(w);
    const std::ptrdiff_t r_end = rows ? rs * static_cast<std::ptrdiff_t>(rows - 1) : 0,
                         c_end = cs * static_cast<std::ptrdiff_t>(cols - 1);
    const std::ptrdiff_t lo = std::min<std::ptrdiff_t>(0, r_end) + std::min<std::ptrdiff_t>(0, c_end);
    const std::ptrdiff_t hi = std::max<std::ptrdiff_t>(0, r_end) + std::max<std::ptrdiff_t>(0, c_end) +
                              static_cast<std::ptrdiff_t>(w);
    const auto span = static_cast<std::size_t>(hi - lo);
    std::unique_ptr<std::byte[]> buf(new std::byte[span]);
    for (std::size_t i = 0; i < span; ++i) buf[i] = static_cast<std::byte>(in.take<std::uint8_t>());
    // Sprinkle NaNs into the floating kinds now and then.
    if (in.flag() && (kind == ElemKind::float32 || kind == ElemKind::float64 || kind == ElemKind::float16)) {
        const std::size_t at = in.upto(span / w - 1) * w;
        const std::uint64_t nan = kind == ElemKind::float32   ? 0x7FC00000ull
                                : kind == ElemKind::float64 ? 0x7FF8000000000000ull
                                                            : 0x7E00ull;
        std::memcpy(&buf[at], &nan, w);
    }
    const std::byte* base = buf.get() - lo;  // moving the buffer keeps its address
    return {std::move(buf), {base, rows, cols, rs, cs, kind}};
}

}  // namespace fuzz
