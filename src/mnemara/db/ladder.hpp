// The index type ladder constants and get_dtype.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

/// Publishes _idx_dtypes, _idx_dtypes_map, _idx_dtype_maxes and get_dtype.
void bind_ladder(nb::module_& m, nb::handle np);
}  // namespace zizozova::bind
