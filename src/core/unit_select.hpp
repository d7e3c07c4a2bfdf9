// Picking each sample's strongest unit (the per-row argmax of a (rows, units) array), or its
// m strongest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zizozova::core {

/// Element types the selection reads directly (native byte order).
enum class ElemKind {
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float16,
    float32,
    float64,
    boolean
};

/// A strided 2-D view: element (r, c) lies at base + r * row_stride + c * col_stride bytes.
struct Strided2D {
    const std::byte* base = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    ElemKind kind = ElemKind::float32;
};

/// For each row: the position of its largest value (the lowest among equal maxima; the first
/// NaN when the row holds one, as NumPy's argmax) and that value as a double. `cols` must be
/// at least 1. `unit` and `value` hold `rows` entries.
void argmax_rows(const Strided2D& a, std::int64_t* unit, double* value);

/// For each row: its `m` strongest units, strongest first, and their values as doubles. NaN
/// counts as the largest value (NaNs first, in unit order: the first NaN first, as
/// argmax_rows), then larger values before smaller, equal values (-0 and 0 alike) in unit
/// order; with m = 1 exactly argmax_rows. One pass over each row: an element enters only when
/// it beats the weakest of the m kept so far, by insertion into them. `unit` and `value` hold
/// rows * m entries, row r's at [r * m, (r + 1) * m). Returns false, writing nothing, unless
/// 1 <= m <= cols (rows = 0 writes nothing and returns true).
bool top_units_rows(const Strided2D& a, std::size_t m, std::int64_t* unit, double* value);

/// IEEE binary16 to float (exact).
float half_to_float(std::uint16_t h);

}  // namespace zizozova::core
