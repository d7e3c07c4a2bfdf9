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
    fuzz::View view = fuzz::strided_view(in);
    const Strided2D& a = view.a;
    const ElemKind kind = a.kind;
    const std::size_t rows = a.rows, cols = a.cols;
    const std::ptrdiff_t rs = a.row_stride, cs = a.col_stride;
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
