// Merging table records: validation and sizing, then a k-way merge of the value-sorted inputs.
#include "core/record_merge.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zizozova::core {
namespace {

// Combines packed tables in two steps: plan_merge validates the inputs and fixes the output's
// type, count and size, then merge_records fills a buffer of that size from the same inputs.
// Values are widened to float only for comparison, while their stored two bytes are what gets
// copied. Depending on the inputs, the entries pass through a stable sort, a two-way merge or a
// heap, and all three take equal values in input order.
float value_at(const std::byte* values, std::size_t i) {
    std::uint16_t h;
    std::memcpy(&h, values + 2 * i, 2);
    return restore_float(h);
}

// Equal neighbours count as sorted, as do zero or one entries. The merges below compare heads
// only, so a single descending step would spoil their output.
bool values_sorted(const std::byte* values, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i)
        if (less_nan_last(value_at(values, i), value_at(values, i - 1))) return false;
    return true;
}

/// One input's cursor: its index part, its value part and the next entry to take.
struct Run {
    IndexView idxs;
    const std::byte* values = nullptr;
    std::size_t pos = 0;
    // Valid only while done() is false; at the end it would read past the value part.
    float head() const { return value_at(values, pos); }
    bool done() const { return pos == idxs.size; }
};

/// Appends entries to the output record's two parts, widening indices to the output type.
class Writer {
public:
    // `count` must be the final number of entries, because it fixes where the values begin: with 3
    // entries of width 4, indices start at byte 5 and values at byte 17.
    Writer(std::byte* record, IndexType type, std::size_t count)
        : idx_(record + record_header_size),
          val_(record + record_header_size + count * width_of(type)),
          width_(width_of(type)) {}

    void put(const Run& r, std::size_t i) {
        const std::uint64_t v = r.idxs.at(i);
        // Little-endian: the low `width_` bytes of the value are its narrower encoding.
        std::memcpy(idx_, &v, width_);
        std::memcpy(val_, r.values + 2 * i, 2);
        idx_ += width_;
        val_ += 2;
    }

private:
    std::byte* idx_;
    std::byte* val_;
    std::size_t width_;
};

/// Heap order for the merge: the smaller head first, the earlier input on equal heads.
struct HeadAfter {
    const std::vector<Run>* runs;
    bool operator()(std::size_t a, std::size_t b) const {
        // The standard heap keeps its greatest element in front, so the comparison is reversed to
        // bring the smallest value there. If runs 0 and 2 both show 1.0, (2, 0) yields true and
        // run 0 is taken first.
        const float va = (*runs)[a].head(), vb = (*runs)[b].head();
        if (less_nan_last(vb, va)) return true;
        if (less_nan_last(va, vb)) return false;
        return a > b;
    }
};

}  // namespace

RecordError plan_merge(std::span<const std::span<const std::byte>> records, MergePlan& plan) {
    plan = MergePlan{};
    plan.inputs.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (const RecordError e = split_record(records[i], plan.inputs[i]); e != RecordError::ok) {
            plan.failed_input = i;
            return e;
        }
        // Picks the widest type only as long as the enumerators are ordered by width.
        plan.type = std::max(plan.type, plan.inputs[i].type);
        plan.count += plan.inputs[i].count;
    }
    // Keeps the input's own size, so an empty buffer stays at 0 bytes, whereas merging several
    // empty ones gives a bare 5-byte header.
    if (records.size() == 1) {
        plan.size = records[0].size();
        return RecordError::ok;
    }
    if (!fits_record(plan.type, plan.count)) return RecordError::index_part_too_large;
    plan.size = record_size(plan.type, plan.count);
    return RecordError::ok;
}

RecordError merge_records(std::span<const std::span<const std::byte>> records,
                          const MergePlan& plan, std::span<std::byte> out) {
    if (records.size() != plan.inputs.size() || out.size() != plan.size)
        return RecordError::count_mismatch;
    if (records.size() == 1) {
        if (!out.empty()) std::memcpy(out.data(), records[0].data(), out.size());
        return RecordError::ok;
    }
    if (plan.size < record_header_size) return RecordError::count_mismatch;

    std::vector<Run> runs;
    runs.reserve(records.size());
    bool all_sorted = true;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const RecordLayout& lay = plan.inputs[i];
        Run r;
        // Offsets come from the plan and are not derived again, so `records` must be the buffers
        // that were planned, in the same order.
        r.idxs = IndexView{records[i].data() + lay.index_offset, lay.type, lay.count};
        r.values = records[i].data() + lay.value_offset;
        // Empty inputs have no head to compare. Skipping them leaves the other runs in input
        // order, which the tie rules rely on.
        if (lay.count == 0) continue;
        all_sorted = all_sorted && values_sorted(r.values, lay.count);
        runs.push_back(r);
    }

    const auto nbytes = static_cast<std::uint32_t>(plan.count * width_of(plan.type));
    out[0] = static_cast<std::byte>(plan.type);
    std::memcpy(out.data() + 1, &nbytes, 4);
    Writer w(out.data(), plan.type, plan.count);

    if (!all_sorted) {
        // Some input is out of order: sort the union as a table's flush would.
        std::vector<std::pair<std::size_t, std::size_t>> entries;  // (run, position)
        entries.reserve(plan.count);
        for (std::size_t r = 0; r < runs.size(); ++r)
            for (std::size_t i = 0; i < runs[r].idxs.size; ++i) entries.emplace_back(r, i);
        // Entries were listed by run and then position, so stability alone settles ties.
        std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
            return less_nan_last(value_at(runs[a.first].values, a.second),
                                 value_at(runs[b.first].values, b.second));
        });
        for (const auto& [r, i] : entries) w.put(runs[r], i);
        return RecordError::ok;
    }
    if (runs.size() == 2) {
        Run& a = runs[0];
        Run& b = runs[1];
        while (!a.done() && !b.done()) {
            // Strictly less, so a tie goes to `a`: heads {1, 3} and {1, 2} come out as a's 1, b's
            // 1, 2, then 3.
            if (less_nan_last(b.head(), a.head())) {
                w.put(b, b.pos++);
            } else {
                w.put(a, a.pos++);
            }
        }
        for (Run* r : {&a, &b})
            while (!r->done()) w.put(*r, r->pos++);
        return RecordError::ok;
    }
    std::vector<std::size_t> heap;
    for (std::size_t r = 0; r < runs.size(); ++r) heap.push_back(r);
    const HeadAfter after{&runs};
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
        // Moves the chosen run to the back, outside the ordered part of the heap, so advancing its
        // position cannot disturb the order of the others.
        std::pop_heap(heap.begin(), heap.end(), after);
        Run& r = runs[heap.back()];
        w.put(r, r.pos++);
        // An exhausted run has to leave before push_heap, which would otherwise read its head.
        if (r.done()) {
            heap.pop_back();
        } else {
            std::push_heap(heap.begin(), heap.end(), after);
        }
    }
    return RecordError::ok;
}

}  // namespace zizozova::core
