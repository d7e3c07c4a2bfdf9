// Argument binding for vectorcall methods.
#include "mnemara/support/fastcall.hpp"

#include <cstring>
#include <string>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"

namespace zizozova::bind {

void bind_args_general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* const* names, Py_ssize_t count,
                       PyObject** out) {
    if (nargs > count)
        raise(PyExc_TypeError, msg::too_many_positional, fname, count + 1, nargs + 1);
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const char* k = PyUnicode_AsUTF8(key);
        if (!k) raise_pending();
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (std::strcmp(names[i], k) == 0) slot = i;
        if (slot < 0) raise(PyExc_TypeError, msg::unexpected_keyword, fname, k);
        if (out[slot]) raise(PyExc_TypeError, msg::multiple_values, fname, k);
        out[slot] = args[nargs + j];
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!out[i]) raise(PyExc_TypeError, msg::missing_argument, fname, names[i]);
}

nb::dict class_namespace(const char* name, const char* doc) {
    nb::dict ns;
    ns["__module__"] = "zizozova";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    return ns;
}

nb::object make_class(const char* name, nb::dict ns) {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

void add_fast_method(nb::handle cls, PyMethodDef* def) {
    nb::object d =
        steal_or_raise(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) != 0) raise_pending();
}

}  // namespace zizozova::bind
