// Table arithmetic.
#include "core/table_core.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Copies `count` indices from position `from` of `in` to position `to` of `out`.
template <class In, class Out>
inline void copy_indices(const std::byte* in, std::size_t from, std::size_t count, std::byte* out,
                         std::size_t to) {
    if constexpr (std::is_same_v<In, Out>) {
        if (count) std::memcpy(out + sizeof(Out) * to, in + sizeof(In) * from, sizeof(In) * count);
    } else {
        for (std::size_t k = 0; k < count; ++k) store<Out>(out, to + k, load<In>(in, from + k));
    }
}

struct Pair {
    float val;
    std::uint64_t idx;
};

/// Sorts pairs by value, NaN last, by a least-significant-digit radix sort of order_key
/// (three 11-bit digits): linear in the number of pairs, with no data-dependent branches.
void sort_pairs(std::vector<Pair>& pairs) {
    const std::size_t m = pairs.size();
    if (m < 64) {
        std::sort(pairs.begin(), pairs.end(),
                  [](const Pair& a, const Pair& b) { return less_nan_last(a.val, b.val); });
        return;
    }
    constexpr int bits = 11;
    constexpr std::uint32_t radix = 1u << bits;
    std::vector<std::uint32_t> keys(m), keys_tmp(m);
    std::vector<Pair> tmp(m);
    for (std::size_t j = 0; j < m; ++j) keys[j] = order_key(pairs[j].val);
    std::vector<std::size_t> count(radix);
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = pass * bits;
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t j = 0; j < m; ++j) ++count[(keys[j] >> shift) & (radix - 1)];
        if (count[(keys[0] >> shift) & (radix - 1)] == m) continue;  // one bucket: no-op pass
        std::size_t sum = 0;
        for (auto& c : count) {
            const std::size_t k = c;
            c = sum;
            sum += k;
        }
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t at = count[(keys[j] >> shift) & (radix - 1)]++;
            tmp[at] = pairs[j];
            keys_tmp[at] = keys[j];
        }
        pairs.swap(tmp);
        keys.swap(keys_tmp);
    }
}

/// True when every adjacent pair of vals[from - 1, to) is in order: a number must not
/// follow a larger number or a NaN; a NaN may follow anything. (`from` >= 1.)
inline bool pairs_in_order(const float* v, std::size_t from, std::size_t to) {
    std::size_t k = from;
#if defined(__SSE2__)
    for (; k + 4 <= to; k += 4) {
        const __m128 b = _mm_loadu_ps(v + k), a = _mm_loadu_ps(v + k - 1);
        if (_mm_movemask_ps(_mm_and_ps(_mm_cmpord_ps(b, b), _mm_cmpnle_ps(a, b)))) return false;
    }
#endif
    for (; k < to; ++k)
        if (v[k] == v[k] && !(v[k - 1] <= v[k])) return false;
    return true;
}

/// First position in [from, n) whose value sorts after `v` (n if none): a forward scan,
/// sixteen values per step. The run it passes over is copied next, so the scan brings
/// into cache what the copy reads, and streams through memory the way prefetchers expect.
inline std::size_t scan_upper(std::span<const float> vals, std::size_t from, float v) {
    const std::size_t n = vals.size();
    if (v != v) return n;  // a NaN goes after everything, existing NaNs included
    const float* p = vals.data();
    std::size_t e = from;
#if defined(__SSE2__)
    // cmpnle is "not (a <= v)": greater, or unordered (a NaN), in one instruction.
    const __m128 q = _mm_set1_ps(v);
    for (; e + 16 <= n; e += 16) {
        const int m0 = _mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(p + e), q));
        const int m1 = _mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(p + e + 4), q));
        const int m2 = _mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(p + e + 8), q));
        const int m3 = _mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(p + e + 12), q));
        const auto mask = static_cast<unsigned>(m0 | (m1 << 4) | (m2 << 8) | (m3 << 12));
        if (mask) return e + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    while (e < n && p[e] <= v) ++e;
    return e;
}

template <class In, class Out>
void sort_everything(const std::byte* in_idx, std::span<const float> vals,
                     std::vector<Pair>& pending, std::byte* out_idx, std::span<float> out_vals) {
    const std::size_t n = vals.size(), m = pending.size();
    pending.resize(n + m);
    for (std::size_t i = 0; i < n; ++i) pending[m + i] = Pair{vals[i], load<In>(in_idx, i)};
    sort_pairs(pending);
    for (std::size_t o = 0; o < n + m; ++o) {
        store<Out>(out_idx, o, pending[o].idx);
        out_vals[o] = pending[o].val;
    }
}

template <class In, class Out>
void merge_typed(const std::byte* in_idx, std::span<const float> vals,
                 std::span<const std::uint64_t> pidx, std::span<const float> pvals,
                 std::byte* out_idx, std::span<float> out_vals) {
    const std::size_t n = vals.size(), m = pidx.size();
    std::vector<Pair> pending(m);
    for (std::size_t j = 0; j < m; ++j) pending[j] = Pair{pvals[j], pidx[j]};
    sort_pairs(pending);
    // One pass over the stored arrays, a cache-sized chunk at a time: find where the next
    // pending pair goes, check that the stored values passed over are in order, copy them.
    // A stored array found out of order (a caller built the table from unsorted arrays)
    // abandons the merge for a full sort, so the result is sorted either way.
    constexpr std::size_t chunk = 4096;
    const float* v = vals.data();
    std::size_t i = 0, o = 0;
    auto emit_stored = [&](std::size_t to) -> bool {
        if (!pairs_in_order(v, i == 0 ? 1 : i, to)) return false;
        const std::size_t run = to - i;
        if (run < 16) {
            for (std::size_t k = 0; k < run; ++k) {
                store<Out>(out_idx, o + k, load<In>(in_idx, i + k));
                out_vals[o + k] = v[i + k];
            }
        } else {
            copy_indices<In, Out>(in_idx, i, run, out_idx, o);
            std::memcpy(out_vals.data() + o, v + i, run * sizeof(float));
        }
        o += run;
        i = to;
        return true;
    };
    for (const Pair& p : pending) {
        for (;;) {
            const std::size_t lim = std::min(i + chunk, n);
            const std::size_t e = scan_upper(vals.first(lim), i, p.val);
            if (!emit_stored(e))
                return sort_everything<In, Out>(in_idx, vals, pending, out_idx, out_vals);
            if (e < lim || lim == n) break;
        }
        store<Out>(out_idx, o, p.idx);
        out_vals[o++] = p.val;
    }
    while (i < n)
        if (!emit_stored(std::min(i + chunk, n)))
            return sort_everything<In, Out>(in_idx, vals, pending, out_idx, out_vals);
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
    return vals.size() < 2 || pairs_in_order(vals.data(), 1, vals.size());
}

bool merge_sorted_pending(IndexView idxs, std::span<const float> vals,
                          std::span<const std::uint64_t> pending_idx,
                          std::span<const float> pending_vals, IndexOut out_idx,
                          std::span<float> out_vals) {
    const std::size_t total = vals.size() + pending_idx.size();
    if (idxs.size != vals.size() || pending_idx.size() != pending_vals.size() ||
        out_idx.size != total || out_vals.size() != total)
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

namespace {

/// Leftmost insertion point of `query` in `vals` (sorted, NaN last): the number of values
/// that sort before it. Branch-free halving, with both candidates of the level after next
/// prefetched: on a table larger than the cache the search is a chain of memory loads, and
/// this keeps several of them in flight instead of one.
template <class Less> std::size_t insertion_point(const float* data, std::size_t n, Less less) {
    if (n == 0) return 0;
    const float* base = data;
    while (n > 1) {
        const std::size_t half = n / 2;
        __builtin_prefetch(base + half / 2);
        __builtin_prefetch(base + half + half / 2);
        base = less(base[half - 1]) ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - data) + (less(*base) ? 1 : 0);
}

}  // namespace

std::size_t lower_bound_nan_last(std::span<const float> vals, float query) {
    if (query != query)  // every number sorts before a NaN query
        return insertion_point(vals.data(), vals.size(), [](float v) { return v == v; });
    return insertion_point(vals.data(), vals.size(), [query](float v) { return v < query; });
}

Window nearest_window(std::span<const float> vals, float query, std::int64_t k) {
    const std::size_t n = vals.size();
    const std::size_t want = k <= 0 ? 0 : std::min<std::size_t>(static_cast<std::uint64_t>(k), n);
    const std::size_t at = lower_bound_nan_last(vals, query);
    if (want == 0) return Window{at, at};
    auto dist = [&](std::size_t i) {
        const float d = vals[i] - query;
        return d < 0 ? -d : d;
    };
    // The answer is a run [lo, lo + want) with lo between at - want and at. Left of `at`
    // the distances shrink toward it and right of it they grow (rounding is monotone), so
    // "entry lo + want is strictly nearer than entry lo" holds for every lo below the
    // answer and for none from it on: binary-search that edge. Ties keep the left entry;
    // a NaN distance counts as the largest.
    std::size_t lo = at >= want ? at - want : 0;
    std::size_t hi = std::min(at, n - want);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const float right = dist(mid + want), left = dist(mid);
        const bool right_nearer = (right < left) | ((right == right) & (left != left));
        lo = right_nearer ? mid + 1 : lo;
        hi = right_nearer ? hi : mid;
    }
    return Window{lo, lo + want};
}

}  // namespace zizozova::core
