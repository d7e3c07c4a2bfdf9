// The embedding model: a deep copy of a model with an output hook on every layer, wrapped in
// a fresh torch.nn.Module subclass whose forward returns all stored outputs.
#include <vector>

#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/torchutils/embedding.hpp"
#include "mnemara/torchutils/walk.hpp"

namespace zizozova::bind {
namespace {

// Hooks and methods are builtin functions whose bound object is a tuple of what they
// capture, so the garbage collector sees every reference (the class and its __init__ form a
// cycle) and copy.deepcopy of a hooked model treats them as atomic, as it does closures.

[[noreturn]] void corrupt(const char* what) { raise(PyExc_SystemError, msg::corrupt_state, what); }

void store_item(PyObject* store, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(store, key.ptr(), value.ptr()) != 0) raise_pending();
}

/// One open container of a layer's output: its iterator and the name its elements extend.
struct Frame {
    nb::object prefix;
    nb::object it;
    Py_ssize_t position = 0;
    bool is_dict = false;
};

/// Stores `output` under `name` when it is a tensor, else every tensor inside dictionaries
/// and lists under its full path (name.key.position...). An explicit stack keeps a deep or
/// self-containing output from exhausting the C stack; beyond the interpreter's recursion
/// limit it raises RecursionError, as the equivalent recursive hook would.
void store_output(PyObject* store, nb::handle tensor, nb::handle name, nb::handle output) {
    if (is_instance(output, tensor)) {
        store_item(store, name, output);
        return;
    }
    std::vector<Frame> stack;
    auto open = [&](nb::object prefix, nb::handle value) {
        const bool is_dict = is_instance(value, reinterpret_cast<PyObject*>(&PyDict_Type));
        if (!is_dict && !is_instance(value, reinterpret_cast<PyObject*>(&PyList_Type))) return;
        if (stack.size() >= static_cast<std::size_t>(Py_GetRecursionLimit()))
            raise(PyExc_RecursionError, msg::output_too_deep);
        nb::object items = is_dict
                               ? steal_or_raise(PyObject_CallMethod(value.ptr(), "items", nullptr))
                               : nb::borrow(value);
        nb::object it = steal_or_raise(PyObject_GetIter(items.ptr()));
        stack.push_back(Frame{std::move(prefix), std::move(it), 0, is_dict});
    };
    open(nb::borrow(name), output);
    while (!stack.empty()) {
        PyObject* raw = PyIter_Next(stack.back().it.ptr());
        if (!raw) {
            if (PyErr_Occurred()) raise_pending();
            stack.pop_back();
            continue;
        }
        nb::object item = nb::steal(raw), key, value;
        if (stack.back().is_dict) {
            auto [k, v] = unpack2(item);
            key = steal_or_raise(PyObject_Str(k.ptr()));
            value = std::move(v);
        } else {
            key = steal_or_raise(PyUnicode_FromFormat("%zd", stack.back().position++));
            value = std::move(item);
        }
        nb::object child = dotted(stack.back().prefix, key);
        if (is_instance(value, tensor))
            store_item(store, child, value);
        else
            open(std::move(child), value);
    }
}

/// hook(model, input, output, _index=None). Self is (layer name, store, torch.Tensor).
PyObject* output_hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"model", "input", "output", "_index", nullptr};
        PyObject *model = nullptr, *input = nullptr, *output = nullptr, *index = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:hook", const_cast<char**>(kwlist),
                                         &model, &input, &output, &index))
            raise_pending();
        if (!PyTuple_Check(self) || PyTuple_GET_SIZE(self) != 3 ||
            !PyDict_Check(PyTuple_GET_ITEM(self, 1)))
            corrupt("an output hook");
        // Keep the captured objects alive across the calls back into Python below.
        nb::object captured = nb::borrow(self), out = nb::borrow(output);
        nb::object name = nb::borrow(PyTuple_GET_ITEM(self, 0));
        if (index != Py_None) {
            const int given = PyObject_IsTrue(index);
            if (given < 0) raise_pending();
            if (given) name = nb::borrow(index);
        }
        store_output(PyTuple_GET_ITEM(self, 1), PyTuple_GET_ITEM(self, 2), name, out);
        Py_RETURN_NONE;
    });
}

PyMethodDef output_hook_def = {
    "hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&output_hook_call)),
    METH_VARARGS | METH_KEYWORDS,
    "hook(model, input, output, _index=None)\n--\n\n"
    "Store a layer's output in the embedding model's store: a tensor under the layer's name\n"
    "(or _index when given and non-empty), the tensors inside dictionaries and lists under\n"
    "their full dotted path. Anything else stores nothing. Returns None."};

nb::object make_output_hook(nb::handle name, nb::handle store, nb::handle tensor) {
    nb::object captured = steal_or_raise(PyTuple_Pack(3, name.ptr(), store.ptr(), tensor.ptr()));
    return steal_or_raise(
        PyCFunction_NewEx(&output_hook_def, captured.ptr(), torch_names().module_name));
}

/// forward(self, *args, **kwargs). Self of the builtin is (copy, store, torch.Tensor).
PyObject* forward_call(PyObject* cap, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!PyTuple_Check(cap) || PyTuple_GET_SIZE(cap) != 3 ||
            !PyDict_Check(PyTuple_GET_ITEM(cap, 1)))
            corrupt("forward");
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (n < 1) raise(PyExc_TypeError, msg::missing_self, "forward");
        nb::object captured = nb::borrow(cap);
        PyObject* store = PyTuple_GET_ITEM(cap, 1);
        nb::object rest = steal_or_raise(PyTuple_GetSlice(args, 1, n));
        nb::object out =
            steal_or_raise(PyObject_Call(PyTuple_GET_ITEM(cap, 0), rest.ptr(), kwargs));
        if (is_instance(out, PyTuple_GET_ITEM(cap, 2)))
            store_item(store, nb::handle(torch_names().pred), out);
        return PyDict_Copy(store);
    });
}

PyMethodDef forward_def = {
    "forward", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call)),
    METH_VARARGS | METH_KEYWORDS,
    "forward(self, *args, **kwargs)\n--\n\n"
    "Run the copy with all arguments and return a shallow copy of the store: every layer's\n"
    "latest output, and the prediction under \".pred\" when it is a tensor."};

/// __init__(self). Self of the builtin is (the _wrapper class, copy).
PyObject* init_call(PyObject* cap, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!PyTuple_Check(cap) || PyTuple_GET_SIZE(cap) != 2) corrupt("__init__");
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (n < 1) raise(PyExc_TypeError, msg::missing_self, "__init__");
        if (n > 1) raise(PyExc_TypeError, msg::init_takes_self, n);
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) raise(PyExc_TypeError, msg::init_no_keywords);
        nb::object captured = nb::borrow(cap);
        PyObject* self = PyTuple_GET_ITEM(args, 0);
        // super().__init__() first: the module machinery must exist before any attribute.
        nb::object base = steal_or_raise(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PySuper_Type), PyTuple_GET_ITEM(cap, 0), self, nullptr));
        steal_or_raise(PyObject_CallMethodNoArgs(base.ptr(), torch_names().init));
        if (PyObject_SetAttr(self, torch_names().inner, PyTuple_GET_ITEM(cap, 1)) != 0)
            raise_pending();
        Py_RETURN_NONE;
    });
}

PyMethodDef init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_call)),
    METH_VARARGS | METH_KEYWORDS,
    "__init__(self)\n--\n\nInitialise the module and register the copy as _inner."};

nb::object as_method(PyMethodDef* def, nb::handle captured) {
    nb::object fn =
        steal_or_raise(PyCFunction_NewEx(def, captured.ptr(), torch_names().module_name));
    return steal_or_raise(PyInstanceMethod_New(fn.ptr()));
}

/// The hooked copy: (copy, store); the handles of the hooks are not kept.
std::pair<nb::object, nb::object> add_hooks(nb::handle copy, nb::handle tensor) {
    nb::object store = steal_or_raise(PyDict_New());
    std::vector<nb::object> handles;
    walk_layers(copy, [&](nb::handle name, nb::handle layer) {
        nb::object hook = make_output_hook(name, store, tensor);
        handles.push_back(steal_or_raise(PyObject_CallMethodOneArg(
            layer.ptr(), torch_names().register_forward_hook, hook.ptr())));
    });
    return {nb::borrow(copy), std::move(store)};
}

/// A new _wrapper class around the copy, and one instance of it.
nb::object wrap(nb::handle torch, nb::handle copy, nb::handle store, nb::handle tensor) {
    const TorchNames& n = torch_names();
    nb::object module_cls = get_attr(get_attr(torch, n.nn), n.Module);
    nb::dict ns = class_namespace(
        "_wrap.<locals>._wrapper",
        "An embedding model: calling it runs the wrapped copy (_inner) and returns a new dict of\n"
        "every hooked layer's latest output by layer name, with the prediction under \".pred\".");
    nb::object fcap = steal_or_raise(PyTuple_Pack(3, copy.ptr(), store.ptr(), tensor.ptr()));
    ns["forward"] = as_method(&forward_def, fcap);
    nb::object bases = steal_or_raise(PyTuple_Pack(1, module_cls.ptr()));
    nb::object cls =
        steal_or_raise(PyObject_CallFunction(reinterpret_cast<PyObject*>(Py_TYPE(module_cls.ptr())),
                                             "sOO", "_wrapper", bases.ptr(), ns.ptr()));
    // __init__ needs the class itself for super(), so it is set once the class exists.
    nb::object icap = steal_or_raise(PyTuple_Pack(2, cls.ptr(), copy.ptr()));
    nb::object init = as_method(&init_def, icap);
    if (PyObject_SetAttr(cls.ptr(), n.init, init.ptr()) != 0) raise_pending();
    return steal_or_raise(PyObject_CallNoArgs(cls.ptr()));
}

}  // namespace

nb::object get_embedding_model(nb::handle model) {
    const TorchNames& n = torch_names();
    nb::object torch = module_attr(n.torch);
    nb::object deepcopy = get_attr(module_attr(n.copy), n.deepcopy);
    nb::object tensor = get_attr(torch, n.Tensor);
    nb::object copy = steal_or_raise(PyObject_CallOneArg(deepcopy.ptr(), model.ptr()));
    auto [hooked, store] = add_hooks(copy, tensor);
    nb::object wrapper = wrap(torch, hooked, store, tensor);
    return steal_or_raise(PyObject_CallMethodNoArgs(wrapper.ptr(), n.eval));
}

}  // namespace zizozova::bind
