// The layer walk and the small object-protocol helpers that layer discovery and the
// embedding model share.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {

/// The interned names of model instrumentation, from the module state.
inline const TorchNames& torch_names() { return state().torch; }

inline nb::object get_attr(nb::handle obj, PyObject* name) {
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name));
}

/// An attribute of the zizozova module as it stands now, so that torch and copy are looked
/// up where the module's namespace holds them, at call time.
nb::object module_attr(PyObject* name);

/// `a + "." + b` with the interpreter's own addition, as the names are built.
nb::object dotted(nb::handle a, nb::handle b);

/// True when the iterator yields nothing; takes at most one item. TypeError for an object
/// that is not an iterator, any other error of the iterator passes through.
bool is_empty(nb::handle gen);

/// Unpacks `item` into exactly two values, raising as the interpreter's `k, v = item` does.
std::pair<nb::object, nb::object> unpack2(nb::handle item);

/// isinstance(obj, cls), with errors raised.
bool is_instance(nb::handle obj, nb::handle cls);

/// True when `layer` owns a parameter directly: named_parameters(recurse=False) yields one.
bool owns_parameter(nb::handle layer);

/// Depth-first pre-order walk of the module tree with an explicit stack (the tree's depth is
/// not bounded by the C stack); among siblings the last registered is visited first. No
/// visited set: a module reachable by two paths is visited once per path. Calls
/// `on_layer(name, module)` for every module that owns a parameter directly.
template <class F> void walk_layers(nb::handle model, F&& on_layer) {
    const TorchNames& n = torch_names();
    std::vector<std::pair<nb::object, nb::object>> stack;
    stack.emplace_back(get_attr(get_attr(model, n.class_), n.name_), nb::borrow(model));
    while (!stack.empty()) {
        auto [name, layer] = std::move(stack.back());
        stack.pop_back();
        if (owns_parameter(layer)) on_layer(name, layer);
        nb::object children =
            steal_or_raise(PyObject_CallMethodNoArgs(layer.ptr(), n.named_children));
        nb::object it = steal_or_raise(PyObject_GetIter(children.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            auto [k, v] = unpack2(item);
            nb::object key = steal_or_raise(PyObject_Str(k.ptr()));
            stack.emplace_back(dotted(name, key), std::move(v));
        }
        if (PyErr_Occurred()) raise_pending();
    }
}

}  // namespace zizozova::bind
