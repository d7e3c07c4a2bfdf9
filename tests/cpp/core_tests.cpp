// Tests of the C++ core: ladder, merge, nearest-value window, scoring, score merging and the
// record codec. Plain checks that report and count failures (they do not depend on assert,
// so they run in release builds too); the exit status is the number of failed checks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/dtype_ladder.hpp"
#include "core/record.hpp"
#include "core/score_merge.hpp"
#include "core/table_core.hpp"
#include "core/table_memo.hpp"
#include "core/unit_select.hpp"

using namespace zizozova::core;

namespace {

// Shared by the tests below as plain constants. NaN compares unequal to itself, so expected
// results that hold it go through std::isnan or same_float and not through ==.
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Stricter than == on zeros and looser on NaN: -0 and 0 count as different, while two NaNs match
// whatever their sign or payload. Comparisons of decoded or picked values rely on both halves of
// this rule.
bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Takes unsigned values so that a test can list plain numbers such as 0xCC. Each is cast to one
// byte, so an entry above 255 would lose its upper bits without notice.
std::vector<std::byte> bytes_of(std::initializer_list<unsigned> list) {
    std::vector<std::byte> out;
    for (unsigned b : list) out.push_back(static_cast<std::byte>(b));
    return out;
}

// Borrows the vector's memory, so v must outlive the view and must not reallocate while the view
// is in use. The caller has to pass the t that matches T, as nothing here ties the two together.
// The size is a count of elements, not bytes.
template <class T> IndexView view_of(const std::vector<T>& v, IndexType t) {
    return IndexView{reinterpret_cast<const std::byte*>(v.data()), t, v.size()};
}

// --- ladder -------------------------------------------------------------------------------

void test_ladder() {
    // Each width is tried at its last fitting value and at the next one up: 65535 still fits 16
    // bits and 65536 does not, and 4294967295 and 4294967296 do the same for 32 bits.
    CHECK(narrowest_index_type(std::uint64_t{0}) == IndexType::uint16);
    CHECK(narrowest_index_type(std::uint64_t{65535}) == IndexType::uint16);
    CHECK(narrowest_index_type(std::uint64_t{65536}) == IndexType::uint32);
    CHECK(narrowest_index_type(std::uint64_t{4294967295u}) == IndexType::uint32);
    CHECK(narrowest_index_type(std::uint64_t{4294967296u}) == IndexType::uint64);
    CHECK(narrowest_index_type(~std::uint64_t{0}) == IndexType::uint64);
    // The overload for doubles places a negative value in the narrowest type and does not refuse
    // it.
    CHECK(narrowest_index_type(-1.0) == IndexType::uint16);
    CHECK(narrowest_index_type(65535.0) == IndexType::uint16);
    // The comparison must be made on the double itself. Cutting 65535.5 to an integer first would
    // give 65535 and wrongly choose uint16.
    CHECK(narrowest_index_type(65535.5) == IndexType::uint32);
    CHECK(narrowest_index_type(4294967295.0) == IndexType::uint32);
    // Doubles just below 2**64 are 2048 apart, so this is the largest one that still fits and the
    // next one up has to be refused.
    CHECK(narrowest_index_type(18446744073709549568.0) == IndexType::uint64);  // 2**64 - 2048
    CHECK(!narrowest_index_type(18446744073709551616.0));                      // 2**64
    CHECK(!narrowest_index_type(static_cast<double>(nan)));
    CHECK(!narrowest_index_type(static_cast<double>(inf)));
    CHECK(index_type_from_code(2) == IndexType::uint64);
    CHECK(!index_type_from_code(3));
    // 256 has a low byte of 0, which would pass for a valid code if the argument were narrowed to
    // a byte before being checked.
    CHECK(!index_type_from_code(256));
    CHECK(index_type_from_name("uint32") == IndexType::uint32);
    CHECK(!index_type_from_name("int32"));
    CHECK(width_of(IndexType::uint16) == 2 && width_of(IndexType::uint64) == 8);
}

// --- ordering and merge -------------------------------------------------------------------

void test_sorted_nan_last() {
    using V = std::vector<float>;
    // Arrays with no neighbouring pair, or with nothing but NaNs, count as sorted.
    CHECK(sorted_nan_last(V{}));
    CHECK(sorted_nan_last(V{nan}));
    CHECK(sorted_nan_last(V{nan, nan}));
    // -0 followed by 0 and repeated values are in order, since the check asks for no decrease and
    // not for a strict increase.
    CHECK(sorted_nan_last(V{-inf, -1, -0.0f, 0, 0, 2, inf, nan, nan}));
    CHECK(!sorted_nan_last(V{2, 1}));
    CHECK(!sorted_nan_last(V{nan, 1}));
    CHECK(!sorted_nan_last(V{1, nan, 2}));
    // A NaN is not less than another NaN. This makes them one group of equals at the end, which
    // std::sort and std::lower_bound need from less_nan_last as a strict weak ordering.
    CHECK(less_nan_last(1, nan) && !less_nan_last(nan, 1) && !less_nan_last(nan, nan));
    // Long arrays: a fault anywhere, including the vector/scalar seams, is found.
    for (std::size_t n : {5u, 16u, 17u, 1000u, 4099u}) {
        // The values rise strictly, so exchanging two neighbours gives exactly one inversion and
        // the check cannot pass because of a tie.
        V v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
        CHECK(sorted_nan_last(v));
        // Tries about seven positions for the long arrays. For n = 5 the quotient n / 7 is 0, and
        // std::max lifts the step to 1, without which the loop would not end.
        for (std::size_t at = 1; at < n; at += std::max<std::size_t>(1, n / 7)) {
            V w = v;
            std::swap(w[at - 1], w[at]);
            CHECK(!sorted_nan_last(w));
            w = v;
            // A NaN directly before a number is a fault even though both < and > are false for the
            // pair, so a check built on plain comparisons would miss it.
            w[at - 1] = nan;
            CHECK(!sorted_nan_last(w));
            w = v;
            // A tail of NaNs is valid from whichever position it starts. As at is 1 or more, a
            // number is left in front of it.
            std::fill(w.begin() + static_cast<std::ptrdiff_t>(at), w.end(), nan);
            CHECK(sorted_nan_last(w));
        }
    }
}

// One output pair. The index is held in 64 bits so that results of different output widths can be
// compared in the same way.
struct Entry {
    float val;
    std::uint64_t idx;
};

/// The multiset of pairs in a canonical order (NaN as a key above everything).
std::vector<std::pair<std::uint32_t, std::uint64_t>> canon(const std::vector<Entry>& e) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (const auto& x : e) {
        std::uint32_t b;
        float v = x.val;
        // -0 == 0 is true, so the assignment replaces a negative zero with a positive one before
        // the bits are taken.
        if (v == 0) v = 0;  // -0 and 0 are the same value
        std::memcpy(&b, &v, 4);
        // The value is keyed by its bit pattern, which gives exact comparison but not numeric
        // order: negative values sort above positive ones. That does no harm because both sides of
        // a comparison are ordered by the same key. 0xFFFFFFFF is itself a NaN pattern, so no
        // number can collide with it.
        out.emplace_back(std::isnan(v) ? 0xFFFFFFFFu : b, x.idx);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs one merge on copies placed misalign bytes into their buffers and hands the output back as
// pairs. In and Out must have the widths of in_t and out_t. The pairs are filled in even if the
// merge returns false, in which case they can hold the filler set below, so callers check the
// returned flag as well.
template <class In, class Out>
bool run_merge(const std::vector<float>& vals, const std::vector<In>& idxs,
               const std::vector<std::uint64_t>& pidx, const std::vector<float>& pvals,
               IndexType in_t, IndexType out_t, std::size_t misalign, std::vector<Entry>& got) {
    const std::size_t total = vals.size() + pidx.size();
    // Index arrays at an odd address, as a record's index part is.
    std::vector<std::byte> in_buf(misalign + idxs.size() * sizeof(In) + 1);
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (!idxs.empty()) std::memcpy(in_buf.data() + misalign, idxs.data(), idxs.size() * sizeof(In));
    // The filler bytes and the -123 below make a slot that the merge forgot to write stand out
    // when the pairs are compared with the expected ones.
    std::vector<std::byte> out_buf(misalign + total * sizeof(Out) + 1, std::byte{0xAB});
    std::vector<float> out_vals(total, -123.0f);
    const bool ok =
        merge_sorted_pending(IndexView{in_buf.data() + misalign, in_t, idxs.size()}, vals, pidx,
                             pvals, IndexOut{out_buf.data() + misalign, out_t, total}, out_vals);
    got.clear();
    for (std::size_t o = 0; o < total; ++o) {
        Out x;
        // The address may not be aligned for Out, so the index is copied out and not read through
        // a pointer.
        std::memcpy(&x, out_buf.data() + misalign + o * sizeof(Out), sizeof(Out));
        got.push_back(Entry{out_vals[o], x});
    }
    return ok;
}

// Merges 98 combinations of sizes and value kinds and compares each with a plain concatenation of
// the inputs. Two things are checked: the output values are in order and the set of pairs is
// unchanged. The order of indices among equal values is deliberately left open here.
void test_merge_matches_reference() {
    // The fixed seed gives the same arrays on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal;
    // Few distinct values, with both zeros and both NaN signs among them, so that long runs of
    // ties appear when dup is 1.
    const float palette[] = {-1.0f, 0.0f, -0.0f, 0.5f, 2.0f, nan, -nan, -inf};
    int case_no = 0;
    for (std::size_t n : {0u, 1u, 2u, 15u, 100u, 5000u, 20000u}) {
        // 63, 64 and 65 lie on both sides of the pending count at which the merge changes to its
        // radix path.
        for (std::size_t m : {0u, 1u, 3u, 63u, 64u, 65u, 1000u}) {
            for (int dup = 0; dup < 2; ++dup) {
                ++case_no;
                std::vector<float> vals(n), pvals(m);
                std::vector<std::uint32_t> idxs(n);
                std::vector<std::uint64_t> pidx(m);
                for (std::size_t i = 0; i < n; ++i) {
                    vals[i] = dup ? palette[rng() % 8] : normal(rng);
                    // The cast keeps the low 32 bits, so stored indices cover the full range of
                    // the type.
                    idxs[i] = static_cast<std::uint32_t>(rng());
                }
                // The stored side has to be in order to exercise the real merge; unsorted input
                // has its own test below.
                std::sort(vals.begin(), vals.end(), less_nan_last);
                for (std::size_t j = 0; j < m; ++j) {
                    pvals[j] = dup ? palette[rng() % 8] : normal(rng);
                    // Pending indices are 64 bits wide but the output here is uint32, so they are
                    // masked to values that the output can hold.
                    pidx[j] = rng() & 0xFFFFFFFFu;
                }
                std::vector<Entry> expect;
                for (std::size_t i = 0; i < n; ++i) expect.push_back({vals[i], idxs[i]});
                for (std::size_t j = 0; j < m; ++j) expect.push_back({pvals[j], pidx[j]});
                std::vector<Entry> got;
                // case_no % 3 moves the index buffers to byte offsets 0, 1 and 2 in turn, so
                // aligned and unaligned access are both covered.
                const bool ok = run_merge<std::uint32_t, std::uint32_t>(
                    vals, idxs, pidx, pvals, IndexType::uint32, IndexType::uint32,
                    static_cast<std::size_t>(case_no % 3), got);
                CHECK(ok);
                std::vector<float> out(got.size());
                for (std::size_t o = 0; o < got.size(); ++o) out[o] = got[o].val;
                CHECK(sorted_nan_last(out));
                CHECK(canon(got) == canon(expect));
            }
        }
    }
}

// Places NaNs of both signs on the stored side, on the pending side and on both. The sign matters
// because a sort on raw bits would put a NaN with its sign bit set among the negative numbers.
void test_merge_nan_cases() {
    const float neg_nan = -nan;  // NaNs of either sign go last
    struct Case {
        std::vector<float> vals, pvals;
    };
    std::vector<Case> cases = {
        {{1, 2, 3}, {nan, 0.5f}},
        {{1, 2, 3, nan}, {neg_nan, 0.5f, 2.5f}},
        {{-1, 5, neg_nan}, {nan, neg_nan, 0}},
        {{nan, nan}, {1, nan}},
        {{}, {nan, 1, neg_nan}},
    };
    // and the radix path (64 pending or more), with NaNs of both signs among them
    Case big;
    // Stored values are whole numbers from 0 to 299, and the pending numbers added below all end
    // in .5, so no pending number ties with a stored one.
    for (int i = 0; i < 300; ++i) big.vals.push_back(static_cast<float>(i));
    // Every tenth of the 100 pending values is a NaN: negative for j = 0, 20, 40, 60, 80 and
    // positive for 10, 30, 50, 70, 90. The others run from -49.5 at j = 1 to 48.5 at j = 99, so
    // some land before the first stored value.
    for (int j = 0; j < 100; ++j)
        big.pvals.push_back(j % 10 == 0 ? (j % 20 ? nan : neg_nan) : static_cast<float>(j) - 50.5f);
    cases.push_back(big);
    for (const auto& c : cases) {
        std::vector<std::uint32_t> idxs(c.vals.size());
        // Stored indices count up from 0 and pending ones from 1000. With at most 300 stored
        // values they never overlap, so a value paired with the wrong index shows in the
        // comparison.
        for (std::size_t i = 0; i < idxs.size(); ++i) idxs[i] = static_cast<std::uint32_t>(i);
        std::vector<std::uint64_t> pidx(c.pvals.size());
        for (std::size_t j = 0; j < pidx.size(); ++j) pidx[j] = 1000 + j;
        std::vector<Entry> got;
        CHECK(run_merge<std::uint32_t, std::uint32_t>(
            c.vals, idxs, pidx, c.pvals, IndexType::uint32, IndexType::uint32, 1, got));
        std::vector<float> out;
        for (const auto& e : got) out.push_back(e.val);
        CHECK(sorted_nan_last(out));
        std::vector<Entry> expect;
        for (std::size_t i = 0; i < idxs.size(); ++i) expect.push_back({c.vals[i], idxs[i]});
        for (std::size_t j = 0; j < pidx.size(); ++j) expect.push_back({c.pvals[j], pidx[j]});
        CHECK(canon(got) == canon(expect));
    }
}

// Stored 16-bit indices are written out as 64-bit ones beside pending indices that need the full
// width. Sign extension would turn 65535 into a huge number, and a 32-bit step on the way would
// turn 4294967296 into 0.
void test_merge_widens_and_keeps_values() {
    const std::vector<float> vals = {1.0f, 3.0f};
    const std::vector<std::uint16_t> idxs = {7, 65535};
    const std::vector<std::uint64_t> pidx = {~std::uint64_t{0}, 4294967296u};
    const std::vector<float> pvals = {2.0f, 0.5f};
    std::vector<Entry> got;
    CHECK(run_merge<std::uint16_t, std::uint64_t>(vals, idxs, pidx, pvals, IndexType::uint16,
                                                  IndexType::uint64, 1, got));
    CHECK(got.size() == 4);
    // The size is tested again as a condition because a failed CHECK only reports, and the
    // indexing below would then run past the end.
    if (got.size() == 4) {
        CHECK(got[0].val == 0.5f && got[0].idx == 4294967296u);
        CHECK(got[1].val == 1.0f && got[1].idx == 7);
        CHECK(got[2].val == 2.0f && got[2].idx == ~std::uint64_t{0});
        CHECK(got[3].val == 3.0f && got[3].idx == 65535);
    }
    // With nothing pending the merge still has to convert the index width and not copy the bytes
    // as they are.
    const std::vector<std::uint32_t> idx32 = {70000, 5};
    CHECK(run_merge<std::uint32_t, std::uint64_t>(vals, idx32, {}, {}, IndexType::uint32,
                                                  IndexType::uint64, 0, got));
    CHECK(got.size() == 2 && got[0].idx == 70000 && got[1].idx == 5);
}

// Stored arrays that are out of order are not refused: the result is a full sort of stored and
// pending pairs together, with each index still next to its value.
void test_merge_of_unsorted_arrays_sorts_everything() {
    const std::vector<float> vals = {3.0f, nan, 1.0f, 2.0f, -inf};
    const std::vector<std::uint16_t> idxs = {3, 9, 1, 2, 0};
    const std::vector<std::uint64_t> pidx = {5, 6};
    const std::vector<float> pvals = {1.5f, nan};
    std::vector<Entry> got;
    CHECK(run_merge<std::uint16_t, std::uint16_t>(vals, idxs, pidx, pvals, IndexType::uint16,
                                                  IndexType::uint16, 0, got));
    CHECK(got.size() == 7);
    if (got.size() == 7) {
        // Only the five numbers are compared with ==. The two NaNs at the end would fail that
        // comparison and are checked apart.
        const float want_v[] = {-inf, 1.0f, 1.5f, 2.0f, 3.0f};
        const std::uint64_t want_i[] = {0, 1, 5, 2, 3};
        for (int o = 0; o < 5; ++o) CHECK(got[o].val == want_v[o] && got[o].idx == want_i[o]);
        CHECK(std::isnan(got[5].val) && std::isnan(got[6].val));
        // One NaN is stored and one is pending, and either may come first.
        CHECK((got[5].idx == 9 && got[6].idx == 6) || (got[5].idx == 6 && got[6].idx == 9));
    }
    // An inversion far into a long array, after many pending pairs have been merged.
    std::vector<float> longv(50000);
    std::vector<std::uint32_t> longi(50000);
    for (std::size_t i = 0; i < longv.size(); ++i) {
        longv[i] = static_cast<float>(i);
        longi[i] = static_cast<std::uint32_t>(i);
    }
    // Position 40000 now holds 40001 and position 40001 holds 40000: one inversion, which a merge
    // running from the front meets only after most of its output is written.
    std::swap(longv[40000], longv[40001]);
    std::vector<std::uint64_t> lp(100);
    std::vector<float> lv(100);
    for (std::size_t j = 0; j < 100; ++j) {
        lp[j] = 100000 + j;
        // The pending values are multiples of 500 up to 49500, so each ties with a stored value.
        // Those from j = 81 on (40500 and more) come after the inversion.
        lv[j] = static_cast<float>(j * 500);  // some land beyond the inversion
    }
    CHECK(run_merge<std::uint32_t, std::uint32_t>(longv, longi, lp, lv, IndexType::uint32,
                                                  IndexType::uint32, 0, got));
    std::vector<float> out;
    for (const auto& e : got) out.push_back(e.val);
    // 50000 stored and 100 pending pairs. A merge that starts over after meeting the inversion
    // must neither drop nor repeat what it had already placed.
    CHECK(out.size() == 50100 && sorted_nan_last(out));
    std::vector<Entry> expect;
    for (std::size_t i = 0; i < longv.size(); ++i) expect.push_back({longv[i], longi[i]});
    for (std::size_t j = 0; j < lp.size(); ++j) expect.push_back({lv[j], lp[j]});
    CHECK(canon(got) == canon(expect));
}

// Each of the three calls breaks one size rule, and none may touch the output. The same buffers
// are then used for a call with agreeing sizes, which shows that the refusals came from the sizes
// and not from the data.
void test_merge_refuses_mismatched_sizes() {
    std::vector<float> vals = {1.0f}, out_vals(2, 9.0f);
    std::vector<std::uint16_t> idxs = {1, 2};
    std::vector<std::uint16_t> out(2, 7);
    std::vector<std::uint64_t> pidx = {3};
    std::vector<float> pvals = {2.0f};
    auto outv = IndexOut{reinterpret_cast<std::byte*>(out.data()), IndexType::uint16, 2};
    // Two stored indices against one stored value.
    CHECK(
        !merge_sorted_pending(view_of(idxs, IndexType::uint16), vals, pidx, pvals, outv, out_vals));
    // The index count now agrees with the values, so the next two calls are refused for other
    // reasons: first a pending index without a pending value, then an index output with room for 3
    // where 1 + 1 = 2 pairs are due.
    idxs.resize(1);
    CHECK(!merge_sorted_pending(view_of(idxs, IndexType::uint16), vals, pidx, {}, outv, out_vals));
    CHECK(!merge_sorted_pending(view_of(idxs, IndexType::uint16), vals, pidx, pvals,
                                IndexOut{outv.data, IndexType::uint16, 3}, out_vals));
    // The filler values 7 and 9 are still in place, so the sizes are checked before the first
    // write.
    CHECK(out[0] == 7 && out[1] == 7 && out_vals[0] == 9.0f && out_vals[1] == 9.0f);
    CHECK(
        merge_sorted_pending(view_of(idxs, IndexType::uint16), vals, pidx, pvals, outv, out_vals));
    CHECK(out[0] == 1 && out[1] == 3 && out_vals[0] == 1.0f && out_vals[1] == 2.0f);
}

// --- nearest window and scores ------------------------------------------------------------

float dist(float a, float q) {
    const float d = a - q;
    // A NaN difference, as from inf - inf, fails d < 0 and is returned as it is. A difference of
    // -0 also passes through with its sign, which is why check_window applies std::fabs before
    // comparing.
    return d < 0 ? -d : d;
}

// Compares the search with std::lower_bound under the same ordering. Among equal values the first
// position is required, and for a NaN query the position of the first NaN, or the end if there is
// none.
void test_lower_bound() {
    std::mt19937 rng(3);
    // Repeated 1.0 entries and the two zeros give runs of equal values, where a search that stops
    // at just some match would return the wrong position.
    const float palette[] = {-2.0f, -0.0f, 0.0f, 1.0f, 1.0f, 3.5f, inf, nan};
    for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1001u}) {
        std::vector<float> v(n);
        for (auto& x : v) x = palette[rng() % 8];
        std::sort(v.begin(), v.end(), less_nan_last);
        for (float q : {-3.0f, -2.0f, -0.0f, 0.5f, 1.0f, 3.5f, 4.0f, inf, -inf, nan}) {
            const auto want = static_cast<std::size_t>(
                std::lower_bound(v.begin(), v.end(), q, less_nan_last) - v.begin());
            CHECK(lower_bound_nan_last(v, q) == want);
        }
    }
}

/// The window holds k' entries, contiguous, and their distances are the k' smallest.
void check_window(const std::vector<float>& v, float q, std::int64_t k) {
    const Window w = nearest_window(v, q, k);
    // A k of zero or less gives an empty window. The sign is tested before the cast, since a
    // negative k cast to size_t would become huge and select the whole table.
    const std::size_t want =
        k <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(k), v.size());
    CHECK(w.size() == want && w.hi <= v.size());
    // Leaves here on a bad window, as the loops below would otherwise index outside v or got.
    if (w.size() != want || w.hi > v.size()) return;
    // Compares the sorted distances and not the positions. Where two entries are equally far from
    // q, either choice is correct and gives the same list.
    std::vector<float> all, got;
    for (float x : v) all.push_back(dist(x, q));
    for (std::size_t i = w.lo; i < w.hi; ++i) got.push_back(dist(v[i], q));
    // Distances that are NaN sort last, so they count among the k smallest only when there are too
    // few real distances to fill the window.
    std::sort(all.begin(), all.end(), less_nan_last);
    std::sort(got.begin(), got.end(), less_nan_last);
    bool same = true;
    for (std::size_t j = 0; j < want; ++j) same &= same_float(std::fabs(got[j]), std::fabs(all[j]));
    CHECK(same);
}

void test_nearest_window() {
    const std::vector<float> four = {0.5f, 1.0f, 2.0f, 4.0f};
    // The distances from 2.0 are 1.5, 1, 0 and 2. The two smallest belong to positions 1 and 2,
    // hence the half-open window from 1 to 3.
    Window w = nearest_window(four, 2.0f, 2);
    CHECK(w.lo == 1 && w.hi == 3);
    // Queries beyond either end must give a window pressed against that end, not one that reaches
    // outside the table.
    w = nearest_window(four, 100.0f, 1);
    CHECK(w.lo == 3 && w.hi == 4);
    w = nearest_window(four, -5.0f, 1);
    CHECK(w.lo == 0 && w.hi == 1);
    CHECK(nearest_window(four, 2.0f, 0).size() == 0);
    CHECK(nearest_window(four, 2.0f, -3).size() == 0);
    // The smallest 64-bit integer has no positive counterpart, so code that negates k or subtracts
    // from it could overflow here.
    CHECK(nearest_window(four, 2.0f, std::numeric_limits<std::int64_t>::min()).size() == 0);
    CHECK(nearest_window(four, 2.0f, 10).size() == 4);
    CHECK(nearest_window({}, 2.0f, 5).size() == 0);
    w = nearest_window(std::vector<float>{1.0f, 3.0f}, 2.0f, 1);  // a tie: either, never both
    CHECK(w.size() == 1);
    w = nearest_window(std::vector<float>{1.0f, 2.0f, nan, nan}, 5.0f, 3);  // NaN is farthest
    CHECK(w.lo == 0 && w.hi == 3);
    // With a NaN query each distance is NaN and no entry is nearer than another. Any two
    // neighbouring entries will do, as long as they lie inside the table.
    w = nearest_window(std::vector<float>{1.0f, 2.0f, nan}, nan, 2);
    CHECK(w.size() == 2 && w.hi <= 3);

    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    const float palette[] = {-1.0f, 0.25f, 0.5f, 0.5f, 1.0f, 2.0f, inf, nan};
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 60;
        std::vector<float> v(n);
        // Odd rounds draw from the palette, giving ties, infinities and NaNs; even rounds draw
        // normal values, which seldom tie.
        for (auto& x : v) x = (round % 2) ? palette[rng() % 8] : normal(rng);
        std::sort(v.begin(), v.end(), less_nan_last);
        // Every third round takes the query from the table itself to get exact matches, including
        // infinite and NaN queries on palette rounds. The test of n comes first because rng() % n
        // with n = 0 would divide by zero.
        const float q = (round % 3 == 0 && n) ? v[rng() % n] : normal(rng) * 2;
        // k runs from -5 to 64 while n stays below 60, so empty windows and requests larger than
        // the table both occur. The cast comes before the subtraction because the generator's
        // unsigned result would wrap and not go below zero.
        check_window(v, q, static_cast<std::int64_t>(rng() % 70) - 5);
    }
}

// The expected numbers follow 1 - |stored - query| / (2 * |stored|), floored at 0, with the stored
// value as the first argument. For stored 4 and query 2 that is 1 - 2 / 8 = 0.75, and for stored
// -4 and query 3 it is 1 - 7 / 8 = 0.125.
void test_nearness_score() {
    CHECK(nearness_score(2.0f, 2.0f) == 1.0f);
    CHECK(nearness_score(1.0f, 2.0f) == 0.5f);
    CHECK(nearness_score(4.0f, 2.0f) == 0.75f);
    CHECK(nearness_score(0.5f, 2.0f) == 0.0f);  // -0.5 floored
    CHECK(nearness_score(4.0f, 100.0f) == 0.0f);
    CHECK(nearness_score(-4.0f, 3.0f) == 0.125f);  // relative to |stored|
    // An exact match has to be settled before the division, as 0 / 0 would give NaN. The same
    // holds for two equal infinities, where inf - inf is NaN.
    CHECK(nearness_score(0.0f, 0.0f) == 1.0f);     // exact match on zero
    CHECK(nearness_score(-0.0f, 0.0f) == 1.0f);
    CHECK(nearness_score(0.0f, 1e-30f) == 0.0f);  // any other distance from zero
    CHECK(nearness_score(0.0f, -inf) == 0.0f);
    CHECK(nearness_score(inf, inf) == 1.0f);
    // The floor at 0 must let NaN through: a comparison written the other way round could turn
    // these results into 0.
    CHECK(std::isnan(nearness_score(inf, 1.0f)));  // inf / inf
    CHECK(nearness_score(1.0f, inf) == 0.0f);
    CHECK(std::isnan(nearness_score(nan, 1.0f)));
    CHECK(std::isnan(nearness_score(1.0f, nan)));
    // The result must equal the same formula in float arithmetic exactly, with no tolerance, so a
    // change in the order of operations that rounds differently is noticed.
    const float q = 1.10000002384185791f;
    CHECK(nearness_score(1.0f, q) == 1.0f - (q - 1.0f) / 2.0f);
}

// --- score merging --------------------------------------------------------------------

void test_score_merger() {
    // Five additions over four indices: the second one for 5 is added to the first, 1.0 + 0.5 =
    // 1.5, and keeps the place of the first.
    ScoreMerger m;
    m.add(5, 1.0f);
    m.add(3, 4.0f);
    m.add(5, 0.5f);
    m.add(9, 0.25f);
    m.add(1, nan);
    CHECK(m.entries().size() == 4);
    if (m.entries().size() == 4) {
        CHECK(m.entries()[0].first == 5 && m.entries()[0].second == 1.5f);
        CHECK(m.entries()[1].first == 3 && m.entries()[1].second == 4.0f);
        CHECK(m.entries()[2].first == 9);
        CHECK(m.entries()[3].first == 1 && std::isnan(m.entries()[3].second));
    }
    // A limit above the number of entries, a limit of zero and a negative limit all leave the
    // entries alone. Zero means no limit here, not an empty result.
    m.keep_best(10);
    CHECK(m.entries().size() == 4);
    m.keep_best(0);
    CHECK(m.entries().size() == 4);
    m.keep_best(-2);
    CHECK(m.entries().size() == 4);
    m.keep_best(2);  // NaN counts as the largest; survivors keep first-appearance order
    CHECK(m.entries().size() == 2);
    if (m.entries().size() == 2) {
        CHECK(m.entries()[0].first == 3);
        CHECK(m.entries()[1].first == 1);
    }
    // After clear the sums start from nothing: 2 + 2 gives 4 for index 4, with no trace of earlier
    // entries.
    m.clear();
    CHECK(m.entries().empty());
    m.add(4, 2.0f);
    m.add(4, 2.0f);
    CHECK(m.entries().size() == 1 && m.entries()[0].second == 4.0f);

    std::mt19937 rng(5);
    for (int round = 0; round < 50; ++round) {
        m.clear();
        // The reference is a plain list searched from the front, which gives first-appearance
        // order by construction.
        std::vector<std::pair<std::uint64_t, float>> ref;
        for (int j = 0; j < 40; ++j) {
            // 40 additions over 25 possible indices mean at least 15 repeats in each round.
            const std::uint64_t idx = rng() % 25;
            const float s = static_cast<float>(rng() % 1000) / 7.0f;
            m.add(idx, s);
            auto it = std::find_if(ref.begin(), ref.end(), [&](auto& p) { return p.first == idx; });
            if (it == ref.end())
                ref.emplace_back(idx, s);
            else
                it->second += s;
        }
        // Exact equality of the sums is fair because both sides add the same floats in the same
        // order.
        CHECK(m.entries() == ref);
        // k lies between 1 and 30 and so sometimes exceeds the number of entries, which is at most
        // 25.
        const auto k = static_cast<std::int64_t>(1 + rng() % 30);
        m.keep_best(k);
        std::vector<float> all;
        for (auto& p : ref) all.push_back(p.second);
        // Sorting through reverse iterators puts the largest sum first, so all[kept - 1] is the
        // smallest sum that may survive.
        std::sort(all.rbegin(), all.rend());
        const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(k), ref.size());
        CHECK(m.entries().size() == kept);
        float lowest_kept = inf;
        for (auto& p : m.entries()) lowest_kept = std::min(lowest_kept, p.second);
        // Only the sum at the cut is compared, not which index holds it; the choice among ties is
        // pinned in test_keep_best_ties_at_the_cut.
        CHECK(kept == 0 || lowest_kept == all[kept - 1]);
        // first-appearance order preserved
        std::size_t pos = 0;
        // Walks the reference once without going back. If a survivor stands before its predecessor
        // in the reference, the search for it runs to the end and clears ordered.
        bool ordered = true;
        for (auto& p : m.entries()) {
            while (pos < ref.size() && ref[pos].first != p.first) ++pos;
            ordered &= pos < ref.size();
        }
        CHECK(ordered);
    }
}

// --- records --------------------------------------------------------------------------

std::vector<std::byte> encode(IndexView idxs, const std::vector<float>& vals, RecordError* err) {
    std::vector<std::byte> out(record_size(idxs.type, idxs.size));
    *err = encode_record(idxs, vals, out);
    return out;
}

void test_record_examples() {
    RecordError e;
    // The header takes 5 bytes: one for the type code and four for the byte length of the index
    // part. Each pair then adds the index width plus 2 bytes of value, so three uint32 pairs need
    // 3 * (4 + 2) = 18 more.
    CHECK(record_size(IndexType::uint16, 0) == 5);
    CHECK(record_size(IndexType::uint32, 3) == 5 + 18);
    // This count times 10 bytes per pair does not fit in size_t. Zero marks the overflow and
    // cannot be confused with a real size, which is at least 5.
    CHECK(record_size(IndexType::uint64, std::numeric_limits<std::size_t>::max() / 4) == 0);

    const std::vector<std::uint16_t> none;
    CHECK(encode(view_of(none, IndexType::uint16), {}, &e) == bytes_of({0, 0, 0, 0, 0}));
    CHECK(e == RecordError::ok);

    const std::vector<std::uint16_t> i16 = {7, 3};
    const auto rec16 = encode(view_of(i16, IndexType::uint16), {0.1f, 0.5f}, &e);
    CHECK(e == RecordError::ok);
    // Code 0, then index length 4, then 7 and 3 with the low byte first. The float 0.1 is
    // 0x3DCCCCCD, of which the upper half 0x3DCC is kept and written as CC 3D; 0.5 is 0x3F000000
    // and gives 00 3F.
    CHECK(rec16 == bytes_of({0x00, 0x04, 0, 0, 0, 0x07, 0, 0x03, 0, 0xCC, 0x3D, 0x00, 0x3F}));

    const std::vector<std::uint32_t> i32 = {70000, 5};
    const auto rec32 = encode(view_of(i32, IndexType::uint32), {-2.0f, 1.0f}, &e);
    // 70000 is 0x00011170, written from its lowest byte as 70 11 01 00. The values keep the order
    // given, -2 as 00 C0 and 1 as 80 3F.
    CHECK(rec32 == bytes_of({0x01, 0x08, 0, 0, 0, 0x70, 0x11, 0x01, 0, 0x05, 0, 0, 0, 0x00, 0xC0,
                             0x80, 0x3F}));

    RecordLayout lay;
    CHECK(split_record(rec32, lay) == RecordError::ok);
    // Two 4-byte indices follow the 5-byte header, so the values begin at 5 + 8 = 13.
    CHECK(lay.type == IndexType::uint32 && lay.count == 2 && lay.index_offset == 5 &&
          lay.value_offset == 13);
    std::vector<float> back(lay.count);
    decode_values(rec32.data() + lay.value_offset, back);
    CHECK(back[0] == -2.0f && back[1] == 1.0f);

    CHECK(split_record(rec16, lay) == RecordError::ok && lay.count == 2);
    // back still has two elements from the record before, which matches the count just checked.
    // Its size decides how many values are decoded.
    decode_values(rec16.data() + lay.value_offset, back);
    CHECK(back[0] == 0.099609375f && back[1] == 0.5f);

    // A record of no bytes at all is read as an empty table and is not treated as a truncated
    // header.
    CHECK(split_record({}, lay) == RecordError::ok);
    CHECK(lay.type == IndexType::uint16 && lay.count == 0);

    // encoding refuses inconsistent inputs before writing
    std::vector<std::byte> small(5, std::byte{0x11});
    const std::vector<float> one = {1.0f}, two = {1.0f, 2.0f};
    // i16 holds two indices. The first call has a single value; the second has two values but
    // needs 5 + 2 * 4 = 13 bytes where small has 5. Both report count_mismatch.
    CHECK(encode_record(view_of(i16, IndexType::uint16), one, small) ==
          RecordError::count_mismatch);
    CHECK(encode_record(view_of(i16, IndexType::uint16), two, small) ==
          RecordError::count_mismatch);
    CHECK(small == std::vector<std::byte>(5, std::byte{0x11}));
}

void test_record_errors() {
    struct Case {
        std::vector<std::byte> rec;
        RecordError want;
    };
    // Several rows would fit more than one error and so pin the order of the checks. A lone 0xFF
    // reports its type code and not the short header. An index length of 0xFFFFFFFF is odd, so
    // with 2-byte indices it is reported as not whole before its excess length is looked at,
    // whereas the even 0xFFFFFFFE is reported as too long.
    const Case cases[] = {
        {bytes_of({3, 0, 0, 0, 0}), RecordError::unknown_type_code},
        {bytes_of({0xFF}), RecordError::unknown_type_code},
        {bytes_of({0}), RecordError::truncated_header},
        {bytes_of({0, 2, 0, 0}), RecordError::truncated_header},
        {bytes_of({0, 3, 0, 0, 0, 0, 0, 0, 0, 0}), RecordError::index_part_not_whole},
        {bytes_of({1, 2, 0, 0, 0, 0, 0, 0, 0}), RecordError::index_part_not_whole},
        {bytes_of({0, 2, 0, 0, 0, 7}), RecordError::index_part_too_long},
        {bytes_of({0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}), RecordError::index_part_not_whole},
        {bytes_of({0, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0}), RecordError::index_part_too_long},
        {bytes_of({0, 2, 0, 0, 0, 7, 0, 0}), RecordError::value_part_odd},
        {bytes_of({0, 2, 0, 0, 0, 7, 0}), RecordError::count_mismatch},
        {bytes_of({0, 2, 0, 0, 0, 7, 0, 0, 0x3F, 0, 0x40}), RecordError::count_mismatch},
        {bytes_of({0, 0, 0, 0, 0, 0, 0x3F}), RecordError::count_mismatch},
    };
    for (const auto& c : cases) {
        RecordLayout lay;
        // Starts from a count that no case could produce, so a layout left untouched on failure
        // would be caught.
        lay.count = 99;
        CHECK(split_record(c.rec, lay) == c.want);
        CHECK(lay.count == 0);  // nothing located on failure
    }
}

void test_value_truncation() {
    // Truncation drops the lower 16 bits and does not round. 0.1f is 0x3DCCCCCD and becomes
    // 0x3DCC0000, or 0.099609375, although 0x3DCD0000 would be nearer. 1e-45f has only its lowest
    // bit set, so it becomes a zero that keeps its sign.
    const std::pair<float, float> cases[] = {
        {0.5f, 0.5f},
        {-1.25f, -1.25f},
        {-2.0f, -2.0f},
        {1.0f, 1.0f},
        {0.1f, 0.099609375f},
        {3.14159f, 3.140625f},
        {0.001f, 0.00099945068359375f},
        {inf, inf},
        {-inf, -inf},
        {-0.0f, -0.0f},
        {1e-45f, 0.0f},
        {-1e-45f, -0.0f},
    };
    for (const auto& [v, want] : cases) CHECK(same_float(restore_float(truncate_float(v)), want));
    // monotone and idempotent over a sweep of bit patterns (NaNs aside)
    bool monotone = true, idem = true;
    // The counter has 64 bits so that it can pass 0xFFFFFFFF and end the loop; a 32-bit one would
    // wrap round for ever. The step is odd, so the lower half of the pattern, the part that is
    // cut, varies as well.
    for (std::uint64_t b = 0; b <= 0xFFFFFFFFu; b += 0x00012345u) {
        const auto bits = static_cast<std::uint32_t>(b);
        float v;
        std::memcpy(&v, &bits, 4);
        if (std::isnan(v)) continue;
        const float r = restore_float(truncate_float(v));
        // Cutting a value that was already cut must change nothing. The byte-for-byte re-encoding
        // in test_record_roundtrip depends on it.
        idem &= same_float(restore_float(truncate_float(r)), r);
    }
    float prev = -inf;
    for (float a = -100.0f; a < 100.0f; a += 0.37f) {
        const float r = restore_float(truncate_float(a));
        // Cutting moves a value toward zero, so a magnitude never grows, and the results never
        // decrease as the input rises. That is why a sorted table is still sorted after it has
        // been written as a record.
        monotone &= prev <= r && std::fabs(r) <= std::fabs(a);
        prev = r;
    }
    CHECK(monotone);
    CHECK(idem);
    // NaN payloads: upper fraction bits keep a NaN, lower-only bits become an infinity
    auto bits_after = [](std::uint32_t b) {
        float v;
        std::memcpy(&v, &b, 4);
        const float r = restore_float(truncate_float(v));
        std::uint32_t out;
        std::memcpy(&out, &r, 4);
        return out;
    };
    CHECK(bits_after(0x7FC00000u) == 0x7FC00000u);
    // The one fraction bit that makes this a NaN lies in the dropped half. What remains is 0x7F80,
    // the pattern of infinity, with the sign kept in the negative case below.
    CHECK(bits_after(0x7F800001u) == 0x7F800000u);
    CHECK(bits_after(0xFF800001u) == 0xFF800000u);
}

void test_record_roundtrip() {
    std::mt19937_64 rng(2);
    std::normal_distribution<float> normal;
    for (IndexType t : {IndexType::uint16, IndexType::uint32, IndexType::uint64}) {
        for (std::size_t n : {0u, 1u, 17u, 1000u}) {
            std::vector<std::uint64_t> ids(n);
            // The mask has all bits of the type set, so random ids fill the width without
            // exceeding it.
            for (auto& x : ids) x = rng() & max_of(t);
            std::vector<std::byte> raw(n * width_of(t));
            // Copies the first width_of(t) bytes of each 64-bit id, which are its low bytes on a
            // little-endian machine.
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(raw.data() + i * width_of(t), &ids[i], width_of(t));
            std::vector<float> vals(n);
            for (auto& v : vals) v = normal(rng);
            // Sorted before encoding so that the order can be checked again after decoding. The
            // normal distribution yields no NaN, so plain < is enough.
            std::sort(vals.begin(), vals.end());
            RecordError e;
            const auto rec = encode(IndexView{raw.data(), t, n}, vals, &e);
            CHECK(e == RecordError::ok && rec.size() == 5 + n * (width_of(t) + 2));
            RecordLayout lay;
            CHECK(split_record(rec, lay) == RecordError::ok && lay.type == t && lay.count == n);
            std::vector<float> back(n);
            decode_values(rec.data() + lay.value_offset, back);
            // With n = 0 the raw vector may have a null data pointer, which must not reach memcmp.
            CHECK(n == 0 ||
                  std::memcmp(rec.data() + lay.index_offset, raw.data(), raw.size()) == 0);
            // Values that were distinct may have become equal, but none may have changed places.
            CHECK(std::is_sorted(back.begin(), back.end()));
            // re-encoding what was read gives the same bytes
            const auto again = encode(IndexView{rec.data() + lay.index_offset, t, n}, back, &e);
            // back holds values already cut to record precision, so encoding them loses nothing
            // more and the bytes must match.
            CHECK(e == RecordError::ok && again == rec);
            // the memo's decoding holds what the record holds, and cutting values to the
            // record's precision in place gives the values read back
            MemoTable m;
            CHECK(memo_table_from_record(rec, m) == RecordError::ok && m.present && m.type == t);
            CHECK(m.vals.size() == n &&
                  std::equal(m.vals.begin(), m.vals.end(), back.begin(),
                             [](float a, float b) { return same_float(a, b); }));
            CHECK(m.idxs.size() == raw.size() &&
                  std::equal(m.idxs.begin(), m.idxs.end(), raw.begin()));
            std::vector<float> cut = vals;
            keep_record_precision(cut);
            CHECK(std::equal(cut.begin(), cut.end(), back.begin(),
                             [](float a, float b) { return same_float(a, b); }));
        }
    }
}

// Settling a table after each of several groups of pairs, in one call: the same indices and
// values in the same order as merging and cutting group by group, which differs from one
// merge of all groups where a later value falls into the step an earlier one was cut to.
void test_merge_groups_as_records() {
    std::mt19937_64 rng(7);
    // From 0.5 up to 1 there are only 128 such steps. Spread over them, 600 values are certain to
    // collide after the cut, and the order of those ties is what this test is about.
    std::uniform_real_distribution<float> unit(0.5f, 1.0f);  // bfloat16 steps of 2**-8
    std::vector<std::uint16_t> idxs = {0, 1, 2};
    std::vector<float> vals = {0.5f, 0.75f, 0.875f};
    std::vector<std::uint64_t> pidx;
    std::vector<float> pvals;
    for (std::size_t i = 0; i < 600; ++i) {
        // The indices differ from one another and from the stored 0, 1 and 2: multiples of three
        // give 70000 and up, the rest 4 to 602. Any change in the order of ties is therefore
        // visible in the index bytes.
        pidx.push_back(i % 3 == 0 ? 70000 + i : 3 + i);  // widens to uint32
        pvals.push_back(i % 50 == 0 ? nan : unit(rng));
    }
    // Ends are cumulative, so the groups hold 100, 0, 250, 1 and 249 pairs; an empty group and a
    // group of one are among them.
    const std::vector<std::size_t> ends = {100, 100, 350, 351, 600};
    const std::size_t total = vals.size() + pidx.size();

    // Group by group, as separate merges and cuts.
    std::vector<std::byte> ref_i(vals.size() * 4);
    // The reference keeps uint32 indices from the start, so that each round of the loop below can
    // read what the last one wrote.
    for (std::size_t i = 0; i < idxs.size(); ++i) {
        const std::uint32_t v = idxs[i];
        std::memcpy(ref_i.data() + 4 * i, &v, 4);
    }
    std::vector<float> ref_v = vals;
    std::size_t from = 0;
    for (const std::size_t to : ends) {
        const std::size_t n = ref_v.size() + (to - from);
        std::vector<std::byte> oi(4 * n);
        std::vector<float> ov(n);
        CHECK(merge_sorted_pending(IndexView{ref_i.data(), IndexType::uint32, ref_v.size()}, ref_v,
                                   std::span(pidx).subspan(from, to - from),
                                   std::span(pvals).subspan(from, to - from),
                                   IndexOut{oi.data(), IndexType::uint32, n}, ov));
        // The cut has to come before the next merge. If 0.753 from one group is first cut to 0.75,
        // a later 0.751 goes after it; uncut, the 0.751 would go in front. Both end up as 0.75 but
        // with their indices in different order.
        keep_record_precision(ov);
        // The output of this round becomes the stored side of the next, and from marks where its
        // pending pairs begin.
        ref_i = std::move(oi);
        ref_v = std::move(ov);
        from = to;
    }

    std::vector<std::byte> out_i(4 * total);
    std::vector<float> out_v(total);
    CHECK(merge_groups_as_records(view_of(idxs, IndexType::uint16), vals, pidx, pvals, ends,
                                  IndexOut{out_i.data(), IndexType::uint32, total}, out_v));
    CHECK(out_i == ref_i);
    // The form with four iterators compares the lengths too, and same_float accepts the NaNs that
    // == would reject.
    CHECK(std::equal(out_v.begin(), out_v.end(), ref_v.begin(), ref_v.end(),
                     [](float a, float b) { return same_float(a, b); }));

    // One merge of everything, cut afterwards, orders some equal values differently.
    std::vector<std::byte> one_i(4 * total);
    std::vector<float> one_v(total);
    const std::vector<std::size_t> single = {pidx.size()};
    CHECK(merge_groups_as_records(view_of(idxs, IndexType::uint16), vals, pidx, pvals, single,
                                  IndexOut{one_i.data(), IndexType::uint32, total}, one_v));
    // Guards the test itself: if both ways gave the same order, the data would not show whether
    // the groups are really settled one at a time.
    CHECK(one_i != ref_i);

    // Ends that do not describe the pending pairs write nothing.
    for (const std::vector<std::size_t>& bad :
         {std::vector<std::size_t>{}, {100, 599}, {100, 50, 600}, {601}}) {
        // The four bad lists are an empty one, one that stops at 599 of 600 pairs, one that goes
        // back from 100 to 50 and one that ends beyond the pairs.
        std::vector<float> untouched(total, 9.0f);
        CHECK(!merge_groups_as_records(view_of(idxs, IndexType::uint16), vals, pidx, pvals, bad,
                                       IndexOut{out_i.data(), IndexType::uint32, total},
                                       untouched));
        CHECK(untouched[0] == 9.0f);
    }
}

// --- read-only memo and ranking -------------------------------------------------------------

MemoRef memo_table(std::size_t n) {
    auto t = std::make_shared<MemoTable>();
    t->present = true;
    // Two bytes per index, so that the memory a table takes is known exactly: 10 entries need 20
    // bytes of indices and 40 bytes of values.
    t->idxs.assign(2 * n, std::byte{0});
    t->vals.assign(n, 0.5f);
    return t;
}

void test_table_memo() {
    // The names used for kept tables all have two characters, so tables of 10 entries cost the
    // same and a limit of 3 * c10 holds exactly three of them.
    const std::size_t c10 = TableMemo::cost("k1", *memo_table(10));
    CHECK(c10 == TableMemo::entry_overhead + 4 + 20 + 40);
    TableMemo m(3 * c10);
    CHECK(m.insert("k1", memo_table(10)) && m.insert("k2", memo_table(10)));
    CHECK(m.insert("k3", memo_table(10)) && m.nbytes() == 3 * c10 && m.size() == 3);
    // A find counts as a use. Without it k1, the first one inserted, would be evicted by the next
    // insertion.
    CHECK(m.find("k1") != nullptr);  // k2 is now the least recently used
    // The memo is exactly full, so this insertion has to drop one table.
    CHECK(m.insert("k4", memo_table(10)));
    CHECK(m.find("k2") == nullptr && m.find("k1") && m.find("k3") && m.find("k4"));
    CHECK(m.nbytes() == 3 * c10);
    // Replacing a key counts it once; a table larger than the bound is not kept.
    CHECK(m.insert("k4", memo_table(10)) && m.size() == 3 && m.nbytes() == 3 * c10);
    CHECK(!m.insert("big", memo_table(1000)) && m.find("big") == nullptr && m.size() == 3);
    // A held table outlives its eviction.
    MemoRef held = m.find("k3");
    // Makes k1 the most recently used, after the find of k3 just before, so that k1 is the one to
    // survive the smaller limit.
    CHECK(m.find("k1") != nullptr);
    m.set_limit(c10);  // keeps only the most recently used
    CHECK(m.size() == 1 && m.nbytes() == c10 && m.find("k3") == nullptr && m.find("k1"));
    // k3 is no longer in the memo, but held shares its ownership and keeps the table readable.
    CHECK(held->count() == 10);
    m.set_limit(0);
    // Even a table without entries has a cost, for its key and the fixed overhead, so a limit of
    // zero refuses it.
    CHECK(m.size() == 0 && m.nbytes() == 0 && !m.insert("k1", memo_table(0)));
    m.set_limit(10 * c10);
    // A null reference is turned down although there is plenty of room.
    CHECK(m.insert("k1", memo_table(1)) && !m.insert("k2", nullptr));
    m.clear();
    CHECK(m.size() == 0 && m.nbytes() == 0 && m.find("k1") == nullptr);
}

void test_memo_decoding_refuses_what_the_table_refuses() {
    MemoTable m;
    const std::byte bad_code[] = {std::byte{7}, std::byte{0}, std::byte{0}, std::byte{0},
                                  std::byte{0}};
    // On failure the table must not be marked present, or a damaged record would look like an
    // empty table.
    CHECK(memo_table_from_record(bad_code, m) == RecordError::unknown_type_code && !m.present);
    const std::byte short_header[] = {std::byte{0}, std::byte{2}};
    CHECK(memo_table_from_record(short_header, m) == RecordError::truncated_header);
    // No bytes decode to a table that is present and empty, in line with what split_record gives
    // for the same input.
    CHECK(memo_table_from_record({}, m) == RecordError::ok && m.present && m.count() == 0);
}

// Ranks entries into caller-provided slots, strongest first. Unlike keep_best it orders by score,
// not by first appearance.
void test_rank_best() {
    ScoreMerger merger;
    const std::uint64_t ids[] = {5, 7, 9, 2, 4};
    const float scores[] = {1.0f, 3.0f, 1.0f, nan, 2.0f};
    for (int j = 0; j < 5; ++j) merger.add(ids[j], scores[j]);
    std::vector<std::size_t> scratch;
    std::int64_t idx[7];
    float sc[7];
    // Seven slots for five entries: the last two are filled with index -1 and score -inf.
    CHECK(rank_best(merger, 7, idx, sc, scratch));
    const std::vector<std::int64_t> want{2, 7, 4, 5, 9, -1, -1};  // NaN first, ties by appearance
    CHECK(std::vector<std::int64_t>(idx, idx + 7) == want);
    CHECK(std::isnan(sc[0]) && sc[1] == 3.0f && sc[4] == 1.0f && sc[5] == -inf && sc[6] == -inf);
    CHECK(rank_best(merger, 3, idx, sc, scratch));  // fewer slots than entries: the best ones
    CHECK(idx[0] == 2 && idx[1] == 7 && idx[2] == 4);
    // Asking for no slots is a success, not an error.
    CHECK(rank_best(merger, 0, idx, sc, scratch));
    // 2**63 is one more than a signed 64-bit slot can hold.
    merger.add(std::uint64_t{1} << 63, 1.0f);
    idx[0] = 11;
    // The call is refused as a whole before anything is written, even though the oversized index,
    // with score 1, would not be among the best two, which are the NaN and 3.
    CHECK(!rank_best(merger, 2, idx, sc, scratch) && idx[0] == 11);
}

// Pins which of several equal scores survive when the limit falls in the middle of them: the ones
// that appeared first.
void test_keep_best_ties_at_the_cut() {
    ScoreMerger m;
    const std::uint64_t ids[] = {1, 2, 3, 4, 5, 6};
    const float scores[] = {1.0f, 2.0f, -0.0f, 0.0f, 2.0f, 0.0f};
    for (int j = 0; j < 6; ++j) m.add(ids[j], scores[j]);
    m.keep_best(4);  // 2, 5, 1 are above the cut 0; of the three zeros the first (-0) stays
    std::vector<std::uint64_t> got;
    for (const auto& e : m.entries()) got.push_back(e.first);
    // The survivors are listed by first appearance and not by score, so index 1 with score 1
    // stands before index 2 with score 2.
    CHECK(got == std::vector<std::uint64_t>{1, 2, 3, 5});
    m.clear();
    for (int j = 0; j < 6; ++j) m.add(ids[j], 7.0f);
    m.keep_best(2);
    CHECK(m.entries().size() == 2 && m.entries()[0].first == 1 && m.entries()[1].first == 2);
}

void test_argmax_float32_rows() {
    // Contiguous rows of every length up to 20 at an odd byte offset, against the plain rule:
    // the first NaN, else the first maximum (-0 and 0 equal).
    std::mt19937 rng(7);
    const float specials[] = {0.0f, -0.0f, inf, -inf, nan, 1.0f, 1.0f};
    for (std::size_t cols = 1; cols <= 20; ++cols)
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> row(cols);
            // Only the whole numbers from -2 to 2 occur, so most rows longer than a few elements
            // have several equal maxima and the choice of the first is tested.
            for (auto& v : row) v = static_cast<float>(rng() % 5) - 2.0f;
            if (trial % 3 == 0) row[rng() % cols] = specials[rng() % 7];
            if (trial % 7 == 0) row[rng() % cols] = specials[rng() % 7];
            std::vector<std::byte> buf(cols * 4 + 1);
            std::memcpy(buf.data() + 1, row.data(), cols * 4);
            // One row, so the row stride of 0 is never stepped over. The base is one byte into the
            // buffer, so the floats are not aligned.
            Strided2D a{buf.data() + 1, 1, cols, 0, 4, ElemKind::float32};
            std::int64_t unit = -1;
            double value = 0;
            argmax_rows(a, &unit, &value);
            std::size_t want = 0;
            for (std::size_t c = 0; c < cols; ++c) {
                // The first NaN ends the search, whatever was largest before it.
                if (std::isnan(row[c])) {
                    want = c;
                    break;
                }
                // The strict comparison keeps the earlier position on a tie, also for -0 against
                // 0.
                if (row[c] > row[want]) want = c;
            }
            CHECK(unit == static_cast<std::int64_t>(want));
            // same_float also checks the sign of a zero, so the value returned must be the one
            // stored at the chosen position and not an equal one from elsewhere.
            CHECK(same_float(static_cast<float>(value), row[want]));
        }
}

void test_argmax_of_large_arrays_matches_row_by_row() {
    // Arrays large enough to be shared out among threads, with NaN rows and equal maxima,
    // against each row picked alone; float32 rows contiguous and as a strided view.
    std::mt19937 rng(11);
    const std::size_t rows = 37, cols = 80'000;
    std::vector<float> data(rows * cols);
    for (auto& v : data) v = static_cast<float>(rng() % 1000);
    // Every fifth row gets one NaN. Rows 10 and 25 are given the raised maxima below as well, so
    // there the NaN has to win over them.
    for (std::size_t r = 0; r < rows; r += 5) data[r * cols + rng() % cols] = nan;
    // 5000 lies above the other values, which stay below 1000, and it stands at two positions; the
    // earlier one, 7, must be chosen.
    for (std::size_t r = 1; r < rows; r += 3) data[r * cols + 7] = data[r * cols + 9] = 5000.0f;
    const auto* base = reinterpret_cast<const std::byte*>(data.data());
    // Step 2 looks at every other element of the same data through a column stride of 8 bytes,
    // which makes the row non-contiguous.
    for (const std::size_t step : {1u, 2u}) {
        const Strided2D a{base,
                          rows,
                          cols / step,
                          static_cast<std::ptrdiff_t>(cols * 4),
                          static_cast<std::ptrdiff_t>(4 * step),
                          ElemKind::float32};
        // The two arrays start with different values, so a row that neither call wrote would not
        // pass as a match.
        std::vector<std::int64_t> unit(rows, -1), want_unit(rows, -2);
        std::vector<double> value(rows), want_value(rows);
        argmax_rows(a, unit.data(), value.data());
        for (std::size_t r = 0; r < rows; ++r) {
            // The same view narrowed to one row: only the base and the row count change, the
            // strides stay.
            Strided2D one = a;
            one.base = base + r * cols * 4;
            one.rows = 1;
            argmax_rows(one, &want_unit[r], &want_value[r]);
        }
        CHECK(unit == want_unit);
        for (std::size_t r = 0; r < rows; ++r)
            CHECK(same_float(static_cast<float>(value[r]), static_cast<float>(want_value[r])));
        // Row 1 has no NaN, so its answer is known outright. With step 2 the view holds just the
        // even positions, and both raised elements at 7 and 9 are out of sight.
        CHECK(unit[1] == 7 || step == 2);
    }
}

/// Row positions strongest first by the plain rule: NaN first, then larger values, a stable
/// sort keeping equal values (and NaNs) in unit order.
template <class T> std::vector<std::size_t> strongest_first(const std::vector<T>& row) {
    std::vector<std::size_t> order(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) order[c] = c;
    // Comparing a value with itself works for the integer rows too, where it is simply never true.
    const auto is_nan = [](T v) { return v != v; };
    // For two NaNs or two equal values neither order is preferred, and the stable sort then leaves
    // them in unit order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (is_nan(row[a]) && !is_nan(row[b])) ||
               (!is_nan(row[a]) && !is_nan(row[b]) && row[a] > row[b]);
    });
    return order;
}

void test_top_units_match_sorting() {
    // float32 rows (contiguous at an odd offset, and every other element), float64 and int16
    // rows, with NaNs, infinities, -0 beside 0 and many ties, for every m up to the row's
    // length, against a sort of the row.
    std::mt19937 rng(5);
    const float specials[] = {0.0f, -0.0f, inf, -inf, nan, nan, 1.0f};
    for (std::size_t cols = 1; cols <= 24; ++cols)
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<float> row(cols);
            for (auto& v : row) v = static_cast<float>(rng() % 7) - 3.0f;
            // Adds none to three special values depending on the trial; a later one may overwrite
            // an earlier one.
            for (int s = 0; s < trial % 4; ++s) row[rng() % cols] = specials[rng() % 7];
            const std::vector<std::size_t> want = strongest_first(row);
            std::vector<std::byte> buf(cols * 8 + 1);
            for (std::size_t c = 0; c < cols; ++c) std::memcpy(buf.data() + 1 + 4 * c, &row[c], 4);
            // Each float is followed by four unused bytes here, giving the same row with a column
            // stride of 8.
            std::vector<std::byte> wide(cols * 8);
            for (std::size_t c = 0; c < cols; ++c) std::memcpy(wide.data() + 8 * c, &row[c], 4);
            std::vector<double> row64(row.begin(), row.end());
            std::vector<std::int16_t> row16(cols);
            // int16 has neither NaN nor infinity, so 7 and 9 take their place, the latter for -inf
            // as well. This changes the ranking, so the integer row gets an expected order of its
            // own.
            for (std::size_t c = 0; c < cols; ++c)
                row16[c] = static_cast<std::int16_t>(std::isnan(row[c])   ? 7
                                                     : std::isinf(row[c]) ? 9
                                                                          : row[c]);
            const std::vector<std::size_t> want16 = strongest_first(row16);
            for (std::size_t m = 1; m <= cols; ++m) {
                // Four views of the trial's row: packed floats off alignment, floats with gaps,
                // doubles and 16-bit integers. The views only point into the buffers above.
                const Strided2D views[] = {{buf.data() + 1, 1, cols, 0, 4, ElemKind::float32},
                                           {wide.data(), 1, cols, 0, 8, ElemKind::float32},
                                           {reinterpret_cast<const std::byte*>(row64.data()), 1,
                                            cols, 0, 8, ElemKind::float64},
                                           {reinterpret_cast<const std::byte*>(row16.data()), 1,
                                            cols, 0, 2, ElemKind::int16}};
                for (const Strided2D& a : views) {
                    std::vector<std::int64_t> unit(m, -1);
                    std::vector<double> value(m, -7.0);
                    CHECK(top_units_rows(a, m, unit.data(), value.data()));
                    const bool ints = a.kind == ElemKind::int16;
                    for (std::size_t i = 0; i < m; ++i) {
                        const std::size_t c = (ints ? want16 : want)[i];
                        CHECK(unit[i] == static_cast<std::int64_t>(c));
                        // Integers convert to double without loss and can be compared with ==. The
                        // other kinds need same_float for NaN and for the sign of zero.
                        CHECK(ints ? value[i] == row16[c]
                                   : same_float(static_cast<float>(value[i]), row[c]));
                    }
                }
            }
        }
}

void test_top_units_one_is_argmax_and_large_arrays_match_rows() {
    // Arrays large enough to be shared among threads: m = 1 gives argmax_rows exactly, and
    // m = 5 the rows picked one at a time; NaN rows, an all-NaN row and equal maxima included.
    std::mt19937 rng(13);
    const std::size_t rows = 29, cols = 90'000;
    std::vector<float> data(rows * cols);
    for (auto& v : data) v = static_cast<float>(rng() % 1000);
    for (std::size_t r = 0; r < rows; r += 4) data[r * cols + rng() % cols] = nan;
    // Row 3 is filled with NaN throughout, so its top units are decided by position alone.
    for (std::size_t c = 0; c < cols; ++c) data[3 * cols + c] = nan;
    for (std::size_t r = 1; r < rows; r += 3) data[r * cols + 7] = data[r * cols + 9] = 5000.0f;
    const auto* base = reinterpret_cast<const std::byte*>(data.data());
    const Strided2D a{
        base, rows, cols, static_cast<std::ptrdiff_t>(cols * 4), 4, ElemKind::float32};
    std::vector<std::int64_t> unit(rows), want_unit(rows);
    std::vector<double> value(rows), want_value(rows);
    CHECK(top_units_rows(a, 1, unit.data(), value.data()));
    argmax_rows(a, want_unit.data(), want_value.data());
    CHECK(unit == want_unit);
    for (std::size_t r = 0; r < rows; ++r)
        CHECK(same_float(static_cast<float>(value[r]), static_cast<float>(want_value[r])));
    const std::size_t m = 5;
    // Results are laid out row after row with m slots each, so those of row r begin at r * m.
    std::vector<std::int64_t> units(rows * m), one_units(m);
    std::vector<double> values(rows * m), one_values(m);
    CHECK(top_units_rows(a, m, units.data(), values.data()));
    for (std::size_t r = 0; r < rows; ++r) {
        Strided2D one = a;
        // Moves the view to row r; the strides stay as they were.
        one.base = base + r * cols * 4;
        one.rows = 1;
        top_units_rows(one, m, one_units.data(), one_values.data());
        // Compares units only. A row written into the slots of another thread's row would show up
        // here.
        CHECK(std::equal(one_units.begin(), one_units.end(), units.begin() + r * m));
    }
    CHECK(units[3 * m + 4] == 4);                       // an all-NaN row: its first m units
    CHECK(units[1 * m] == 7 && units[1 * m + 1] == 9);  // equal maxima in unit order
}

void test_top_units_refuse_counts_outside_the_row() {
    const float row[] = {1.0f, 2.0f, 3.0f};
    const Strided2D a{reinterpret_cast<const std::byte*>(row), 1, 3, 12, 4, ElemKind::float32};
    std::int64_t unit[4] = {-1, -1, -1, -1};
    double value[4] = {};
    // A count of zero and a count above the three columns are both refused.
    CHECK(!top_units_rows(a, 0, unit, value));
    CHECK(!top_units_rows(a, 4, unit, value));
    // The -1 is still there, so a refused call has not begun to write.
    CHECK(unit[0] == -1);
    CHECK(top_units_rows(a, 3, unit, value));
    // Strongest first: 3 at position 2, then 2, then 1. The fourth slot of the arrays is not part
    // of the request.
    CHECK(unit[0] == 2 && unit[1] == 1 && unit[2] == 0 && value[0] == 3.0);
    // With no rows there is nothing to write, and the call succeeds as long as the count fits the
    // columns.
    Strided2D none = a;
    none.rows = 0;
    CHECK(top_units_rows(none, 2, unit, value));
}

}  // namespace

// Each test builds its own data and seeds its own generator, so the order of the calls does not
// affect their results. A new test runs only once it has been added to this list.
int main() {
    test_ladder();
    test_sorted_nan_last();
    test_merge_matches_reference();
    test_merge_nan_cases();
    test_merge_widens_and_keeps_values();
    test_merge_of_unsorted_arrays_sorts_everything();
    test_merge_refuses_mismatched_sizes();
    test_lower_bound();
    test_nearest_window();
    test_nearness_score();
    test_score_merger();
    test_record_examples();
    test_record_errors();
    test_value_truncation();
    test_record_roundtrip();
    test_merge_groups_as_records();
    test_table_memo();
    test_memo_decoding_refuses_what_the_table_refuses();
    test_rank_best();
    test_keep_best_ties_at_the_cut();
    test_argmax_float32_rows();
    test_argmax_of_large_arrays_matches_row_by_row();
    test_top_units_match_sorting();
    test_top_units_one_is_argmax_and_large_arrays_match_rows();
    test_top_units_refuse_counts_outside_the_row();
    return zizozova::testing::report();
}
