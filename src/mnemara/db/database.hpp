// The DB class: the HDF5 file, the table cache, adding and searching.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

void bind_db(nb::module_& m);
}  // namespace zizozova::bind
