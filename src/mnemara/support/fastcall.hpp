// Methods bound straight to the interpreter's vectorcall protocol, for the few per-sample
// calls (Table.add, Table.search) where a general dispatcher's overhead would dominate; and
// the module's classes, made as plain Python classes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>

namespace zizozova::bind {

namespace nb = nanobind;

/// bind_args for calls with keywords or a wrong count: fills `out` in parameter order.
void bind_args_general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* const* names, Py_ssize_t count,
                       PyObject** out);

/// Matches a METH_FASTCALL | METH_KEYWORDS call against parameters `names` (static, all
/// required, positional or keyword) and returns the arguments in parameter order. Raises
/// TypeError as the interpreter does for Python functions. All positional, the common case
/// once per sample, returns `args` itself; otherwise the arguments are gathered in `out`.
template <std::size_t N>
inline PyObject* const* bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, const char* const (&names)[N],
                                  PyObject* (&out)[N]) {
    if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) return args;
    bind_args_general(fname, args, nargs, kwnames, names, N, out);
    return out;
}

/// Turns the C++ exceptions of the bindings into a pending Python error.
template <class F> PyObject* guarded(F&& f) noexcept {
    try {
        return f();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

/// Adds the method `def` (static storage) to class `cls` as a method descriptor.
void add_fast_method(nb::handle cls, PyMethodDef* def);

/// The namespace of a new class zizozova.<name>, holding its docstring.
nb::dict class_namespace(const char* name, const char* doc);

/// type(name, (object,), ns): the module's classes are plain Python classes, so that
/// subclasses, attributes and pickling work as they do for any class.
nb::object make_class(const char* name, nb::dict ns);

}  // namespace zizozova::bind
