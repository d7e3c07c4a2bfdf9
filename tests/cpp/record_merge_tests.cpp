// Tests of merging table records: sizes and types, the sorted union against a reference,
// ties in input order, NaN last, unsorted inputs, and refusals of damaged inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "check.hpp"
#include "core/record.hpp"
#include "core/record_merge.hpp"
#include "records.hpp"

using namespace zizozova::core;

namespace {

using zizozova::testing::Bytes;
using zizozova::testing::record_of;

// idx and vals run in parallel: position i in both is one entry. Indices are widened to 64 bits
// whatever the stored type, so records of different index widths can be compared directly.
struct Decoded {
    IndexType type;
    std::vector<std::uint64_t> idx;
    std::vector<float> vals;
};

// Locates the two arrays with split_record, then reads the indices one at a time and the values in
// bulk. vals gets its full length up front because decode_values fills existing elements, while
// idx grows by push_back.
Decoded decode(const Bytes& rec) {
    RecordLayout lay;
    CHECK(split_record(rec, lay) == RecordError::ok);
    Decoded d{lay.type, {}, std::vector<float>(lay.count)};
    const IndexView v{rec.data() + lay.index_offset, lay.type, lay.count};
    for (std::size_t i = 0; i < lay.count; ++i) d.idx.push_back(v.at(i));
    decode_values(rec.data() + lay.value_offset, d.vals);
    return d;
}

// Runs the two phases in their required order: plan_merge checks the inputs and gives the output
// size, then merge_records fills a buffer of exactly that size. The spans only view recs, so recs
// must outlive both calls. A refusal while planning returns an empty buffer.
Bytes merge(const std::vector<Bytes>& recs, RecordError* err = nullptr) {
    std::vector<std::span<const std::byte>> spans(recs.begin(), recs.end());
    MergePlan plan;
    RecordError e = plan_merge(spans, plan);
    if (err) *err = e;
    if (e != RecordError::ok) return {};
    Bytes out(plan.size);
    e = merge_records(spans, plan, out);
    CHECK(e == RecordError::ok);
    return out;
}

// Checks neighbours only, and fails just when the later one is strictly less, so ties pass, as do
// empty and one-element vectors.
bool sorted_nan_last_values(const std::vector<float>& v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (less_nan_last(v[i], v[i - 1])) return false;
    return true;
}

/// (value bits, index) pairs in a canonical order: what must agree up to the order of ties.
std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs_of(const Decoded& d) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < d.idx.size(); ++i) {
        std::uint32_t b;
        // Comparing bits rather than floats lets a NaN equal itself and keeps 0.0 apart from -0.0.
        std::memcpy(&b, &d.vals[i], 4);
        out.emplace_back(b, d.idx[i]);
    }
    // This order is not numeric, as negative floats have the top bit set and land after the
    // positive ones. It only has to be the same for both sides of a comparison.
    std::sort(out.begin(), out.end());
    return out;
}

// 70000 exceeds the uint16 limit of 65535, so indices 3 and 1 must be widened. They end up on
// either side of 70000 because order follows the values, not the indices.
void test_worked_example() {
    // uint16 {3: 0.5, 1: 2.0} and uint32 {70000: 1.0}: one uint32 record, ascending by value.
    const Bytes a = record_of(IndexType::uint16, {3, 1}, {0.5f, 2.0f});
    const Bytes b = record_of(IndexType::uint32, {70000}, {1.0f});
    const Bytes m = merge({a, b});
    CHECK(m == record_of(IndexType::uint32, {3, 70000, 1}, {0.5f, 1.0f, 2.0f}));
}

void test_single_input_is_copied() {
    // Even an out-of-order record and the empty buffer come back byte for byte.
    const Bytes unsorted = record_of(IndexType::uint64, {9, 8}, {2.0f, 1.0f});
    CHECK(merge({unsorted}) == unsorted);
    CHECK(merge({Bytes{}}).empty());
}

void test_empty_inputs() {
    const Bytes empty5 = record_of(IndexType::uint16, {}, {});
    const Bytes wide_empty = record_of(IndexType::uint32, {}, {});
    // Two empty buffers give a uint16 record without entries, whereas a lone empty buffer stays
    // empty.
    CHECK(merge({Bytes{}, Bytes{}}) == empty5);
    CHECK(merge({empty5, wide_empty}) == wide_empty);
    const Bytes one = record_of(IndexType::uint16, {4}, {0.25f});
    CHECK(merge({Bytes{}, one, empty5}) == one);
    // An empty wider input still widens the result, as a table never narrows.
    CHECK(merge({one, wide_empty}) == record_of(IndexType::uint32, {4}, {0.25f}));
}

void test_ties_in_input_order_and_nan_last() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each index encodes its value group and its input: record r stores 10 * g + r for group g.
    // With k = 3 the merged indices start 0, 1, 2, 10, 11, 12, so position 1 * 3 + 2 = 5 holds 12.
    for (std::size_t k : {2u, 3u, 5u}) {
        std::vector<Bytes> recs;
        for (std::size_t r = 0; r < k; ++r)
            recs.push_back(
                record_of(IndexType::uint16, {r, 10 + r, 20 + r, 30 + r}, {-inf, 1.0f, inf, nan}));
        const Decoded d = decode(merge(recs));
        CHECK(d.idx.size() == 4 * k);
        for (std::size_t g = 0; g < 4; ++g)
            for (std::size_t r = 0; r < k; ++r) CHECK(d.idx[g * k + r] == 10 * g + r);
        CHECK(std::isnan(d.vals.back()) && d.vals.front() == -inf);
    }
}

// Taking the smaller head each time would fail here: the heads are 3.0 and 1.5, so 1.5 would come
// out before the 1.0 behind 3.0.
void test_unsorted_input_sorts_the_union() {
    const Bytes a = record_of(IndexType::uint16, {1, 2, 3}, {3.0f, 1.0f, 2.0f});
    const Bytes b = record_of(IndexType::uint16, {4}, {1.5f});
    const Decoded d = decode(merge({a, b}));
    CHECK((d.idx == std::vector<std::uint64_t>{2, 4, 3, 1}));
    CHECK((d.vals == std::vector<float>{1.0f, 1.5f, 2.0f, 3.0f}));
}

void test_random_against_reference() {
    // The fixed seed makes every run with the same standard library repeat the same trials.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> nrec(2, 9), len(0, 300), typ(0, 2), small(-3, 3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (int trial = 0; trial < 200; ++trial) {
        const int k = nrec(rng);
        std::vector<Bytes> recs;
        // Starts at the narrowest type so that the std::max below can only widen it.
        Decoded all{IndexType::uint16, {}, {}};
        for (int r = 0; r < k; ++r) {
            const auto t = static_cast<IndexType>(typ(rng));
            const int n = len(rng);
            std::vector<float> vals(static_cast<std::size_t>(n));
            // Few distinct values in half the trials, so ties are common.
            for (float& v : vals) v = trial % 2 ? static_cast<float>(small(rng)) : normal(rng);
            // No NaN is generated, so plain operator< is a valid ordering here.
            std::sort(vals.begin(), vals.end());
            std::vector<std::uint64_t> idx;
            // The mask cuts 64 random bits down to the width of t. Indices may repeat, within a
            // record or across records.
            for (int i = 0; i < n; ++i) idx.push_back(rng() & max_of(t));
            recs.push_back(record_of(t, idx, vals));
            const Decoded d = decode(recs.back());  // values as the record holds them
            // The type counts even when n is 0, since an empty input still widens the result.
            all.type = std::max(all.type, t);
            all.idx.insert(all.idx.end(), d.idx.begin(), d.idx.end());
            all.vals.insert(all.vals.end(), d.vals.begin(), d.vals.end());
        }
        const Bytes m = merge(recs);
        const Decoded d = decode(m);
        CHECK(d.type == all.type);
        CHECK(m.size() == record_size(all.type, all.idx.size()));
        CHECK(sorted_nan_last_values(d.vals));
        // Order was checked above; this shows that no entry was lost, duplicated or paired with
        // another value.
        CHECK(pairs_of(d) == pairs_of(all));
    }
}

void test_damaged_input_is_named() {
    const Bytes good = record_of(IndexType::uint16, {1}, {1.0f});
    // In turn: type code 3, where the valid types are 0 to 2; a buffer that ends inside its
    // header; and a count of 2 with too few bytes after it.
    const std::vector<std::tuple<Bytes, RecordError>> cases = {
        {Bytes{std::byte{3}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}},
         RecordError::unknown_type_code},
        {Bytes{std::byte{0}, std::byte{2}}, RecordError::truncated_header},
        {Bytes{std::byte{0}, std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
               std::byte{0}},
         RecordError::count_mismatch},
    };
    for (const auto& [bad, expected] : cases) {
        // The damaged record comes last, so the expected failed_input is its zero-based position,
        // 2.
        std::vector<std::span<const std::byte>> spans = {good, good, bad};
        MergePlan plan;
        CHECK(plan_merge(spans, plan) == expected);
        CHECK(plan.failed_input == 2);
    }
    // A plan that does not fit the inputs or the output writes nothing.
    std::vector<std::span<const std::byte>> spans = {good, good};
    MergePlan plan;
    CHECK(plan_merge(spans, plan) == RecordError::ok);
    // One byte too long for the plan, and prefilled with 0x55 so that a stray write would show.
    Bytes out(plan.size + 1, std::byte{0x55});
    CHECK(merge_records(spans, plan, out) == RecordError::count_mismatch);
    CHECK(std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0x55}; }));
    std::vector<std::span<const std::byte>> three = {good, good, good};
    // With the size now right, the third input is the only thing that disagrees with the plan.
    out.resize(plan.size);
    CHECK(merge_records(three, plan, out) == RecordError::count_mismatch);
}

}  // namespace

int main() {
    test_worked_example();
    test_single_input_is_copied();
    test_empty_inputs();
    test_ties_in_input_order_and_nan_last();
    test_unsorted_input_sorts_the_union();
    test_random_against_reference();
    test_damaged_input_is_named();
    return zizozova::testing::report();
}
