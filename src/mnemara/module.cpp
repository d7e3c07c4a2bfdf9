// The zizozova module: import order, constants and the public namespace.
#include <nanobind/nanobind.h>

#include "mnemara/db/database.hpp"
#include "mnemara/db/ladder.hpp"
#include "mnemara/db/merge.hpp"
#include "mnemara/db/recorded.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/pickling.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"
#include "mnemara/torchutils/recorder.hpp"
#include "mnemara/torchutils/torchutils.hpp"

namespace nb = nanobind;
using namespace zizozova::bind;

// Fills the module from top to bottom at import, with typing, torch, copy, numpy and h5py bound as
// module attributes along the way. An exception from any step, such as torch or h5py not being
// installed, makes the whole import fail.
NB_MODULE(zizozova, m) {
    m.doc() =
        "Activation database for neural networks in one HDF5 file, and PyTorch model\n"
        "instrumentation to feed it.";
    m.attr("__version__") = ZIZOZOVA_VERSION;
    bind_layer_functions(m);

    // Model instrumentation first: torch must import before the database's libraries.
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("torch") = nb::module_::import_("torch");
    for (const char* name : {"List", "Tuple", "Optional", "Dict"}) m.attr(name) = typing.attr(name);
    m.attr("copy") = nb::module_::import_("copy");
    bind_get_hook(m);

    // Database.
    nb::module_ np = nb::module_::import_("numpy");
    m.attr("np") = np;
    // Dict, Optional and List are set a second time to the same typing objects; only Union is new
    // here.
    for (const char* name : {"Dict", "Optional", "Union", "List"}) m.attr(name) = typing.attr(name);
    m.attr("h5py") = nb::module_::import_("h5py");
    // Takes the numpy module, so it follows that import and precedes the binders that may use the
    // shared state.
    init_state(np);
    verify_peek();  // NumPy's array layout, once the state knows ndarray
    init_sigint();
    bind_ladder(m, np);
    bind_table(m);
    bind_db(m);
    bind_merge(m);
    bind_recorder(m);
    // Looks DB up on the module, so it has to run after DB has been put there.
    bind_recorded(m.attr("DB"));
    make_functions_picklable(m);
}
