// Tests of listing and removing sample indices: every ladder type, repeats, narrowing after a
// removal, values kept bit for bit, and damaged records refused.
#include <random>
#include <vector>

#include "check.hpp"
#include "core/record.hpp"
#include "core/sample_set.hpp"
#include "records.hpp"

using namespace zizozova::core;

namespace {

using zizozova::testing::Bytes;
using zizozova::testing::record_of;

std::vector<std::uint64_t> indices_of(const Bytes& rec) {
    std::vector<std::uint64_t> out;
    CHECK(append_record_indices(rec, out) == RecordError::ok);
    return out;
}

void test_listing_every_type() {
    for (IndexType t : {IndexType::uint16, IndexType::uint32, IndexType::uint64}) {
        // The 9 is repeated and out of order, and max_of(t) fills the whole index width, so the
        // first check fails if listing sorts, merges repeats or cuts an index short.
        const std::vector<std::uint64_t> idx = {9, 3, 9, max_of(t)};
        std::vector<std::uint64_t> got = indices_of(record_of(t, idx, {1, 2, 3, 4}));
        CHECK(got == idx);
        sort_unique(got);
        CHECK((got == std::vector<std::uint64_t>{3, 9, max_of(t)}));
    }
    CHECK(indices_of(Bytes{}).empty());  // the empty record is the empty table
    const std::vector<std::uint64_t> a = {1, 4, 7}, b = {2, 4, 9};
    // Both inputs are ascending; the 4 they share must come out once.
    CHECK((set_union(a, b) == std::vector<std::uint64_t>{1, 2, 4, 7, 9}));
}

void test_removal_keeps_order_and_values() {
    const std::vector<float> vals = {-1.5f, 0.25f, 0.25f, 3.0f, 1e30f};
    const Bytes rec = record_of(IndexType::uint32, {70000, 5, 8, 5, 2}, vals);
    Bytes out;
    Removal r;
    // Two drop values remove three pairs, because 5 is stored twice. The survivors 8 and 2 must
    // stay in stored order, not sorted, each with its own value.
    const std::vector<std::uint64_t> drop = {5, 70000};
    CHECK(remove_from_record(rec, drop, out, r) == RecordError::ok);
    CHECK(r.removed == 3 && r.kept == 2);
    // Nothing above 65535 is left: the record narrows to uint16, as a table that never
    // held 70000 would be.
    CHECK(out == record_of(IndexType::uint16, {8, 2}, {0.25f, 1e30f}));
}

void test_nothing_dropped_or_nothing_left() {
    const Bytes rec = record_of(IndexType::uint16, {1, 2}, {0.5f, 0.75f});
    // Starts non-empty so that the out.empty() check below proves the call cleared the old
    // content.
    Bytes out = {std::byte{1}};
    Removal r;
    const std::vector<std::uint64_t> other = {3};
    CHECK(remove_from_record(rec, other, out, r) == RecordError::ok);
    CHECK(r.removed == 0 && r.kept == 2 && out.empty());
    const std::vector<std::uint64_t> both = {1, 2};
    CHECK(remove_from_record(rec, both, out, r) == RecordError::ok);
    // An empty out also came back when nothing matched, so only the counts tell "unchanged" (kept
    // 2) from "nothing left" (kept 0).
    CHECK(r.removed == 2 && r.kept == 0 && out.empty());
    CHECK(remove_from_record(Bytes{}, both, out, r) == RecordError::ok);
    CHECK(r.removed == 0 && r.kept == 0);
}

void test_random_against_reference() {
    std::mt19937_64 gen(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = gen() % 50;
        std::vector<std::uint64_t> idx(n);
        std::vector<float> vals(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Forty base values over up to 49 pairs make repeats common. About one index in four
            // gains 2^33, which needs uint64. Such an index must survive every drop: 5 + 2^33
            // stays when 5 is dropped, though its low 32 bits are equal.
            idx[i] = gen() % 40 + ((gen() % 4 == 0) ? (std::uint64_t{1} << 33) : 0);
            // The value is the pair's position, so repeated indices still carry different values
            // and a swapped pairing shows up.
            vals[i] = static_cast<float>(i);
        }
        std::vector<std::uint64_t> drop;
        // Counting upwards keeps the drop list ascending and free of repeats.
        for (std::uint64_t v = 0; v < 40; ++v)
            if (gen() % 3 == 0) drop.push_back(v);
        std::vector<std::uint64_t> want_idx;
        std::vector<float> want_vals;
        std::uint64_t largest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            bool dropped = false;
            for (std::uint64_t d : drop) dropped = dropped || d == idx[i];
            if (dropped) continue;
            want_idx.push_back(idx[i]);
            want_vals.push_back(vals[i]);
            largest = std::max(largest, idx[i]);
        }
        Bytes out;
        Removal r;
        CHECK(remove_from_record(record_of(IndexType::uint64, idx, vals), drop, out, r) ==
              RecordError::ok);
        CHECK(r.kept == want_idx.size() && r.removed == n - want_idx.size());
        // A new record is expected only when some pairs went and some stayed. Its type follows the
        // largest survivor: with 39 as the largest, the uint64 input must come back as uint16. An
        // empty input (n = 0) takes the other branch.
        if (r.removed && r.kept)
            CHECK(out == record_of(narrowest_index_type(largest), want_idx, want_vals));
        else
            CHECK(out.empty());
    }
}

void test_damaged_records_are_refused() {
    Bytes rec = record_of(IndexType::uint16, {1, 2}, {0.5f, 0.75f});
    // One byte short, the record no longer has the length its two pairs need.
    rec.pop_back();
    std::vector<std::uint64_t> got;
    CHECK(append_record_indices(rec, got) != RecordError::ok);
    Bytes out;
    Removal r;
    const std::vector<std::uint64_t> drop = {1};
    CHECK(remove_from_record(rec, drop, out, r) != RecordError::ok);
    const Bytes bad_code = {std::byte{7}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}};
    CHECK(append_record_indices(bad_code, got) == RecordError::unknown_type_code);
}

}  // namespace

int main() {
    test_listing_every_type();
    test_removal_keeps_order_and_values();
    test_nothing_dropped_or_nothing_left();
    test_random_against_reference();
    test_damaged_records_are_refused();
    // Runs last, since its result becomes the exit status.
    return zizozova::testing::report();
}
