// The Table class: its Python-facing operations, also called directly by the database.
#pragma once

#include <nanobind/nanobind.h>

#include "mnemara/support/convert.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zizozova::bind {

namespace nb = nanobind;

/// Creates the Table class in `m` (a plain class built by `type`, whose methods are bound
/// functions, so instances keep their state in ordinary attributes).
void bind_table(nb::module_& m);

/// A new empty Table (what `Table()` returns).
nb::object table_new();

void table_add(nb::handle self, nb::handle idx, nb::handle val);
/// Appends a pair whose value is already a double (the database's path: no __float__).
void table_add_double(nb::handle self, nb::handle idx, double val);
/// The same for an `idx` already checked to be a sample index (an integer of at least 0),
/// as the database checks a batch's indices before filing any.
void table_add_sample(nb::handle self, nb::handle idx, double val);
void table_flush(nb::handle self);
/// The truth of `_flushed`.
bool table_is_flushed(nb::handle self);
nb::object table_search(nb::handle self, nb::handle val, nb::handle k);
/// Table.search with its value already converted and its count converted on first use.
nb::object table_search_counted(nb::handle self, double val, Count& k);
nb::object table_tobytes(nb::handle self);
/// Makes the table what writing it and reading its record back would give, in place:
/// pending pairs merged in, values cut to the record's precision. The same errors as
/// table_tobytes for a table no record can hold.
void table_settle(nb::handle self);
/// Pairs waiting in a plain Table's buffers when they are the lists `add` appends to; empty
/// for any other table.
std::optional<std::size_t> table_pending_count(nb::handle self);
/// table_settle for pending pairs that arrived in groups, group g ending at `ends[g]`: the
/// table becomes what settling after each group would have made it, with one pass over its
/// arrays. Settles everything as one group when the buffers no longer hold what `ends`
/// describes.
void table_settle_groups(nb::handle self, std::span<const std::size_t> ends);
nb::object table_frombytes(nb::handle cls, nb::handle byts);

/// A table's whole state, kept so that a failed database call can put it back.
struct TableState {
    nb::object table;
    nb::object idxs, vals;
    nb::object idxs_buffer, vals_buffer;      // the buffer objects themselves
    nb::object idxs_pairs, vals_pairs;        // copies of their contents, or
    Py_ssize_t idxs_len = -1, vals_len = -1;  // their lengths (see table_save)
    nb::object flushed, search_fn_name;
};
/// `appends_only`: until a restore, the caller only appends to the table's pairs (no flush),
/// so a plain table's list buffers are kept as their lengths, not copied.
TableState table_save(nb::handle self, bool appends_only = false);
/// Puts back what `table_save` kept: arrays, buffered pairs, flag and typed search.
void table_restore(const TableState& s);

}  // namespace zizozova::bind
