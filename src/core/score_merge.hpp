// The per-query merge of the layers' answers: weighted scores summed per stored sample, the
// k best kept, and their ranking for array results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zizozova::core {

/// The weight of the layer at `position` (from 0) among those merged: (position + 1)**2, so
/// that deeper layers, listed later, count more.
constexpr float position_weight(std::size_t position) {
    return static_cast<float>((position + 1) * (position + 1));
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

/// Writes `merger`'s entries into `k` slots best first: NaN scores first (a merged search
/// counts NaN as the largest score), then descending score, equal scores in order of first
/// appearance; the slots past the entries get index -1 and score -infinity. Returns false,
/// writing nothing, when an index does not fit int64.
bool rank_best(const ScoreMerger& merger, std::size_t k, std::int64_t* out_idx, float* out_score,
               std::vector<std::size_t>& scratch);

}  // namespace zizozova::core
