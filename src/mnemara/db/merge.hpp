// zizozova.merge: one database written from several database files.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

/// Adds `merge` to the module.
void bind_merge(nb::module_& m);

}  // namespace zizozova::bind
