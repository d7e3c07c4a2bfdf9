// Decoded tables kept between searches by a database that cannot change, bounded in bytes
// and evicted least recently used first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dtype_ladder.hpp"
#include "core/record.hpp"
#include "core/table_core.hpp"

namespace zizozova::core {

/// One table as read from its record, or the note that the file holds no table of its key.
/// Immutable once built; shared by the memo and by the searches that are using it, so an
/// eviction during a search never frees what that search reads.
struct MemoTable {
    bool present = false;
    IndexType type = IndexType::uint16;
    std::vector<std::byte> idxs;  ///< count * width bytes, in the record's order
    std::vector<float> vals;      ///< ascending, NaN last

    std::size_t count() const { return vals.size(); }
    IndexView index_view() const { return IndexView{idxs.data(), type, vals.size()}; }
};
using MemoRef = std::shared_ptr<const MemoTable>;

/// Decodes a table record straight into `out` (present, its type, indices and values as the
/// record holds them): what reading it as a Table and copying that would give.
RecordError memo_table_from_record(std::span<const std::byte> record, MemoTable& out);

/// Key -> table, least recently used evicted first so that nbytes() never exceeds limit().
/// Not synchronised: callers serialise access (the bindings hold the interpreter lock and
/// call nothing else while they use it).
class TableMemo {
public:
    explicit TableMemo(std::size_t limit) : limit_(limit) {}

    /// The table of `key`, marked most recently used; null when not kept.
    MemoRef find(std::string_view key);
    /// Keeps `table` under `key` (replacing any entry of that key), evicting the least
    /// recently used entries as needed. A table whose cost alone exceeds the limit is not
    /// kept. Returns whether it was kept.
    bool insert(std::string key, MemoRef table);
    /// A new bound; entries are evicted at once down to it.
    void set_limit(std::size_t limit);
    void clear();

    std::size_t limit() const { return limit_; }
    std::size_t nbytes() const { return nbytes_; }
    std::size_t size() const { return lru_.size(); }

    /// Bytes an entry is counted for: its arrays and key plus the bookkeeping around them.
    static std::size_t cost(std::string_view key, const MemoTable& table);
    /// The bookkeeping part of cost(), as allocated by glibc: the list node (96 bytes with its
    /// key's header), the map node and bucket (72), the table and its shared-pointer control
    /// block (96), the two arrays' and the two key copies' allocation headers (64).
    static constexpr std::size_t entry_overhead = 328;

private:
    struct Entry {
        std::string key;
        MemoRef table;
        std::size_t cost;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };
    void evict_to(std::size_t bound);

    std::size_t limit_;
    std::size_t nbytes_ = 0;
    std::list<Entry> lru_;  // front: most recently used
    std::unordered_map<std::string, std::list<Entry>::iterator, Hash, Eq> index_;
};

}  // namespace zizozova::core
