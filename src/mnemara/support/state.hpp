// The module's one state: every Python object the bindings keep between calls.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {

// Interned names, as (member, text): each list makes the members and their set-up.
#define ZIZOZOVA_NAMES(X)                   \
    X(s_idxs, "idxs")                       \
    X(s_vals, "vals")                       \
    X(s_idxs_buffer, "_idxs_buffer")        \
    X(s_vals_buffer, "_vals_buffer")        \
    X(s_flushed, "_flushed")                \
    X(s_search_fn, "_search_fn")            \
    X(s_search_fn_name, "_search_fn_name")  \
    X(s_dtype, "dtype")                     \
    X(s_name, "name")                       \
    X(s_count, "count")                     \
    X(s_offset, "offset")                   \
    X(s_size, "size")                       \
    X(s_flush, "_flush")                    \
    X(s_append, "append")                   \
    X(s_item, "item")                       \
    X(s_lock, "_lock")                      \
    X(s_acquire, "acquire")                 \
    X(s_release, "release")                 \
    X(s_synchronous, "synchronous")         \
    X(s_store, "_store")                    \
    X(s_zizozova_store, "_zizozova_store")  \
    X(s_id, "id")                           \
    X(s_transaction, "_transaction")        \
    X(s_register_driver, "register_driver") \
    X(s_read_only, "_read_only")            \
    X(s_holds, "_holds")                    \
    X(s_units_per_sample, "_units_per_sample")

#define ZIZOZOVA_TORCH_NAMES(X)                       \
    X(class_, "__class__")                            \
    X(name_, "__name__")                              \
    X(named_parameters, "named_parameters")           \
    X(named_children, "named_children")               \
    X(recurse, "recurse")                             \
    X(register_forward_hook, "register_forward_hook") \
    X(remove, "remove")                               \
    X(split, "split")                                 \
    X(dot, ".")                                       \
    X(pred, ".pred")                                  \
    X(inner, "_inner")                                \
    X(init, "__init__")                               \
    X(eval, "eval")                                   \
    X(module_name, "zizozova")                        \
    X(torch, "torch")                                 \
    X(copy, "copy")                                   \
    X(deepcopy, "deepcopy")                           \
    X(nn, "nn")                                       \
    X(Module, "Module")                               \
    X(Tensor, "Tensor")

#define ZIZOZOVA_NAME_MEMBER(member, text) PyObject* member = nullptr;

/// Interned names of model instrumentation.
struct TorchNames {
    ZIZOZOVA_TORCH_NAMES(ZIZOZOVA_NAME_MEMBER)
};

/// Everything is looked up once, by init_state at import, so that no call pays for an
/// import or an attribute chain and no unit keeps a cache of its own. The objects the module
/// makes itself (its classes, the Ctrl-C recorder) are entered by the unit that makes them,
/// during the same import.
///
/// Strong references, deliberately never released: the module lives until the interpreter
/// exits, and releasing them from a static destructor would run after the interpreter is
/// gone (the reason for raw pointers, not nb::object).
struct State {
    // NumPy.
    PyObject* np = nullptr;             // numpy
    PyTypeObject* ndarray = nullptr;    // numpy.ndarray
    PyObject* np_empty = nullptr;       // numpy.empty
    PyObject* np_frombuffer = nullptr;  // numpy.frombuffer
    PyObject* index_dtype[3] = {};      // numpy.dtype("uint16"/"uint32"/"uint64")
    PyObject* float32 = nullptr;
    PyObject* uint8 = nullptr;
    PyObject* int64 = nullptr;

    // The module's own objects, entered by the units that make them.
    PyTypeObject* table_type = nullptr;         // Table (db/table)
    PyTypeObject* db_type = nullptr;            // DB (db/database)
    PyObject* journal_file_type = nullptr;      // the store's file object type (db/store)
    PyObject* transaction_type = nullptr;       // what DB.transaction() returns (db/database)
    PyObject* unsupported_operation = nullptr;  // io.UnsupportedOperation
    PyObject* sigint_recorder = nullptr;  // the Ctrl-C handler while a call writes (support/sigint)
    PyObject* recorder_type = nullptr;    // Recorder (torchutils/recorder)
    PyObject* recording_type = nullptr;   // Recording (torchutils/recorder)

    // h5py. The modules are for the merge, which looks its functions up per call so that a
    // caller's wrapper of them is seen (the crash trials kill a merge that way).
    PyObject* h5py = nullptr;
    PyObject* h5d = nullptr;
    PyObject* h5s = nullptr;
    PyObject* h5py_file = nullptr;  // h5py.File
    PyObject* h5d_open = nullptr;
    PyObject* h5d_create = nullptr;
    PyObject* h5s_create_simple = nullptr;
    PyObject* h5s_all = nullptr;
    PyObject* native_uint8 = nullptr;
    PyObject* lcpl = nullptr;         // link creation: intermediate groups, UTF-8 names
    PyObject* lcpl_kwname = nullptr;  // ("lcpl",)
    // Dataset creation for table records: no modification times, no attributes expected
    // (set where the library has the call).
    PyObject* dcpl = nullptr;
    PyObject* create_kwnames = nullptr;   // ("lcpl", "dcpl")
    PyObject* index_crt_order = nullptr;  // h5py.h5.INDEX_CRT_ORDER
    PyObject* index_name = nullptr;       // h5py.h5.INDEX_NAME
    PyObject* h5g_open = nullptr;         // h5py.h5g.open
    PyObject* h5o_get_info = nullptr;     // h5py.h5o.get_info
    PyObject* file_keywords = nullptr;    // frozenset of h5py.File's own keyword parameters
    PyObject* phil_acquire = nullptr;     // h5py's lock on its HDF5: phil.acquire
    PyObject* phil_release = nullptr;     // phil.release

    // The standard library.
    PyObject* os = nullptr;
    PyObject* path_exists = nullptr;  // os.path.exists
    PyObject* weakref = nullptr;      // weakref.ref
    PyObject* rlock = nullptr;        // _thread.RLock
    PyObject* mapping_abc = nullptr;  // collections.abc.Mapping
    PyObject* range = nullptr;        // builtins.range
    PyObject* property = nullptr;     // builtins.property
    PyObject* signal_signal = nullptr;
    PyObject* signal_getsignal = nullptr;
    PyObject* sigint = nullptr;               // signal.SIGINT
    PyObject* default_int_handler = nullptr;  // signal.default_int_handler
    PyObject* json_loads = nullptr;
    PyObject* json_dumps = nullptr;

    // Interned attribute names.
    ZIZOZOVA_NAMES(ZIZOZOVA_NAME_MEMBER)
    PyObject* s_typed_search[3] = {};  // "_search_uint16", ...
    TorchNames torch = {};
};

extern State g_state;  // constant-initialised: all null until init_state
inline State& state() { return g_state; }

/// Called once by the module initialiser, after torch, numpy and h5py are imported.
void init_state(nanobind::handle np);

/// Hands over `o`'s reference, to be kept for the life of the process.
inline PyObject* keep(nanobind::object o) { return o.release().ptr(); }

}  // namespace zizozova::bind
