// Table arithmetic: merging pending pairs into sorted arrays, nearest-value selection,
// scoring, and the per-query merge of layer answers.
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

/// Accumulates one query sample's weighted scores over the layers' answers, remembering the
/// order in which stored samples first appeared, and keeps the k best.
class ScoreMerger {
public:
    void clear();
    /// Adds weight * score to the entry of `idx` (created at the end if new), in float32.
    void add(std::uint64_t idx, float weighted_score);
    /// Removes the size() - k entries with the smallest scores when k >= 1 and size() > k
    /// (NaN counts as the largest; of the entries tied at the cut the first to appear stay).
    /// Survivors keep their first-appearance order.
    void keep_best(std::int64_t k);
    const std::vector<std::pair<std::uint64_t, float>>& entries() const { return entries_; }

private:
    /// Open addressing over `slot_pos_` (entry position + 1, 0 for free), keyed by the
    /// entries' indices: the merge adds hundreds of entries per query sample, and a node-based
    /// map would allocate for each.
    std::size_t find_slot(std::uint64_t idx) const;
    void grow();
    void forget_positions();

    std::vector<std::uint32_t> slot_pos_;
    std::vector<std::uint32_t> used_slots_;
    unsigned slot_bits_ = 0;
    std::vector<std::pair<std::uint64_t, float>> entries_;
    std::vector<std::uint32_t> cut_keys_;
    std::vector<std::uint32_t> heap_;
};

inline std::size_t ScoreMerger::find_slot(std::uint64_t idx) const {
    // Fibonacci hashing: the top bits of the product spread consecutive indices.
    const std::size_t mask = slot_pos_.size() - 1;
    std::size_t s = static_cast<std::size_t>((idx * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits_));
    while (slot_pos_[s] != 0 && entries_[slot_pos_[s] - 1].first != idx) s = (s + 1) & mask;
    return s;
}

inline void ScoreMerger::add(std::uint64_t idx, float weighted_score) {
    // At most half full, so probes stay short; positions fit 32 bits far beyond any answer.
    if (2 * (entries_.size() + 1) > slot_pos_.size()) grow();
    const std::size_t s = find_slot(idx);
    if (slot_pos_[s] == 0) {
        entries_.emplace_back(idx, weighted_score);
        slot_pos_[s] = static_cast<std::uint32_t>(entries_.size());
        used_slots_.push_back(static_cast<std::uint32_t>(s));
    } else {
        entries_[slot_pos_[s] - 1].second += weighted_score;
    }
}

}  // namespace zizozova::core
