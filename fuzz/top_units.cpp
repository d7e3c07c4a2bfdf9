// Fuzz target: the m strongest units of each row from a strided 2-D view of any element kind
// (negative and zero strides included), against a stable sort of the row (NaN first, then
// larger values, equal values in unit order); m = 1 against argmax_rows bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
using fuzz::kind_width;
using fuzz::load;

namespace {

/// Strongest first: NaN before any number, larger before smaller.
bool stronger(ElemKind k, const Elem& a, const Elem& b) {
    const bool na = std::isnan(a.d), nb = std::isnan(b.d);
    return (na && !nb) || (!na && !nb && greater(k, a, b));
}

}  // namespace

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
    const std::size_t m = 1 + in.upto(cols - 1);
    std::vector<std::int64_t> unit(rows * m, -1);
    std::vector<double> value(rows * m, -1.0);
    FUZZ_CHECK(top_units_rows(a, m, unit.data(), value.data()));
    std::vector<std::size_t> order(cols);
    std::vector<Elem> row_elems(cols);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * rs;
        for (std::size_t c = 0; c < cols; ++c) {
            order[c] = c;
            row_elems[c] = load(kind, row + static_cast<std::ptrdiff_t>(c) * cs);
        }
        // Stable: equal values, and NaNs, keep their unit order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
            return stronger(kind, row_elems[x], row_elems[y]);
        });
        for (std::size_t i = 0; i < m; ++i) {
            const Elem& want = row_elems[order[i]];
            FUZZ_CHECK(unit[r * m + i] == static_cast<std::int64_t>(order[i]));
            if (std::isnan(want.d))
                FUZZ_CHECK(std::isnan(value[r * m + i]));
            else
                FUZZ_CHECK(value[r * m + i] == want.d);
        }
    }
    // One unit is argmax_rows, bit for bit.
    std::vector<std::int64_t> unit1(rows, -1), argmax_unit(rows, -2);
    std::vector<double> value1(rows, -1.0), argmax_value(rows, -2.0);
    FUZZ_CHECK(top_units_rows(a, 1, unit1.data(), value1.data()));
    argmax_rows(a, argmax_unit.data(), argmax_value.data());
    FUZZ_CHECK(unit1 == argmax_unit);
    FUZZ_CHECK(rows == 0 || std::memcmp(value1.data(), argmax_value.data(), rows * sizeof(double)) == 0);
    // Counts outside 1..cols are refused without a write.
    FUZZ_CHECK(!top_units_rows(a, 0, unit.data(), value.data()));
    FUZZ_CHECK(!top_units_rows(a, cols + 1, unit.data(), value.data()));
    return 0;
}
