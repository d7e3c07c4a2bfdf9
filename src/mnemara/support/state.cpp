// The module's state, looked up once at import.
#include "mnemara/support/state.hpp"

#include "mnemara/support/errors.hpp"

namespace zizozova::bind {
// Because constinit demands a compile-time initialiser, no static constructor in another unit can
// run before this object is set up; a member initialiser that needed run-time work would fail to
// compile.
constinit State g_state;

namespace {

/// Interns `text` and keeps it for the life of the process.
PyObject* intern(const char* text) {
    // Gives a new reference that is returned as it is and not released, so the pointer stays valid
    // as an attribute name for every later call. On failure it is null with a Python error set,
    // which is raised here.
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_pending();
    return s;
}

// The caller's handle owns nothing, so borrow() takes a reference of its own before keep() gives
// it up to the state.
void init_numpy(State& st, nb::handle np) {
    st.np = keep(nb::borrow(np));
    st.ndarray = reinterpret_cast<PyTypeObject*>(keep(np.attr("ndarray")));
    st.np_empty = keep(np.attr("empty"));
    st.np_frombuffer = keep(np.attr("frombuffer"));
    nb::object dtype = np.attr("dtype");
    // Slots run by width: 0 is uint16, 1 is uint32, 2 is uint64. s_typed_search uses the same
    // order, so the two arrays must change together.
    st.index_dtype[0] = keep(dtype("uint16"));
    st.index_dtype[1] = keep(dtype("uint32"));
    st.index_dtype[2] = keep(dtype("uint64"));
    st.float32 = keep(dtype("float32"));
    st.uint8 = keep(dtype("uint8"));
    st.int64 = keep(dtype("int64"));
}

/// h5py.File's own keyword parameters, and those of the file access list it builds: the
/// keywords a database passes on rather than refusing.
nb::object file_keywords(nb::handle h5py_file) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object names = steal_or_raise(PySet_New(nullptr));
    for (nb::handle fn : {nb::handle(h5py_file.attr("__init__")),
                          nb::handle(nb::module_::import_("h5py._hl.files").attr("make_fapl"))}) {
        // The signature's parameters form a mapping from name to Parameter, so iterating gives
        // names. Only kinds that can be passed by keyword count: a catch-all such as `**kwds` has
        // kind VAR_KEYWORD and is skipped, or the word "kwds" itself would be accepted. A name
        // found in both functions enters the set once.
        nb::object params = inspect.attr("signature")(fn).attr("parameters");
        for (nb::handle name : params) {
            nb::object kind = params[name].attr("kind");
            if (kind.equal(parameter.attr("POSITIONAL_OR_KEYWORD")) ||
                kind.equal(parameter.attr("KEYWORD_ONLY")))
                if (PySet_Add(names.ptr(), name.ptr()) != 0) raise_pending();
        }
    }
    // These names are parameters of the two functions but must not count as keywords to pass on.
    // Discarding a name that is absent does nothing, so each need occur in only one signature.
    for (const char* own : {"self", "name", "mode", "driver", "plist"})
        PySet_Discard(names.ptr(), nb::str(own).ptr());
    return steal_or_raise(PyFrozenSet_New(names.ptr()));
}

void init_h5py(State& st) {
    nb::module_ h5py = nb::module_::import_("h5py"), h5d = nb::module_::import_("h5py.h5d"),
                h5s = nb::module_::import_("h5py.h5s"), h5t = nb::module_::import_("h5py.h5t"),
                h5p = nb::module_::import_("h5py.h5p"), h5o = nb::module_::import_("h5py.h5o");
    nb::object file = h5py.attr("File");
    st.h5py_file = keep(file);
    st.h5d_open = keep(h5d.attr("open"));
    st.h5d_create = keep(h5d.attr("create"));
    st.h5s_create_simple = keep(h5s.attr("create_simple"));
    st.h5s_all = keep(h5s.attr("ALL"));
    st.native_uint8 = keep(h5t.attr("NATIVE_UINT8"));
    nb::object lcpl = h5p.attr("create")(h5p.attr("LINK_CREATE"));
    // With this set, creating "a/b/c" also creates the groups "a" and "a/b" where they are
    // missing. The list is one shared object, so a later change to it would affect every call that
    // uses it.
    lcpl.attr("set_create_intermediate_group")(true);
    lcpl.attr("set_char_encoding")(h5t.attr("CSET_UTF8"));
    st.lcpl = keep(lcpl);
    st.lcpl_kwname = keep(nb::make_tuple("lcpl"));
    nb::object dcpl = h5p.attr("create")(h5p.attr("DATASET_CREATE"));
    dcpl.attr("set_obj_track_times")(false);
    st.dcpl = keep(dcpl);
    // The order matters if this serves as a vectorcall name tuple: the lcpl value then comes
    // before the dcpl value, after the positional arguments.
    st.create_kwnames = keep(nb::make_tuple("lcpl", "dcpl"));
    st.index_crt_order = keep(nb::module_::import_("h5py.h5").attr("INDEX_CRT_ORDER"));
    st.index_name = keep(nb::module_::import_("h5py.h5").attr("INDEX_NAME"));
    st.h5g_open = keep(nb::module_::import_("h5py.h5g").attr("open"));
    st.h5o_get_info = keep(h5o.attr("get_info"));
    st.file_keywords = keep(file_keywords(file));
    nb::object phil = nb::module_::import_("h5py._objects").attr("phil");
    // Bound methods hold a reference to their object, so the lock stays alive without a field of
    // its own.
    st.phil_acquire = keep(phil.attr("acquire"));
    st.phil_release = keep(phil.attr("release"));
    st.h5py = keep(h5py);
    st.h5d = keep(h5d);
    st.h5s = keep(h5s);
}

void init_stdlib(State& st) {
    st.os = keep(nb::module_::import_("os"));
    st.unsupported_operation = keep(nb::module_::import_("io").attr("UnsupportedOperation"));
    st.path_exists = keep(nb::module_::import_("os.path").attr("exists"));
    st.weakref = keep(nb::module_::import_("weakref").attr("ref"));
    st.rlock = keep(nb::module_::import_("_thread").attr("RLock"));
    st.mapping_abc = keep(nb::module_::import_("collections.abc").attr("Mapping"));
    nb::module_ builtins = nb::module_::import_("builtins");
    st.range = keep(builtins.attr("range"));
    st.property = keep(builtins.attr("property"));
    // The C functions behind signal.signal and signal.getsignal: every add and commit calls
    // both, and the Python wrappers (enum conversions, a frame each) cost more than the rest
    // of a small add's bookkeeping. Handlers are the same objects either way.
    nb::module_ signal = nb::module_::import_("_signal");
    st.signal_signal = keep(signal.attr("signal"));
    st.signal_getsignal = keep(signal.attr("getsignal"));
    st.sigint = keep(signal.attr("SIGINT"));
    // SigintDeferred compares the installed handler with this pointer by identity; only a match
    // lets a held-back Ctrl-C stop a call early.
    st.default_int_handler = keep(signal.attr("default_int_handler"));
    nb::module_ json = nb::module_::import_("json");
    st.json_loads = keep(json.attr("loads"));
    st.json_dumps = keep(json.attr("dumps"));
}

void init_names(State& st) {
// Each row of the list becomes one assignment: X(s_idxs, "idxs") expands to st.s_idxs =
// intern("idxs"). A row added in the header therefore gets both its member and its set-up.
#define ZIZOZOVA_INTERN(member, text) st.member = intern(text);
    ZIZOZOVA_NAMES(ZIZOZOVA_INTERN)
    TorchNames& t = st.torch;
#undef ZIZOZOVA_INTERN
#define ZIZOZOVA_INTERN(member, text) t.member = intern(text);
    ZIZOZOVA_TORCH_NAMES(ZIZOZOVA_INTERN)
#undef ZIZOZOVA_INTERN
    st.s_typed_search[0] = intern("_search_uint16");
    st.s_typed_search[1] = intern("_search_uint32");
    st.s_typed_search[2] = intern("_search_uint64");
}

}  // namespace

// No step reads a field that another fills. An exception from any of them propagates and leaves
// the fields already set in place, and a second run would overwrite the pointers without releasing
// the old references.
void init_state(nb::handle np) {
    State& st = g_state;
    init_numpy(st, np);
    init_h5py(st);
    init_stdlib(st);
    init_names(st);
}

}  // namespace zizozova::bind
