// Fuzz target: flushing pending pairs into a table and merging layer answers. The merged
// arrays are the union of both sides, sorted with NaN last, in the widened index type, and
// survive a record round trip; pairs merged in groups match group-by-group merges; the score
// merger keeps exactly the k best in first-seen order.
#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/score_merge.hpp"
#include "core/table_core.hpp"
#include "bytes.hpp"
#include "check.hpp"

using namespace zizozova::core;

namespace {

using Pair = std::pair<std::uint64_t, std::uint32_t>;  // index, value bits

std::vector<std::byte> pack(const std::vector<std::uint64_t>& idx, IndexType t) {
    const std::size_t w = width_of(t);
    std::vector<std::byte> out(idx.size() * w);
    for (std::size_t i = 0; i < idx.size(); ++i) std::memcpy(out.data() + i * w, &idx[i], w);
    return out;
}

void check_flush(fuzz::Bytes& in) {
    const auto cur = static_cast<IndexType>(in.upto(2));
    const std::size_t n = in.upto(200), m = in.upto(200);
    const bool presorted = in.flag();
    std::vector<float> vals(n);
    for (auto& v : vals) v = in.any_float();
    if (presorted) std::sort(vals.begin(), vals.end(), less_nan_last);
    std::vector<std::uint64_t> idx(n);
    for (auto& i : idx) i = in.upto(max_of(cur));
    // Pending indices of a random width, so that some flushes widen the type and some not.
    const std::uint64_t pmax = max_of(static_cast<IndexType>(in.upto(2)));
    std::vector<std::uint64_t> pidx(m);
    std::vector<float> pvals(m);
    std::uint64_t top = 0;
    for (std::size_t j = 0; j < m; ++j) {
        pidx[j] = in.upto(pmax);
        pvals[j] = in.any_float();
        top = std::max(top, pidx[j]);
    }
    const IndexType out_t = std::max(cur, narrowest_index_type(top));

    const std::vector<std::byte> packed = pack(idx, cur);
    const IndexView view{packed.data(), cur, n};
    std::vector<std::byte> out_idx((n + m) * width_of(out_t), std::byte{0xA5});
    std::vector<float> out_vals(n + m);
    FUZZ_CHECK(merge_sorted_pending(view, vals, pidx, pvals, IndexOut{out_idx.data(), out_t, n + m},
                                    out_vals));
    FUZZ_CHECK(sorted_nan_last(out_vals));
    FUZZ_CHECK(sorted_nan_last(out_vals) ==
               std::is_sorted(out_vals.begin(), out_vals.end(), less_nan_last));

    // Same pairs out as in, bit for bit.
    const IndexView merged{out_idx.data(), out_t, n + m};
    std::vector<Pair> want, got;
    for (std::size_t i = 0; i < n; ++i) want.emplace_back(idx[i], fuzz::bits_of(vals[i]));
    for (std::size_t j = 0; j < m; ++j) want.emplace_back(pidx[j], fuzz::bits_of(pvals[j]));
    for (std::size_t i = 0; i < n + m; ++i) got.emplace_back(merged.at(i), fuzz::bits_of(out_vals[i]));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    FUZZ_CHECK(want == got);

    // Sizes that disagree are refused without a write.
    if (n + m > 0) {
        std::vector<std::byte> probe(out_idx.size(), std::byte{0x5A});
        std::vector<float> probe_vals(n + m - 1, 7.0f);
        FUZZ_CHECK(!merge_sorted_pending(view, vals, pidx, pvals,
                                         IndexOut{probe.data(), out_t, n + m}, probe_vals));
        for (std::byte b : probe) FUZZ_CHECK(b == std::byte{0x5A});
        for (float v : probe_vals) FUZZ_CHECK(v == 7.0f);
    }

    // The flushed table's record reads back to the truncated values with the same indices.
    std::vector<std::byte> rec(record_size(out_t, n + m));
    FUZZ_CHECK(encode_record(merged, out_vals, rec) == RecordError::ok);
    RecordLayout lay;
    FUZZ_CHECK(split_record(rec, lay) == RecordError::ok);
    FUZZ_CHECK(lay.type == out_t && lay.count == n + m);
    std::vector<float> back(n + m);
    decode_values(rec.data() + lay.value_offset, back);
    const IndexView back_idx{rec.data() + lay.index_offset, lay.type, lay.count};
    bool any_nan = false;
    for (std::size_t i = 0; i < n + m; ++i) {
        FUZZ_CHECK(back_idx.at(i) == merged.at(i));
        FUZZ_CHECK(fuzz::bits_of(back[i]) == (fuzz::bits_of(out_vals[i]) & 0xFFFF0000u));
        any_nan |= fuzz::is_nan(out_vals[i]);
    }
    // Truncation is monotonic, so a sorted table reads back sorted. (A NaN whose payload lies
    // in the dropped half reads back as an infinity of its sign, which may break the order.)
    if (!any_nan) FUZZ_CHECK(sorted_nan_last(back));

    // The pending pairs in groups: one call gives what merging and cutting group by group does.
    std::vector<std::size_t> ends;
    for (std::size_t g = in.upto(4); g > 0; --g) ends.push_back(in.upto(m));
    ends.push_back(m);
    std::sort(ends.begin(), ends.end());
    std::vector<std::byte> ref_idx;
    std::vector<float> ref_vals = vals;
    IndexView ref = view;
    std::size_t from = 0;
    for (const std::size_t to : ends) {
        const std::size_t k = ref_vals.size() + (to - from);
        std::vector<std::byte> oi(k * width_of(out_t));
        std::vector<float> ov(k);
        FUZZ_CHECK(merge_sorted_pending(ref, ref_vals, std::span(pidx).subspan(from, to - from),
                                        std::span(pvals).subspan(from, to - from),
                                        IndexOut{oi.data(), out_t, k}, ov));
        keep_record_precision(ov);
        ref_idx = std::move(oi);
        ref_vals = std::move(ov);
        ref = IndexView{ref_idx.data(), out_t, k};
        from = to;
    }
    std::vector<std::byte> grouped_idx((n + m) * width_of(out_t));
    std::vector<float> grouped_vals(n + m);
    FUZZ_CHECK(merge_groups_as_records(view, vals, pidx, pvals, ends,
                                       IndexOut{grouped_idx.data(), out_t, n + m}, grouped_vals));
    FUZZ_CHECK(grouped_idx == ref_idx);
    for (std::size_t i = 0; i < n + m; ++i)
        FUZZ_CHECK(fuzz::bits_of(grouped_vals[i]) == fuzz::bits_of(ref_vals[i]));
}

void check_merger(fuzz::Bytes& in) {
    ScoreMerger merger;
    for (int round = 0; round < 2; ++round) {
        merger.clear();
        const std::size_t adds = in.upto(300);
        const std::uint64_t spread = in.upto(0xFF);  // small spreads give many repeats
        std::vector<std::pair<std::uint64_t, float>> ref;
        for (std::size_t a = 0; a < adds; ++a) {
            const std::uint64_t idx = in.upto(spread);
            const float s = in.any_float();
            merger.add(idx, s);
            auto it = std::find_if(ref.begin(), ref.end(), [&](auto& e) { return e.first == idx; });
            if (it == ref.end())
                ref.emplace_back(idx, s);
            else
                it->second += s;
        }
        const auto& before = merger.entries();
        FUZZ_CHECK(before.size() == ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i)
            FUZZ_CHECK(before[i].first == ref[i].first &&
                       fuzz::bits_of(before[i].second) == fuzz::bits_of(ref[i].second));

        const auto k = static_cast<std::int64_t>(in.take<std::int16_t>());
        merger.keep_best(k);
        const auto& kept = merger.entries();
        const std::size_t m = ref.size();
        const std::size_t want = (k >= 1 && m > static_cast<std::size_t>(k)) ? static_cast<std::size_t>(k) : m;
        FUZZ_CHECK(kept.size() == want);
        // Survivors are a subsequence of the first-seen order; no dropped entry beats one.
        std::size_t r = 0;
        std::vector<unsigned char> survived(m, 0);
        for (const auto& e : kept) {
            while (r < m && ref[r].first != e.first) ++r;
            FUZZ_CHECK(r < m && fuzz::bits_of(ref[r].second) == fuzz::bits_of(e.second));
            survived[r++] = 1;
        }
        for (std::size_t i = 0; i < m; ++i)
            if (!survived[i])
                for (const auto& e : kept) FUZZ_CHECK(!less_nan_last(e.second, ref[i].second));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    if (in.flag())
        check_flush(in);
    else
        check_merger(in);
    return 0;
}
