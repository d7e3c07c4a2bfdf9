// Pickling the module's functions by reference, as the interpreter pickles its builtins.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {

/// Registers with copyreg a reduction that pickles the module's functions as the global
/// name they are reached by (module and qualified name), so that code shipped to other
/// processes (multiprocessing, Dask) may refer to them.
void make_functions_picklable(nanobind::module_& m);

}  // namespace zizozova::bind
