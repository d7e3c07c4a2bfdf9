// The memo of a read-only database: decoded tables kept between calls, and the searches
// that run on them without building a Python object per table or entry.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/score_merge.hpp"
#include "core/table_memo.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/preproc.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// What a read-only database keeps besides its file: the tables it has read and, for a plain
/// DB, the stored preprocessor (a read-only file cannot change it).
struct ReadMemo {
    explicit ReadMemo(std::size_t limit) : tables(limit) {}
    core::TableMemo tables;
    bool preprocessor_known = false;
    std::optional<std::string> preprocessor;  // UTF-8; nothing for None
    std::optional<StoredLayers> layers;       // what knn_query checks queries against
};

/// 256 MiB: the decoded tables of about five million samples filed from six layers with
/// 32-bit indices (8 bytes per sample and layer), a small share of a research machine.
inline constexpr std::size_t default_memo_limit = std::size_t{256} << 20;

/// Gives `self` its memo attribute `_memo`: a new memo when `file` is open read-only and no
/// other process may write it meanwhile (not SWMR, HDF5 file locking not switched off),
/// None otherwise.
void attach_memo(nb::handle self, nb::handle file, nb::handle driver_kwargs);

/// The memo of `self`, or null (writable database, or `_memo` not one of ours). `keep`
/// holds the memo's owner for as long as the caller uses the pointer.
ReadMemo* memo_of(nb::handle self, nb::object& keep);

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
