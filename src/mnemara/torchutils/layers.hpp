// Layer discovery: a model's layers by dotted name, and their order in a forward pass.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

nb::list get_layer_names(nb::handle model);
nb::object get_layer(nb::handle model, nb::handle name);
nb::object get_layers_sorted_by_depth(nb::handle model, nb::handle sample_input);
/// A pair (list, factory): factory(x) makes a forward hook that appends x to the list.
nb::tuple get_hook();

}  // namespace zizozova::bind
