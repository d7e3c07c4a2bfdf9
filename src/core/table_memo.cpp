// The read-only table memo and the ranking of merged results.
#include "core/table_memo.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace zizozova::core {

std::size_t TableMemo::cost(std::string_view key, const MemoTable& table) {
    return entry_overhead + 2 * key.size() + table.idxs.size() + table.vals.size() * sizeof(float);
}

MemoRef TableMemo::find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->table;
}

void TableMemo::evict_to(std::size_t bound) {
    while (nbytes_ > bound && !lru_.empty()) {
        Entry& last = lru_.back();
        nbytes_ -= last.cost;
        index_.erase(last.key);
        lru_.pop_back();
    }
}

bool TableMemo::insert(std::string key, MemoRef table) {
    if (!table) return false;
    if (const auto it = index_.find(key); it != index_.end()) {
        nbytes_ -= it->second->cost;
        lru_.erase(it->second);
        index_.erase(it);
    }
    const std::size_t c = cost(key, *table);
    if (c > limit_) return false;
    evict_to(limit_ - c);
    lru_.push_front(Entry{std::move(key), std::move(table), c});
    index_.emplace(lru_.front().key, lru_.begin());
    nbytes_ += c;
    return true;
}

void TableMemo::set_limit(std::size_t limit) {
    limit_ = limit;
    evict_to(limit);
}

void TableMemo::clear() {
    index_.clear();
    lru_.clear();
    nbytes_ = 0;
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
