// Objects looked up once at import.
#include "mnemara/support/state.hpp"

#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"

namespace zizozova::bind {
State* g_state = nullptr;

namespace {
PyObject* keep(nb::object o) { return o.release().ptr(); }
}  // namespace

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) raise_pending();
    return s;
}

void init_state(nb::handle np) {
    auto* st = new State();  // never freed: see State
    st->np = keep(nb::borrow(np));
    st->ndarray = reinterpret_cast<PyTypeObject*>(keep(np.attr("ndarray")));
    st->np_empty = keep(np.attr("empty"));
    st->np_frombuffer = keep(np.attr("frombuffer"));
    nb::object dtype = np.attr("dtype");
    st->index_dtype[0] = keep(dtype("uint16"));
    st->index_dtype[1] = keep(dtype("uint32"));
    st->index_dtype[2] = keep(dtype("uint64"));
    st->float32 = keep(dtype("float32"));
    st->uint8 = keep(dtype("uint8"));
    st->s_idxs = intern("idxs");
    st->s_vals = intern("vals");
    st->s_idxs_buffer = intern("_idxs_buffer");
    st->s_vals_buffer = intern("_vals_buffer");
    st->s_flushed = intern("_flushed");
    st->s_search_fn = intern("_search_fn");
    st->s_search_fn_name = intern("_search_fn_name");
    st->s_dtype = intern("dtype");
    st->s_name = intern("name");
    st->s_count = intern("count");
    st->s_offset = intern("offset");
    st->s_size = intern("size");
    st->s_flush = intern("_flush");
    st->s_append = intern("append");
    st->s_item = intern("item");
    st->s_typed_search[0] = intern("_search_uint16");
    st->s_typed_search[1] = intern("_search_uint32");
    st->s_typed_search[2] = intern("_search_uint64");
    g_state = st;
    verify_peek();
}

}  // namespace zizozova::bind
