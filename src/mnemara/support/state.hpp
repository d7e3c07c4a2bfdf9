// Objects the bindings use on every call, looked up once at import.
#pragma once

#include <nanobind/nanobind.h>

namespace zizozova::bind {

/// Strong references taken at import and deliberately never released: the module lives
/// until the interpreter exits, and releasing them from a static destructor would run
/// after the interpreter is gone (the reason for raw pointers, not nb::object).
struct State {
    PyObject* np = nullptr;             // numpy
    PyTypeObject* ndarray = nullptr;    // numpy.ndarray
    PyObject* np_empty = nullptr;       // numpy.empty
    PyObject* np_frombuffer = nullptr;  // numpy.frombuffer
    PyObject* index_dtype[3] = {};      // numpy.dtype("uint16"/"uint32"/"uint64")
    PyObject* float32 = nullptr;
    PyObject* uint8 = nullptr;
    PyObject* table_type = nullptr;  // the Table class

    // Interned attribute names.
    PyObject* s_idxs = nullptr;
    PyObject* s_vals = nullptr;
    PyObject* s_idxs_buffer = nullptr;
    PyObject* s_vals_buffer = nullptr;
    PyObject* s_flushed = nullptr;
    PyObject* s_search_fn = nullptr;
    PyObject* s_search_fn_name = nullptr;
    PyObject* s_dtype = nullptr;
    PyObject* s_name = nullptr;
    PyObject* s_count = nullptr;
    PyObject* s_offset = nullptr;
    PyObject* s_size = nullptr;
    PyObject* s_flush = nullptr;
    PyObject* s_append = nullptr;
    PyObject* s_item = nullptr;
    PyObject* s_typed_search[3] = {};  // "_search_uint16", ...
};

extern State* g_state;
inline State& state() { return *g_state; }

/// Called once by the module initialiser, after numpy is imported.
void init_state(nanobind::handle np);

/// Interns `text` and keeps it for the life of the process.
PyObject* intern(const char* text);

}  // namespace zizozova::bind
