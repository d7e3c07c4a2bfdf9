// Object-protocol helpers of the layer walk.
#include "mnemara/torchutils/walk.hpp"

#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {
/// A type's name as the interpreter's own messages give it: cut at 200 bytes.
std::string short_type_name(PyObject* o) { return type_name_of(o).substr(0, 200); }
}  // namespace

// Carries out the steps of the layer walk through Python's object protocol, so that models answer
// as they would to Python code. owns_parameter asks a module for its own parameters and hands the
// generator to is_empty, while unpack2 and dotted turn each named child into a stack entry with a
// full name. Failures leave as C++ exceptions, with the pending Python error kept where there is
// one.
nb::object module_attr(PyObject* name) {
    nb::object m = steal_or_raise(PyImport_Import(torch_names().module_name));
    return get_attr(m, name);
}

nb::object dotted(nb::handle a, nb::handle b) {
    nb::object head = steal_or_raise(PyNumber_Add(a.ptr(), torch_names().dot));
    return steal_or_raise(PyNumber_Add(head.ptr(), b.ptr()));
}

bool is_empty(nb::handle gen) {
    if (!PyIter_Check(gen.ptr()))
        raise(PyExc_TypeError, msg::not_an_iterator, short_type_name(gen.ptr()));
    PyObject* first = PyIter_Next(gen.ptr());
    if (first) {
        Py_DECREF(first);
        return false;
    }
    // PyIter_Next returns null both at the end and on failure; the pending error tells them apart.
    if (PyErr_Occurred()) raise_pending();
    return true;
}

std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    PyObject* o = item.ptr();
    // Subclasses take the iterator path, since they may override __iter__.
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size < 2) raise(PyExc_ValueError, msg::unpack_too_few, size);
        if (size > 2) raise(PyExc_ValueError, msg::unpack_too_many, size);
        return {nb::borrow(PySequence_Fast_GET_ITEM(o, 0)),
                nb::borrow(PySequence_Fast_GET_ITEM(o, 1))};
    }
    PyObject* raw = PyObject_GetIter(o);
    if (!raw) {
        // The message is replaced just for a type that offers no iteration; a TypeError raised
        // inside an object's own __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            raise(PyExc_TypeError, msg::unpack_non_iterable, short_type_name(o));
        }
        raise_pending();
    }
    nb::object it = nb::steal(raw);
    nb::object values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) raise_pending();
            raise(PyExc_ValueError, msg::unpack_too_few, i);
        }
        values[i] = nb::steal(v);
    }
    // Asking for a third item is the one way to notice a surplus here.
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, msg::unpack_too_many_unsized);
    }
    if (PyErr_Occurred()) raise_pending();
    return {std::move(values[0]), std::move(values[1])};
}

bool is_instance(nb::handle obj, nb::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) raise_pending();
    return r != 0;
}

bool owns_parameter(nb::handle layer) {
    const TorchNames& n = torch_names();
    // The count of 1 in the call covers the receiver; Py_False after it is the value of the
    // keyword named in kw.
    PyObject* args[2] = {layer.ptr(), Py_False};
    nb::object kw = steal_or_raise(PyTuple_Pack(1, n.recurse));
    nb::object gen =
        steal_or_raise(PyObject_VectorcallMethod(n.named_parameters, args, 1, kw.ptr()));
    return !is_empty(gen);
}

}  // namespace zizozova::bind
