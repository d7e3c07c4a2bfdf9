// Stored samples: which sample indices a database holds, and taking samples out of it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// DB.indices(layer=None): the sorted unique sample indices of one layer's tables or of
/// every table, as an int64 array; the cache's tables count as they stand.
nb::object db_indices(nb::handle self, nb::handle layer);

/// DB.remove(indices): takes the given sample indices out of every table as one
/// transaction; tables left empty are deleted. Returns the number of pairs removed.
nb::object db_remove(nb::handle self, nb::handle indices);

/// The distinct layer names of the file's tables, in the order of their first table.
std::vector<std::string> stored_layer_names(nb::handle file);

/// KeyError or ValueError (`type`) saying that the database holds no tables of `layer`,
/// naming the layers it holds.
[[noreturn]] void raise_unknown_layer(PyObject* type, nb::handle layer,
                                      const std::vector<std::string>& stored);

}  // namespace zizozova::bind
