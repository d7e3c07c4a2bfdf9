// Fuzz target: the read-only memo against a plain LRU list (same entries, same byte count,
// never above the bound, least recently used evicted first), and the ranking of a merged
// result (best first, NaN first, ties in first-appearance order, padded with -1 / -inf).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "check.hpp"
#include "core/score_merge.hpp"
#include "core/table_memo.hpp"

using namespace zizozova::core;

namespace {

// Runs one of two randomized checks, picked by the low bit of the first input byte. The memo check
// replays up to 64 operations on a TableMemo and on a simple list model, comparing them after each
// step. The ranking check fills a ScoreMerger, asks rank_best for k slots and compares them with a
// stable sort of the same entries. Both draw their choices from one Bytes reader, so the order of
// reads decides what an input means.
MemoRef table_of(std::size_t n, IndexType t) {
    auto m = std::make_shared<MemoTable>();
    m->present = n > 0;
    m->type = t;
    m->idxs.assign(n * width_of(t), std::byte{1});
    m->vals.assign(n, 0.25f);
    return m;
}

void check_memo(fuzz::Bytes& in) {
    TableMemo memo(in.upto(6000));
    struct Ref {
        std::string key;
        std::size_t cost;
    };
    std::list<Ref> ref;  // front: most recently used
    const auto ref_bytes = [&] {
        std::size_t s = 0;
        for (const Ref& r : ref) s += r.cost;
        return s;
    };
    const auto evict = [&](std::size_t bound) {
        while (ref_bytes() > bound && !ref.empty()) ref.pop_back();
    };
    for (int op = 0; op < 64 && in.left(); ++op) {
        // Only 13 keys exist, so replacements and hits come up often.
        const std::string key = "table_l_" + std::to_string(in.upto(12));
        const auto it =
            std::find_if(ref.begin(), ref.end(), [&](const Ref& r) { return r.key == key; });
        switch (in.upto(3)) {
        case 0: {
            MemoRef t = table_of(in.upto(300), static_cast<IndexType>(in.upto(2)));
            const std::size_t cost = TableMemo::cost(key, *t);
            // The old entry leaves the model before the outcome is known: an insert refused for
            // its cost must still drop what the key held.
            if (it != ref.end()) ref.erase(it);
            const bool kept = memo.insert(key, t);
            FUZZ_CHECK(kept == (cost <= memo.limit()));
            if (kept) {
                // Make room first, then add. The subtraction cannot wrap, since kept implies cost
                // <= limit: with limit 6000 and cost 1000, older entries may hold at most 5000.
                evict(memo.limit() - cost);
                ref.push_front({key, cost});
            }
            break;
        }
        case 1: {
            const MemoRef got = memo.find(key);
            FUZZ_CHECK((got != nullptr) == (it != ref.end()));
            // A hit counts as use, so it moves to the front and changes what is evicted next.
            if (it != ref.end()) ref.splice(ref.begin(), ref, it);
            break;
        }
        case 2:
            memo.set_limit(in.upto(6000));
            evict(memo.limit());
            break;
        default: memo.clear(); ref.clear();
        }
        FUZZ_CHECK(memo.size() == ref.size() && memo.nbytes() == ref_bytes());
        FUZZ_CHECK(memo.nbytes() <= memo.limit());
    }
    // With equal sizes already checked and the model's keys unique, finding each one shows both
    // hold the same keys.
    for (const Ref& r : ref) FUZZ_CHECK(memo.find(r.key) != nullptr);
}

void check_rank(fuzz::Bytes& in) {
    ScoreMerger merger;
    const std::size_t n = in.upto(80);
    for (std::size_t i = 0; i < n; ++i) merger.add(in.upto(40), in.any_float());
    if (in.flag()) merger.keep_best(static_cast<std::int64_t>(in.upto(20)));
    const auto& e = merger.entries();
    const std::size_t k = in.upto(30);
    // One extra slot holds a sentinel that shows a write past k.
    std::vector<std::int64_t> idx(k + 1, 7);
    std::vector<float> score(k + 1, 7.0f);
    std::vector<std::size_t> scratch;
    FUZZ_CHECK(rank_best(merger, k, idx.data(), score.data(), scratch));
    FUZZ_CHECK(idx[k] == 7 && score[k] == 7.0f);  // nothing past the k slots
    // Reference: positions sorted best first, stable.
    std::vector<std::size_t> order(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Swapped arguments turn ascending, NaN last into descending, NaN first: scores {1, NaN,
        // 3} give order {1, 2, 0}.
        return less_nan_last(e[b].second, e[a].second);
    });
    for (std::size_t i = 0; i < k; ++i) {
        if (i < e.size()) {
            FUZZ_CHECK(idx[i] == static_cast<std::int64_t>(e[order[i]].first));
            // Bits are compared because NaN never equals itself and 0.0 equals -0.0.
            FUZZ_CHECK(fuzz::bits_of(score[i]) == fuzz::bits_of(e[order[i]].second));
        } else {
            FUZZ_CHECK(idx[i] == -1 && score[i] == -std::numeric_limits<float>::infinity());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    if (in.flag())
        check_memo(in);
    else
        check_rank(in);
    return 0;
}
