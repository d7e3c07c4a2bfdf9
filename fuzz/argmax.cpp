// Fuzz target: picking each row's strongest unit from a strided 2-D view of any element kind
// (negative and zero strides included), against a plain reference: the first NaN if the row
// holds one, else the first maximum, as NumPy's argmax.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/unit_select.hpp"
#include "bytes.hpp"
#include "check.hpp"
#include "elements.hpp"

using namespace zizozova::core;
using fuzz::Elem;
using fuzz::greater;
using fuzz::half_reference;
using fuzz::kind_width;
using fuzz::load;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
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
    // An exact-size buffer filled from the rest of the input, so ASan sees any stray read.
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
    Strided2D a{buf.get() - lo, rows, cols, rs, cs, kind};
    std::vector<std::int64_t> unit(rows, -1);
    std::vector<double> value(rows, -1.0);
    argmax_rows(a, unit.data(), value.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * rs;
        std::size_t best = 0;
        Elem bv = load(kind, row);
        for (std::size_t c = 1; c < cols && !std::isnan(bv.d); ++c) {
            const Elem x = load(kind, row + static_cast<std::ptrdiff_t>(c) * cs);
            if (std::isnan(x.d) || greater(kind, x, bv)) {
                best = c;
                bv = x;
            }
        }
        FUZZ_CHECK(unit[r] == static_cast<std::int64_t>(best));
        if (std::isnan(bv.d))
            FUZZ_CHECK(std::isnan(value[r]));
        else
            FUZZ_CHECK(value[r] == bv.d);
    }
    // The half conversion, exhaustively once: every binary16 value.
    static const bool halves_checked = [] {
        for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
            const double want = half_reference(static_cast<std::uint16_t>(h));
            const float got = half_to_float(static_cast<std::uint16_t>(h));
            FUZZ_CHECK(std::isnan(want) ? std::isnan(got) : static_cast<double>(got) == want);
            FUZZ_CHECK(std::signbit(got) == ((h & 0x8000u) != 0));
        }
        return true;
    }();
    (void)halves_checked;
    return 0;
}
