// The DB class: the HDF5 file, the table cache, adding and searching.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

void bind_db(nb::module_& m);

/// RuntimeError naming `name` when a DB.transaction() block is open on the handle: for the
/// calls that would commit or drop the block's tables.
void refuse_in_transaction(nb::handle self, const char* name);
}  // namespace zizozova::bind
