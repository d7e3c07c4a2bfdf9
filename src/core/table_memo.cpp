// The read-only table memo and the ranking of merged results.
#include "core/table_memo.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace zizozova::core {

// Keeps decoded tables in a recency list, with a hash index of iterators into it, and fills such
// tables from records. The cost computed at insertion counts the key twice, since list and index
// each own a copy, and stays in the entry so removal subtracts the same amount. Lookups move
// entries to the front; eviction takes them from the back.
std::size_t TableMemo::cost(std::string_view key, const MemoTable& table) {
    return entry_overhead + 2 * key.size() + table.idxs.size() + table.vals.size() * sizeof(float);
}

MemoRef TableMemo::find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->table;
}

void TableMemo::evict_to(std::size_t bound) {
    while (nbytes_ > bound && !lru_.empty()) {
        Entry& last = lru_.back();
        nbytes_ -= last.cost;
        // Must precede pop_back, which destroys the key being read here.
        index_.erase(last.key);
        lru_.pop_back();
    }
}

bool TableMemo::insert(std::string key, MemoRef table) {
    if (!table) return false;
    // The old entry goes before the size check, so a refused replacement leaves the key absent.
    if (const auto it = index_.find(key); it != index_.end()) {
        nbytes_ -= it->second->cost;
        lru_.erase(it->second);
        index_.erase(it);
    }
    const std::size_t c = cost(key, *table);
    if (c > limit_) return false;
    // Cannot wrap, as c is at most limit_: with limit 1000 and cost 400, entries are evicted down
    // to 600.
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

RecordError memo_table_from_record(std::span<const std::byte> record, MemoTable& out) {
    RecordLayout layout;
    const RecordError e = split_record(record, layout);
    if (e != RecordError::ok) return e;
    out.present = true;
    out.type = layout.type;
    const std::size_t index_bytes = layout.count * width_of(layout.type);
    const std::byte* idx = record.data() + layout.index_offset;
    out.idxs.assign(idx, idx + index_bytes);
    out.vals.resize(layout.count);
    if (layout.count) decode_values(record.data() + layout.value_offset, out.vals);
    return RecordError::ok;
}

}  // namespace zizozova::core
