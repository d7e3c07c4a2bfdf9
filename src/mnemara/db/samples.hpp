// Stored samples: which sample indices a database holds, and taking samples out of it.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

/// DB.indices(layer=None): the sorted unique sample indices of one layer's tables or of
/// every table, as an int64 array; the cache's tables count as they stand.
nb::object db_indices(nb::handle self, nb::handle layer);

/// DB.remove(indices): takes the given sample indices out of every table as one
/// transaction; tables left empty are deleted. Returns the number of pairs removed.
nb::object db_remove(nb::handle self, nb::handle indices);

}  // namespace zizozova::bind
