// The one way the database looks into its HDF5 file: what a path holds, the record under a
// table's name, the names stored, a table's link removed with the groups it empties. Direct
// calls into h5py's HDF5 (db/hdf5) where they can be made, else h5py's own low-level calls,
// decided here, with the same answers and the same refusals either way.
//
// A file is data from outside: only what the database writes is read as a table (a
// one-dimensional uint8 dataset, in this file, reached through hard links, storing every
// byte it declares), and anything else under a table's name is refused before a byte of it
// is read. No walk of the file's names recurses, so no nesting a file holds can exhaust the
// stack, and every group is entered once however often it is linked.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zizozova::bind::h5file {
namespace nb = nanobind;

/// The record stored under the table name `key` (its UTF-8, a bytes object) in `file` (an
/// h5py.File), as a new uint8 array; nothing when the file holds nothing there (nor a group
/// on the way). ValueError naming the table and the file for anything else under the name.
std::optional<nb::object> read_record(nb::handle file, nb::handle key);

/// What a path holds, through hard links only.
enum class Holds { nothing, dataset, group, other /*a soft, external or other link; a type*/ };
Holds holds(nb::handle file, const std::string& path);

/// The paths (UTF-8, no leading slash) of what may be a table: every dataset, and every link
/// or object that is neither a group nor a dataset (so that whoever reads it refuses it), in
/// the file's creation order where every group tracks it, else in name order.
std::vector<std::string> table_paths(nb::handle file);

/// The path of every link in the file, groups included, in no particular order; nothing
/// when the file cannot be walked directly (the caller then looks names up one by one).
std::optional<std::vector<std::string>> link_paths(nb::handle file);

/// Creates the dataset `kb` (bytes) of `fid` (an h5py file or group id) with the `n` bytes of
/// `arr` through `create` (h5py's h5d.create), making the groups its name needs.
void write_record_array(nb::handle create, nb::handle fid, nb::handle kb, nb::handle arr,
                        std::size_t n);

/// One pass of writes into a file (HDF5 is not entered between its calls by anything else):
/// records replaced and links removed by direct calls where they can be made, else through
/// h5py's low-level calls, with the same result.
class Writer {
public:
    explicit Writer(nb::handle file);

    /// Replaces the dataset `kb` (a table key's UTF-8, bytes), removed first if present, with
    /// a one-dimensional uint8 dataset holding `record` (bytes), creating the groups its name
    /// needs.
    void replace_record(nb::handle kb, nb::handle record);

    /// Removes the link `name` (bytes) if there is one.
    void remove_if_present(nb::handle name);

    /// The names (every group, depth first) ending in `suffix`, each removed; nothing when the
    /// file cannot be walked directly (the caller then removes them one by one by name).
    std::optional<std::vector<std::string>> remove_ending(std::string_view suffix);

private:
    nb::object fid_;
    std::optional<std::int64_t> loc_;  // the file's identifier, when direct calls are in use
};

/// Unlinks `key` and every group on its path that this leaves empty.
void remove_table(nb::handle file, const std::string& key);

/// A stored name as text; ValueError naming it and the file when it is not UTF-8.
nb::object name_text(nb::handle file, std::string_view utf8);

/// A stored name for messages, quoted, with bytes that are not UTF-8 escaped.
std::string shown(std::string_view utf8);

/// "'<key>' of '<file>'": a table as the refusals name it.
std::string table_in_file(nb::handle file, std::string_view key);

}  // namespace zizozova::bind::h5file
