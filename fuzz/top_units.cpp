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
    fuzz::View view = fuzz::strided_view(in);
    const Strided2D& a = view.a;
    const ElemKind kind = a.kind;
    const std::size_t rows = a.rows, cols = a.cols;
    const std::ptrdiff_t rs = a.row_stride, cs = a.col_stride;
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
