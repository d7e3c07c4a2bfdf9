// The recorder: forward hooks on the caller's own model that reduce each layer's output, in
// the hook, to what filing and searching need (each row's strongest units, their values and
// the unit count), and the Recording that carries those small arrays to the database.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

/// Recorder and Recording, entered in the module state for the database's methods.
void bind_recorder(nb::module_& m);

}  // namespace zizozova::bind
