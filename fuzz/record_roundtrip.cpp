// Fuzz target: read a record, search the restored table, write it again. A record that reads
// is re-written byte for byte (restoring is idempotent); every search window lies inside the
// table, has the requested size, and on a sorted table holds the entries nearest the query
// among the candidates next to its insertion point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/record.hpp"
#include "core/table_core.hpp"
#include "check.hpp"

using namespace zizozova::core;

namespace {

float distance(float stored, float query) {
    const float d = stored - query;
    return d < 0 ? -d : d;
}

void check_scores(std::span<const float> vals, Window w, float q) {
    for (std::size_t i = w.lo; i < w.hi; ++i) {
        const float s = vals[i], score = nearness_score(s, q);
        if (s == q) {
            FUZZ_CHECK(score == 1.0f);
        } else if (fuzz::is_nan(score)) {
            // Only a NaN operand or an overflow (an infinite stored value or distance, or a
            // doubled magnitude past the float32 range) makes the quotient undefined.
            const float d = distance(s, q);
            FUZZ_CHECK(fuzz::is_nan(s) || fuzz::is_nan(q) || std::isinf(d) ||
                       std::isinf(2.0f * std::fabs(s)));
        } else {
            FUZZ_CHECK(score >= 0.0f && score <= 1.0f);
        }
    }
}

void check_window(std::span<const float> vals, bool sorted, float q, std::int64_t k) {
    const std::size_t n = vals.size();
    const Window w = nearest_window(vals, q, k);
    const std::size_t want = k <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(k), n);
    FUZZ_CHECK(w.lo <= w.hi && w.hi <= n);
    FUZZ_CHECK(w.size() == want);
    check_scores(vals, w, q);
    if (!sorted || want == 0) return;
    // The candidates: up to k entries either side of the leftmost insertion point. The window
    // lies among them, and no other candidate is nearer than its farthest entry (NaN
    // distances, as from an infinite query meeting a stored infinity, count as farthest).
    const std::size_t at = static_cast<std::size_t>(
        std::lower_bound(vals.begin(), vals.end(), q, less_nan_last) - vals.begin());
    const std::size_t lo = at > want ? at - want : 0, hi = std::min(at + want, n);
    FUZZ_CHECK(lo <= w.lo && w.hi <= hi);
    float worst_in = distance(vals[w.lo], q);
    for (std::size_t i = w.lo + 1; i < w.hi; ++i)
        if (less_nan_last(worst_in, distance(vals[i], q))) worst_in = distance(vals[i], q);
    bool any_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = distance(vals[i], q);
        any_nan |= fuzz::is_nan(d);
        if ((i >= w.lo && i < w.hi) || i < lo || i >= hi) continue;
        FUZZ_CHECK(!less_nan_last(d, worst_in));
    }
    // Where every distance is a number, the candidates hold the nearest of the whole table.
    if (any_nan) return;
    for (std::size_t i = 0; i < n; ++i)
        if (i < w.lo || i >= w.hi) FUZZ_CHECK(!(distance(vals[i], q) < worst_in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> record(reinterpret_cast<const std::byte*>(data), size);
    RecordLayout lay;
    if (split_record(record, lay) != RecordError::ok) return 0;
    const std::size_t n = lay.count;
    std::vector<float> vals(n);
    decode_values(record.data() + lay.value_offset, vals);
    const IndexView idxs{record.data() + lay.index_offset, lay.type, n};
    const bool sorted = sorted_nan_last(vals);

    // Queries: the stored values and their neighbours, midpoints, the special values, and a
    // float taken from the input's last four bytes.
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> queries = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), inf, -inf,
                                  1.0f, std::numeric_limits<float>::denorm_min()};
    for (std::size_t i = 0; i < n && i < 8; ++i) {
        const std::size_t at = i * n / 8;
        queries.push_back(vals[at]);
        queries.push_back(std::nextafter(vals[at], inf));
        queries.push_back(std::nextafter(vals[at], -inf));
        if (at + 1 < n) queries.push_back(vals[at] / 2 + vals[at + 1] / 2);
    }
    if (size >= 4) {
        float tail;
        std::memcpy(&tail, data + size - 4, 4);
        queries.push_back(tail);
    }
    const auto sn = static_cast<std::int64_t>(n);
    const std::int64_t ks[] = {-1, 0, 1, 2, 3, sn / 2, sn - 1, sn, sn + 1,
                               std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
    for (float q : queries)
        for (std::int64_t k : ks) check_window(vals, sorted, q, k);

    // Writing the restored table gives back the input (the empty buffer: the 5-byte record
    // of the empty uint16 table).
    std::vector<std::byte> out(record_size(lay.type, n));
    FUZZ_CHECK(encode_record(idxs, vals, out) == RecordError::ok);
    if (size == 0) {
        FUZZ_CHECK(out.size() == record_header_size);
        for (std::byte b : out) FUZZ_CHECK(b == std::byte{0});
    } else {
        FUZZ_CHECK(out.size() == size && std::memcmp(out.data(), data, size) == 0);
    }
    // A wrong output size is refused, not written past.
    std::vector<std::byte> short_out(out.size() - 1);
    FUZZ_CHECK(encode_record(idxs, vals, short_out) != RecordError::ok);
    return 0;
}
