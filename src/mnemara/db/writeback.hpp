// Tables to records and back, for the database: a stored table read as a Table, and the
// write-back pass that turns cached tables into records for the store.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// Reads and decodes the record of `key`. Nothing when the file holds no object of that
/// name; ValueError for an object that is not a one-dimensional uint8 dataset or a record
/// that does not decode (naming the table).
std::optional<nb::object> read_table(nb::handle file, nb::handle key);

/// Writes the records of the (key, table) pairs of `db` and commits them as one transaction.
/// Every key is put in `unwritten` first and taken out once its record is committed. A record
/// that cannot be built ends the pass with the tables before it committed; a failed write
/// rolls the whole pass back, its tables staying unwritten. With `whole`, a record that
/// cannot be built rolls the pass back too: all of it is committed or none. `written`, when
/// given, receives the committed (key, record bytes) pairs. `before_write`, when given, runs
/// once every record is built, before the first is written (what it writes is committed
/// with them).
void write_tables(nb::handle db, nb::handle unwritten,
                  const std::vector<std::pair<nb::object, nb::object>>& todo, bool whole = false,
                  std::vector<std::pair<nb::object, nb::object>>* written = nullptr,
                  const std::function<void()>& before_write = {});

/// A new Table decoded from record bytes this process wrote (a copy: the table may keep
/// views of its buffer), given as a bytes object or as the bytes themselves.
nb::object table_of_record(nb::handle record);
nb::object table_of_record(std::span<const std::byte> record);

}  // namespace zizozova::bind
