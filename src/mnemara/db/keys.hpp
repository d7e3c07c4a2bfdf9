// Table keys: "table_" + layer name + "_" + unit, used verbatim as HDF5 paths.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// The table key of a layer's unit: "table_" + layer + "_" + unit, as text, or as UTF-8
/// from the layer's UTF-8 name (the memo's form; the two are written side by side).
nb::object table_key(nb::handle name_text, std::int64_t unit);
std::string table_key_text(std::string_view layer_utf8, std::int64_t unit);

/// The layer part of a stored table's key, the unit in decimal; nothing for another name.
std::optional<std::string_view> layer_of_key(std::string_view key);

/// The unit of a key that layer_of_key accepts (its digits after the last "_"), INT64_MAX
/// when they exceed it.
std::int64_t unit_of_key(const std::string& key);

/// The names of every dataset in `file` (tables and anything else) and of every link or
/// object that is neither a group nor a dataset (which reading refuses), in the file's
/// creation order where every group tracks it, else in name order.
std::vector<std::string> stored_keys(nb::handle file);

/// ValueError naming the layer when its name (as text) holds a NUL, which HDF5 cuts at.
void check_layer_name(nb::handle name, nb::handle name_text);

/// A slash in a key makes groups. Refuses keys (of one add, in order) that need a group
/// where a table is stored in `file` or is among `keys`, naming both; keys in `cache` pass.
void check_key_paths(nb::handle file, nb::dict cache, const std::vector<nb::object>& keys);

/// "key/name" of the first table inside the group stored at `key`, or None when `key` is
/// not a group or holds no table.
nb::object table_inside(nb::handle file, nb::handle key);

/// A stored name (UTF-8) as text; bytes that are not UTF-8 kept as surrogates.
nb::object stored_text(std::string_view utf8);

/// The distinct layer names of the file's tables, in the order of their first table.
std::vector<std::string> stored_layer_names(nb::handle file);

/// KeyError or ValueError (`type`) saying that the database holds no tables of `layer`,
/// naming the layers it holds.
[[noreturn]] void raise_unknown_layer(PyObject* type, nb::handle layer,
                                      const std::vector<std::string>& stored);

}  // namespace zizozova::bind
