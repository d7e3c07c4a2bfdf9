// The per-query merge of the layers' answers.
#include "core/score_merge.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>

#include "core/table_core.hpp"

namespace zizozova::core {

void ScoreMerger::grow() {
    slot_bits_ = slot_bits_ ? slot_bits_ + 1 : 10;
    slot_pos_.assign(std::size_t{1} << slot_bits_, 0);
    used_slots_.clear();
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        const std::size_t s = find_slot(entries_[p].first);
        slot_pos_[s] = static_cast<std::uint32_t>(p + 1);
        used_slots_.push_back(static_cast<std::uint32_t>(s));
    }
}

void ScoreMerger::forget_positions() {
    for (std::uint32_t s : used_slots_) slot_pos_[s] = 0;
    used_slots_.clear();
}

void ScoreMerger::clear() {
    forget_positions();
    entries_.clear();
}

void ScoreMerger::keep_best(std::int64_t k) {
    const std::size_t m = entries_.size();
    if (k < 1 || m <= static_cast<std::uint64_t>(k)) return;
    const auto keep = static_cast<std::size_t>(k);
    // The k-th largest score is the cut: entries above it stay, and of those equal to it the
    // first to appear, as many as fit. Compared as order keys (adding 0 makes -0 equal 0).
    cut_keys_.resize(m);
    for (std::size_t i = 0; i < m; ++i) cut_keys_[i] = order_key(entries_[i].second + 0.0f);
    std::uint32_t cut;
    if (keep * 8 <= m) {
        // Few kept among many (the usual k against k * layers candidates): one pass with a
        // min-heap of the k largest keys.
        heap_.assign(cut_keys_.begin(), cut_keys_.begin() + static_cast<std::ptrdiff_t>(keep));
        std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
        for (std::size_t i = keep; i < m; ++i)
            if (cut_keys_[i] > heap_.front()) {
                std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
                heap_.back() = cut_keys_[i];
                std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
            }
        cut = heap_.front();
    } else {
        heap_.assign(cut_keys_.begin(), cut_keys_.end());
        const auto nth = heap_.begin() + static_cast<std::ptrdiff_t>(m - keep);
        std::nth_element(heap_.begin(), nth, heap_.end());
        cut = *nth;
    }
    std::size_t above = 0;
    for (std::size_t i = 0; i < m; ++i) above += cut_keys_[i] > cut;
    std::size_t ties = keep - above;
    std::size_t o = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t key = cut_keys_[i];
        const bool stays = key > cut || (key == cut && ties > 0 && ties--);
        if (stays) entries_[o++] = entries_[i];
    }
    entries_.resize(o);
    forget_positions();  // positions are stale after the cut; the merger is done with this sample
}

bool rank_best(const ScoreMerger& merger, std::size_t k, std::int64_t* out_idx, float* out_score,
               std::vector<std::size_t>& scratch) {
    const auto& e = merger.entries();
    for (const auto& [idx, score] : e)
        if (idx > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
    const std::size_t n = std::min(k, e.size());
    scratch.resize(e.size());
    std::iota(scratch.begin(), scratch.end(), std::size_t{0});
    // Best first is the reverse of less_nan_last; stable, so ties keep first appearance.
    const auto better = [&](std::size_t a, std::size_t b) {
        return less_nan_last(e[b].second, e[a].second);
    };
    if (n < e.size())
        std::partial_sort(
            scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), scratch.end(),
            [&](std::size_t a, std::size_t b) { return better(a, b) || (!better(b, a) && a < b); });
    else
        std::stable_sort(scratch.begin(), scratch.end(), better);
    for (std::size_t i = 0; i < n; ++i) {
        out_idx[i] = static_cast<std::int64_t>(e[scratch[i]].first);
        out_score[i] = e[scratch[i]].second;
    }
    for (std::size_t i = n; i < k; ++i) {
        out_idx[i] = -1;
        out_score[i] = -std::numeric_limits<float>::infinity();
    }
    return true;
}

}  // namespace zizozova::core
