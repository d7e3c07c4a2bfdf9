// Table arithmetic: merging pending pairs into sorted arrays, nearest-value selection and
// scoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "core/dtype_ladder.hpp"

namespace zizozova::core {

/// Ascending order with NaN after every number; NaNs are equivalent to each other.
/// A strict weak ordering, unlike plain `<` on floats.
inline bool less_nan_last(float a, float b) { return a < b || (a == a && b != b); }

/// An unsigned key that orders like less_nan_last: negative floats reversed below the
/// positive ones, every NaN (either sign) above +inf.
inline std::uint32_t order_key(float v) {
    if (v != v) return 0xFFFFFFFFu;
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

/// A read-only index array of one ladder type. `data` need not be aligned (a record's
/// index part starts at byte 5), so elements are loaded with memcpy.
struct IndexView {
    const std::byte* data = nullptr;
    IndexType type = IndexType::uint16;
    std::size_t size = 0;

    std::uint64_t at(std::size_t i) const {
        switch (type) {
        case IndexType::uint16: {
            std::uint16_t v;
            std::memcpy(&v, data + 2 * i, 2);
            return v;
        }
        case IndexType::uint32: {
            std::uint32_t v;
            std::memcpy(&v, data + 4 * i, 4);
            return v;
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, data + 8 * i, 8);
            return v;
        }
        }
    }
};

/// A writable index array of one ladder type, `size` elements at `data` (any alignment).
struct IndexOut {
    std::byte* data = nullptr;
    IndexType type = IndexType::uint16;
    std::size_t size = 0;
};

/// True when `vals` ascends with every NaN after every number.
bool sorted_nan_last(std::span<const float> vals);

/// Writes into `out_idx`/`out_vals` (each of size idxs.size + pending_idx.size()) the union
/// of the table's arrays and its pending pairs, ascending by value with NaN last; equal
/// values come out in no defined order. When `vals` is already sorted the pending pairs are
/// sorted and merged in one pass; otherwise everything is sorted from scratch, so the result
/// is sorted either way. Pending indices must fit `out_idx.type` (the caller widens first).
/// Returns false, writing nothing, when the sizes do not agree.
bool merge_sorted_pending(IndexView idxs, std::span<const float> vals,
                          std::span<const std::uint64_t> pending_idx,
                          std::span<const float> pending_vals, IndexOut out_idx,
                          std::span<float> out_vals);

/// Positions [lo, hi) of a run in sorted `vals`.
struct Window {
    std::size_t lo = 0;
    std::size_t hi = 0;
    std::size_t size() const { return hi - lo; }
};

/// The number of entries of sorted `vals` (NaN last) that sort before `query`: its
/// leftmost insertion point. O(log n), no branches on the data.
std::size_t lower_bound_nan_last(std::span<const float> vals, float query);

/// The min(max(k, 0), n) entries of sorted `vals` nearest to `query` (distance |v - q| in
/// float32). In a sorted array they form one run within k of the leftmost insertion point;
/// its start is found by binary search (equal distances: the left entry; a NaN distance
/// counts as the largest). O(log n + log k), no allocation.
Window nearest_window(std::span<const float> vals, float query, std::int64_t k);

/// Similarity of a stored value to the query, in float32: max(0, 1 - |s - q| / (2|s|)).
/// An exact match scores 1 (also for 0 and infinities, where the quotient is undefined);
/// any other distance from a stored 0 scores 0. NaN inputs give NaN.
inline float nearness_score(float stored, float query) {
    if (stored == query) return 1.0f;
    if (stored == 0.0f) return 0.0f;
    const float d = stored > query ? stored - query : query - stored;
    const float s = 1.0f - d / (2.0f * (stored < 0 ? -stored : stored));
    return s > 0.0f ? s : (s != s ? s : 0.0f);
}

}  // namespace zizozova::core
