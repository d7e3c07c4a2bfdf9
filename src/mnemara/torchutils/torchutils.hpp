// Model instrumentation: layer discovery and the embedding model, through torch's Python API.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

/// get_layer_names, get_layer, get_layers_sorted_by_depth, get_embedding_model: bound when
/// the module is created, before torch is imported.
void bind_layer_functions(nb::module_& m);

/// _get_hook, bound after torch is imported.
void bind_get_hook(nb::module_& m);
}  // namespace zizozova::bind
