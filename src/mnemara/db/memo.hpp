// The memo of a read-only database: decoded tables kept between calls, and the searches
// that run on them without building a Python object per table or entry.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/score_merge.hpp"
#include "core/table_memo.hpp"
#include "mnemara/db/preproc.hpp"
#include "mnemara/db/stored_layers.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// What a database keeps besides its file: the tables it has read and, for a plain DB, the
/// stored preprocessor. A read-only file cannot change them. A writable handle holds the
/// file's lock for its whole life, so only writes of this process can: its memo (`writable`)
/// serves a call only once `MemoCheck` has found the file unchanged since the memo was
/// filled (its `stamp`), and is emptied when it was not.
struct ReadMemo {
    explicit ReadMemo(std::size_t limit) : tables(limit) {}
    core::TableMemo tables;
    bool preprocessor_known = false;
    std::optional<std::string> preprocessor;  // UTF-8; nothing for None
    std::optional<StoredLayers> layers;       // what knn_query checks queries against
    bool writable = false;
    bool checked = false;  // writable: the file was found unchanged in the current call
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp;  // writable: when filled

    void clear() {
        tables.clear();
        preprocessor_known = false;
        preprocessor.reset();
        layers.reset();
        stamp.reset();
    }
};

/// For the length of a call: lets the memo of a writable handle serve it when the file is
/// unchanged since the memo was filled (the store's commits and, after HDF5's flush, the
/// pager's writes), emptying it first otherwise. A call that runs Python code after it was
/// made (the caller's objects, which may write through db.file) checks `again()` before it
/// reads the memo. Does nothing for a read-only memo, which always serves.
class MemoCheck {
public:
    explicit MemoCheck(nb::handle self);
    ~MemoCheck();
    MemoCheck(const MemoCheck&) = delete;
    MemoCheck& operator=(const MemoCheck&) = delete;
    void again();
    /// Whether a check of this call found the file changed and emptied the memo.
    bool emptied() const { return emptied_; }

private:
    nb::handle self_;
    nb::object keep_;
    ReadMemo* memo_ = nullptr;
    bool before_ = false;
    bool emptied_ = false;
};

/// 256 MiB: the decoded tables of about five million samples filed from six layers with
/// 32-bit indices (8 bytes per sample and layer), a small share of a research machine.
inline constexpr std::size_t default_memo_limit = std::size_t{256} << 20;

/// Gives `self` its memo attribute `_memo`: a new memo when `file` is open read-only and no
/// other process may write it meanwhile (not SWMR, HDF5 file locking not switched off), a
/// writable one over a journaled file (locked for the handle's life), None otherwise.
void attach_memo(nb::handle self, nb::handle file, nb::handle driver_kwargs);

/// The memo of `self`, or null (no memo, a writable memo outside a `MemoCheck` that found the
/// file unchanged, or `_memo` not one of ours). `keep` holds the memo's owner for as long as
/// the caller uses the pointer.
ReadMemo* memo_of(nb::handle self, nb::object& keep);

/// The memo of `self` whatever a check would find, or null: what a writable one holds may be
/// stale, so its callers check with `MemoCheck` before they rely on what they took.
ReadMemo* unchecked_memo_of(nb::handle self, nb::object& keep);

/// Drops every kept table (the database is closing).
void release_memo(nb::handle self);

/// The table of `key` as the file holds it, through the memo: a fresh Table (arrays of its
/// own) or nothing when the file holds no such table. What the file gave is kept.
std::optional<nb::object> memo_read_table(ReadMemo& memo, nb::handle file, nb::handle key);

/// The memo's table of `key_text` (the UTF-8 key), read from the file and kept when missing;
/// `key` is built only then. Never null.
core::MemoRef memo_resolve(ReadMemo& memo, nb::handle file, const std::string& key_text,
                           nb::handle name_text, std::int64_t unit);

/// Per layer (in mapping order) and pick (`per_row` per row, row-major), the kept table of
/// that pick's unit (null when the file has none) and the pick's query value as float32.
struct ResolvedLayer {
    std::vector<const core::MemoTable*> table;
    std::vector<float> query;
    std::size_t per_row = 1;
};
struct Resolved {
    std::vector<ResolvedLayer> layers;
    std::vector<core::MemoRef> keep;  // what `table` points into, alive for the call
};
Resolved memo_resolve_layers(ReadMemo& memo, nb::handle file, const std::vector<LayerPick>& layers);

/// Merges query sample `i` of `r` in `merger` (cleared first) as the merged search does:
/// layer weights position**2, each table asked for `count` entries, the `best` kept.
void merge_sample(const Resolved& r, std::size_t i, std::int32_t count, std::int32_t best,
                  core::ScoreMerger& merger);

/// The same with the layers' weights given (one per layer of `r`): every pick of the sample
/// adds its table's window, each score times its layer's weight.
void merge_sample(const Resolved& r, std::size_t i, std::int32_t count, std::int32_t best,
                  std::span<const float> weights, core::ScoreMerger& merger);

/// The property DB.read_cache_limit and DB.read_cache_nbytes.
nb::object memo_limit_get(nb::handle self);
void memo_limit_set(nb::handle self, nb::handle value);
nb::object memo_nbytes_get(nb::handle self);

}  // namespace zizozova::bind
