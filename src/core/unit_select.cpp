// Per-row argmax over the supported element types.
#include "core/unit_select.hpp"

#include <cmath>
#include <cstring>

namespace zizozova::core {
namespace {

template <class T> inline T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T, class Conv>
void argmax_typed(const Strided2D& a, std::int64_t* unit, double* value, Conv conv) {
    for (std::size_t r = 0; r < a.rows; ++r) {
        const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * a.row_stride;
        auto best = conv(load<T>(row));
        std::size_t at = 0;
        if (!(best != best)) {
            for (std::size_t c = 1; c < a.cols; ++c) {
                const auto x = conv(load<T>(row + static_cast<std::ptrdiff_t>(c) * a.col_stride));
                if (x != x) {  // NaN wins at its first position
                    best = x;
                    at = c;
                    break;
                }
                if (x > best) {
                    best = x;
                    at = c;
                }
            }
        }
        unit[r] = static_cast<std::int64_t>(at);
        value[r] = static_cast<double>(best);
    }
}

template <class T> void argmax_plain(const Strided2D& a, std::int64_t* unit, double* value) {
    argmax_typed<T>(a, unit, value, [](T v) { return v; });
}

}  // namespace

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: renormalise
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            bits =
                sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void argmax_rows(const Strided2D& a, std::int64_t* unit, double* value) {
    if (a.cols == 0) return;
    switch (a.kind) {
    case ElemKind::int8: argmax_plain<std::int8_t>(a, unit, value); break;
    case ElemKind::uint8: argmax_plain<std::uint8_t>(a, unit, value); break;
    case ElemKind::int16: argmax_plain<std::int16_t>(a, unit, value); break;
    case ElemKind::uint16: argmax_plain<std::uint16_t>(a, unit, value); break;
    case ElemKind::int32: argmax_plain<std::int32_t>(a, unit, value); break;
    case ElemKind::uint32: argmax_plain<std::uint32_t>(a, unit, value); break;
    case ElemKind::int64: argmax_plain<std::int64_t>(a, unit, value); break;
    case ElemKind::uint64: argmax_plain<std::uint64_t>(a, unit, value); break;
    case ElemKind::float32: argmax_plain<float>(a, unit, value); break;
    case ElemKind::float64: argmax_plain<double>(a, unit, value); break;
    case ElemKind::float16:
        argmax_typed<std::uint16_t>(a, unit, value,
                                    [](std::uint16_t h) { return half_to_float(h); });
        break;
    case ElemKind::boolean:
        argmax_typed<std::uint8_t>(a, unit, value, [](std::uint8_t b) { return b != 0 ? 1 : 0; });
        break;
    }
}

}  // namespace zizozova::core
