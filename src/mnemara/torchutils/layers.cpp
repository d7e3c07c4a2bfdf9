// Layer discovery: listing layers, resolving names, completion order of a forward pass.
#include <vector>

#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/torchutils/layers.hpp"
#include "mnemara/torchutils/walk.hpp"

namespace zizozova::bind {
namespace {

// The name recorder's callables are plain builtin functions whose bound object holds what
// they capture: the garbage collector sees those references, and copy.deepcopy treats the
// functions as atomic, as it does Python closures.

/// hook(*args): appends the captured name to the captured list. Self is (lst, x).
PyObject* recorder_call(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guarded([&]() -> PyObject* {
        if (!PyTuple_Check(self) || PyTuple_GET_SIZE(self) != 2 ||
            !PyList_Check(PyTuple_GET_ITEM(self, 0)))
            raise(PyExc_SystemError, msg::corrupt_recorder);
        if (PyList_Append(PyTuple_GET_ITEM(self, 0), PyTuple_GET_ITEM(self, 1)) != 0)
            raise_pending();
        Py_RETURN_NONE;
    });
}

PyMethodDef recorder_def = {
    "hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&recorder_call)),
    METH_FASTCALL,
    "hook(*args)\n--\n\nAppend this hook's name to the recorder's list; returns None, so as a\n"
    "forward hook it leaves the module's output unchanged. Takes no keyword arguments."};

nb::object make_recorder(nb::handle lst, nb::handle x) {
    nb::object captured = steal_or_raise(PyTuple_Pack(2, lst.ptr(), x.ptr()));
    return steal_or_raise(
        PyCFunction_NewEx(&recorder_def, captured.ptr(), torch_names().module_name));
}

/// f(x): a new recorder hook for name x. Self is the list.
PyObject* factory_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"x", nullptr};
    PyObject* x = nullptr;
    return guarded([&]() -> PyObject* {
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:f", const_cast<char**>(kwlist), &x))
            raise_pending();
        return make_recorder(self, x).release().ptr();
    });
}

PyMethodDef factory_def = {
    "f", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&factory_call)),
    METH_VARARGS | METH_KEYWORDS,
    "f(x)\n--\n\nA new hook that appends x to the recorder's list each time it is called."};

/// Removes every hook in attachment order, trying all of them. With `raising` the first
/// failure is raised after the rest are removed; otherwise (another exception is already on
/// its way to the caller) failures are reported as unraisable.
void remove_hooks(const std::vector<nb::object>& handles, bool raising) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    for (const nb::object& h : handles) {
        PyObject* r = PyObject_CallMethodNoArgs(h.ptr(), torch_names().remove);
        if (r) {
            Py_DECREF(r);
        } else if (raising && !type) {
            PyErr_Fetch(&type, &value, &tb);
        } else {
            PyErr_WriteUnraisable(h.ptr());
        }
    }
    if (type) {
        PyErr_Restore(type, value, tb);
        raise_pending();
    }
}

}  // namespace

nb::list get_layer_names(nb::handle model) {
    nb::list out;
    walk_layers(model, [&](nb::handle name, nb::handle) {
        if (PyList_Append(out.ptr(), name.ptr()) != 0) raise_pending();
    });
    return out;
}

nb::object get_layer(nb::handle model, nb::handle name) {
    const TorchNames& n = torch_names();
    nb::object parts = steal_or_raise(PyObject_CallMethodOneArg(name.ptr(), n.split, n.dot));
    const Py_ssize_t count = PyObject_Length(parts.ptr());
    if (count < 0) raise_pending();
    // The first part stands for the root and is not compared with anything.
    nb::object current = nb::borrow(model);
    for (Py_ssize_t i = 1; i < count; ++i) {
        nb::object index = steal_or_raise(PyLong_FromSsize_t(i));
        nb::object part = steal_or_raise(PyObject_GetItem(parts.ptr(), index.ptr()));
        current = steal_or_raise(PyObject_GetAttr(current.ptr(), part.ptr()));
    }
    return current;
}

nb::object get_layers_sorted_by_depth(nb::handle model, nb::handle sample_input) {
    const TorchNames& n = torch_names();
    nb::list visited;
    std::vector<nb::object> handles;
    try {
        walk_layers(model, [&](nb::handle name, nb::handle layer) {
            nb::object hook = make_recorder(visited, name);
            handles.push_back(steal_or_raise(
                PyObject_CallMethodOneArg(layer.ptr(), n.register_forward_hook, hook.ptr())));
        });
        steal_or_raise(PyObject_CallOneArg(model.ptr(), sample_input.ptr()));
    } catch (...) {
        // A failed walk or forward pass must not leave hooks recording into a list that
        // nobody holds.
        remove_hooks(handles, false);
        throw;
    }
    remove_hooks(handles, true);
    return visited;
}

nb::tuple get_hook() {
    nb::list lst;
    nb::object f =
        steal_or_raise(PyCFunction_NewEx(&factory_def, lst.ptr(), torch_names().module_name));
    return nb::make_tuple(lst, f);
}

}  // namespace zizozova::bind
