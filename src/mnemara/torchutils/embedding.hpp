// The embedding model: a hooked deep copy of a model that returns every layer's output.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {
namespace nb = nanobind;

nb::object get_embedding_model(nb::handle model);

}  // namespace zizozova::bind
