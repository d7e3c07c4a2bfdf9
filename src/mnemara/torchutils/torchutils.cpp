// Model instrumentation.
#include "mnemara/torchutils/torchutils.hpp"

namespace zizozova::bind {

void bind_layer_functions(nb::module_&) {}
void bind_get_hook(nb::module_&) {}

}  // namespace zizozova::bind
