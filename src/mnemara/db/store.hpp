// The HDF5 store beneath the database: the file, one record read, a set of records written.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// Looks up the h5py entry points the store uses; called once at import.
void init_store();

/// Opens `path` with h5py as the database constructor asks: `mode`, `driver` and the
/// caller's keywords unchanged; new files also get the store's creation settings unless
/// the keywords set them.
nb::object open_file(nb::handle path, nb::handle mode, nb::handle driver, nb::kwargs driver_kwargs);

/// The table key as the UTF-8 name of its dataset; TypeError for a key that is not str.
nb::object key_bytes(nb::handle key);

/// Reads and decodes the record of `key`. Nothing when the file holds no object of that
/// name; ValueError for an object that is not a one-dimensional uint8 dataset or a record
/// that does not decode (naming the table).
std::optional<nb::object> read_table(nb::handle file, nb::handle key);

/// Writes the records of the (key, table) pairs. Every key is put in `unwritten` first and
/// taken out once its record is in the file; a failure ends the pass with the tables
/// written before it kept.
void write_tables(nb::handle file, nb::handle unwritten,
                  const std::vector<std::pair<nb::object, nb::object>>& todo);

}  // namespace zizozova::bind
