// Object-protocol helpers of the layer walk.
#include "mnemara/torchutils/walk.hpp"

#include "mnemara/support/state.hpp"

namespace zizozova::bind {

nb::object module_attr(PyObject* name) {
    nb::object m = steal_or_raise(PyImport_Import(torch_names().module_name));
    return get_attr(m, name);
}

nb::object dotted(nb::handle a, nb::handle b) {
    nb::object head = steal_or_raise(PyNumber_Add(a.ptr(), torch_names().dot));
    return steal_or_raise(PyNumber_Add(head.ptr(), b.ptr()));
}

bool is_empty(nb::handle gen) {
    if (!PyIter_Check(gen.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                     Py_TYPE(gen.ptr())->tp_name);
        raise_pending();
    }
    PyObject* first = PyIter_Next(gen.ptr());
    if (first) {
        Py_DECREF(first);
        return false;
    }
    if (PyErr_Occurred()) raise_pending();
    return true;
}

std::pair<nb::object, nb::object> unpack2(nb::handle item) {
    PyObject* o = item.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(o);
        if (size < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                         size);
        else if (size > 2)
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
        else
            return {nb::borrow(PySequence_Fast_GET_ITEM(o, 0)),
                    nb::borrow(PySequence_Fast_GET_ITEM(o, 1))};
        raise_pending();
    }
    PyObject* raw = PyObject_GetIter(o);
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter &&
            !PySequence_Check(o)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(o)->tp_name);
        }
        raise_pending();
    }
    nb::object it = nb::steal(raw);
    nb::object values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             i);
            raise_pending();
        }
        values[i] = nb::steal(v);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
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
    PyObject* args[2] = {layer.ptr(), Py_False};
    nb::object kw = steal_or_raise(PyTuple_Pack(1, n.recurse));
    nb::object gen =
        steal_or_raise(PyObject_VectorcallMethod(n.named_parameters, args, 1, kw.ptr()));
    return !is_empty(gen);
}

}  // namespace zizozova::bind
