// Table arithmetic.
#include "core/table_core.hpp"

#include <algorithm>
#include <numeric>

namespace zizozova::core {
namespace {

template <class T> inline T load(const std::byte* p, std::size_t i) {
    T v;
    std::memcpy(&v, p + sizeof(T) * i, sizeof(T));
    return v;
}

template <class T> inline void store(std::byte* p, std::size_t i, std::uint64_t v) {
    const T t = static_cast<T>(v);
    std::memcpy(p + sizeof(T) * i, &t, sizeof(T));
}

template <class In, class Out>
void merge_typed(const std::byte* in_idx, std::span<const float> vals,
                 std::span<const std::uint64_t> pidx, std::span<const float> pvals,
                 std::byte* out_idx, std::span<float> out_vals) {
    const std::size_t n = vals.size(), m = pidx.size();
    if (sorted_nan_last(vals)) {
        std::vector<std::uint32_t> order(m);
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return less_nan_last(pvals[a], pvals[b]);
        });
        std::size_t i = 0, j = 0, o = 0;
        while (i < n && j < m) {
            const std::uint32_t p = order[j];
            if (less_nan_last(pvals[p], vals[i])) {
                store<Out>(out_idx, o, pidx[p]);
                out_vals[o++] = pvals[p];
                ++j;
            } else {
                store<Out>(out_idx, o, load<In>(in_idx, i));
                out_vals[o++] = vals[i++];
            }
        }
        for (; i < n; ++i, ++o) {
            store<Out>(out_idx, o, load<In>(in_idx, i));
            out_vals[o] = vals[i];
        }
        for (; j < m; ++j, ++o) {
            store<Out>(out_idx, o, pidx[order[j]]);
            out_vals[o] = pvals[order[j]];
        }
        return;
    }
    // The arrays were not sorted (a caller built the table from its own arrays): sort all.
    std::vector<float> keys(n + m);
    std::vector<std::uint64_t> ids(n + m);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = vals[i];
        ids[i] = load<In>(in_idx, i);
    }
    for (std::size_t j = 0; j < m; ++j) {
        keys[n + j] = pvals[j];
        ids[n + j] = pidx[j];
    }
    std::vector<std::size_t> order(n + m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return less_nan_last(keys[a], keys[b]); });
    for (std::size_t o = 0; o < n + m; ++o) {
        store<Out>(out_idx, o, ids[order[o]]);
        out_vals[o] = keys[order[o]];
    }
}

template <class In>
void merge_to(IndexType out_type, const std::byte* in_idx, std::span<const float> vals,
              std::span<const std::uint64_t> pidx, std::span<const float> pvals, std::byte* out_idx,
              std::span<float> out_vals) {
    switch (out_type) {
    case IndexType::uint16:
        merge_typed<In, std::uint16_t>(in_idx, vals, pidx, pvals, out_idx, out_vals);
        break;
    case IndexType::uint32:
        merge_typed<In, std::uint32_t>(in_idx, vals, pidx, pvals, out_idx, out_vals);
        break;
    case IndexType::uint64:
        merge_typed<In, std::uint64_t>(in_idx, vals, pidx, pvals, out_idx, out_vals);
        break;
    }
}

}  // namespace

bool sorted_nan_last(std::span<const float> vals) {
    for (std::size_t i = 1; i < vals.size(); ++i)
        if (less_nan_last(vals[i], vals[i - 1])) return false;
    return true;
}

bool merge_sorted_pending(IndexView idxs, std::span<const float> vals,
                          std::span<const std::uint64_t> pending_idx,
                          std::span<const float> pending_vals, IndexOut out_idx,
                          std::span<float> out_vals) {
    const std::size_t total = vals.size() + pending_idx.size();
    if (idxs.size != vals.size() || pending_idx.size() != pending_vals.size() ||
        out_idx.size != total || out_vals.size() != total || pending_idx.size() > 0xFFFFFFFFu)
        return false;
    switch (idxs.type) {
    case IndexType::uint16:
        merge_to<std::uint16_t>(out_idx.type, idxs.data, vals, pending_idx, pending_vals,
                                out_idx.data, out_vals);
        break;
    case IndexType::uint32:
        merge_to<std::uint32_t>(out_idx.type, idxs.data, vals, pending_idx, pending_vals,
                                out_idx.data, out_vals);
        break;
    case IndexType::uint64:
        merge_to<std::uint64_t>(out_idx.type, idxs.data, vals, pending_idx, pending_vals,
                                out_idx.data, out_vals);
        break;
    }
    return true;
}

Window nearest_window(std::span<const float> vals, float query, std::int64_t k) {
    const std::size_t n = vals.size();
    const std::size_t want = k <= 0 ? 0 : std::min<std::size_t>(static_cast<std::uint64_t>(k), n);
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(vals.begin(), vals.end(), query, less_nan_last) - vals.begin());
    Window w{at, at};
    auto dist = [&](std::size_t i) {
        const float d = vals[i] - query;
        return d < 0 ? -d : d;
    };
    while (w.size() < want) {
        if (w.lo == 0) {
            ++w.hi;
        } else if (w.hi == n) {
            --w.lo;
        } else if (less_nan_last(dist(w.hi), dist(w.lo - 1))) {
            ++w.hi;
        } else {
            --w.lo;
        }
    }
    return w;
}

void ScoreMerger::clear() {
    position_.clear();
    entries_.clear();
}

void ScoreMerger::add(std::uint64_t idx, float weighted_score) {
    auto [it, fresh] = position_.try_emplace(idx, entries_.size());
    if (fresh)
        entries_.emplace_back(idx, weighted_score);
    else
        entries_[it->second].second += weighted_score;
}

void ScoreMerger::keep_best(std::int64_t k) {
    const std::size_t m = entries_.size();
    if (k < 1 || m <= static_cast<std::uint64_t>(k)) return;
    const std::size_t rem = m - static_cast<std::size_t>(k);
    order_.resize(m);
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::nth_element(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(rem - 1),
                     order_.end(), [&](std::size_t a, std::size_t b) {
                         return less_nan_last(entries_[a].second, entries_[b].second);
                     });
    removed_.assign(m, 0);
    for (std::size_t i = 0; i < rem; ++i) removed_[order_[i]] = 1;
    std::size_t o = 0;
    for (std::size_t i = 0; i < m; ++i)
        if (!removed_[i]) entries_[o++] = entries_[i];
    entries_.resize(o);
    position_.clear();  // positions are stale after the cut; the merger is done with this sample
}

}  // namespace zizozova::core
