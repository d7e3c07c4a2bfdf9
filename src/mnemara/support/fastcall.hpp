// Methods bound straight to the interpreter's vectorcall protocol, for the few per-sample
// calls (Table.add, Table.search) where a general dispatcher's overhead would dominate; and
// the module's classes, made as plain Python classes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

/// The parameters of a function bound by its text signature, the form CPython shows in
/// `__text_signature__` and inspect.signature reads: "name($self, /, a, b=10, *, c=None,
/// **kw)". Defaults may be None, True, False, an int or a '...' string.
struct Signature {
    std::string name;
    bool method = false;              ///< "$self" first: counted in messages
    std::vector<std::string> params;  ///< after self, in order
    std::vector<PyObject*> defaults;  ///< per parameter, kept forever; null: required
    std::size_t positional_only = 0;  ///< leading parameters before "/"
    std::size_t positional = 0;       ///< parameters that may come by position
    bool var_args = false, var_kwargs = false;
};

/// Parses `text` (a signature as above, up to its closing parenthesis). Malformed text is a
/// programming error: AssertionError at import.
Signature parse_signature(const char* text);

/// Matches a vectorcall against `sig`: fills `out` (sig.params.size() entries, borrowed) in
/// parameter order with defaults filled in, `star` with the surplus positionals (a tuple,
/// when sig.var_args) and `kwargs` with the unknown keywords (a dict, when sig.var_kwargs).
/// Raises TypeError as the interpreter does for a Python function.
void bind_signature(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out, nb::object& star, nb::object& kwargs);

/// Adds the method `def` (static storage) to class `cls` as a method descriptor.
void add_fast_method(nb::handle cls, PyMethodDef* def);

/// Adds the function `def` (static storage) to module `m` as a builtin function.
void add_module_function(nb::module_& m, PyMethodDef* def);

/// The builtin function of `def` (static storage), of no module.
nb::object steal_or_raise_function(PyMethodDef* def);

/// For SignedMethod: nothing around the call.
struct NoChecks {
    NoChecks(PyObject*, const char*) {}
};

namespace detail {
template <class T> T arg_as(PyObject* o, const nb::object& star, const nb::object& kwargs) {
    if constexpr (std::is_same_v<T, nb::args>)
        return nb::borrow<nb::args>(star);
    else if constexpr (std::is_same_v<T, nb::kwargs>)
        return nb::borrow<nb::kwargs>(kwargs);
    else
        return nb::handle(o);
}
template <class T>
constexpr bool takes_slot = !std::is_same_v<T, nb::args> && !std::is_same_v<T, nb::kwargs>;
template <class R> PyObject* result_of(R&& r) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<R>>)
        return r.inc_ref().ptr();
    else
        return nb::cast(std::forward<R>(r)).release().ptr();
}
template <class... A, class F, std::size_t... I>
PyObject* invoke(F&& f, PyObject** out, const nb::object& star, const nb::object& kwargs,
                 std::index_sequence<I...>) {
    using R = decltype(f(arg_as<A>(out[I], star, kwargs)...));
    if constexpr (std::is_void_v<R>) {
        f(arg_as<A>(out[I], star, kwargs)...);
        Py_RETURN_NONE;
    } else {
        return result_of(f(arg_as<A>(out[I], star, kwargs)...));
    }
}
}  // namespace detail

/// A method bound to its text signature: `Fn(self, args...)` (each nb::handle, nb::args or
/// nb::kwargs) called inside `Around(self, name)`, an object whose life spans the call (the
/// checks and locks the method's declaration names). The signature is parsed once, where the
/// method is made; calls pay for the argument match only.
template <auto Fn, class Around> struct SignedMethod;
template <class R, class... A, R (*Fn)(nb::handle, A...), class Around>
struct SignedMethod<Fn, Around> {
    static inline Signature sig;
    static inline PyMethodDef def{};
    static inline std::string doc;

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
        return guarded([&]() -> PyObject* {
            PyObject* out[sizeof...(A) + 1] = {};
            nb::object star, kwargs;
            bind_signature(sig, args, nargs, kwnames, out, star, kwargs);
            const Around around(self, sig.name.c_str());
            try {
                return detail::invoke<A...>([self](A... a) { return Fn(nb::handle(self), a...); },
                                            out, star, kwargs, std::index_sequence_for<A...>{});
            } catch (nb::python_error&) {
                // The declaration may put a better-telling error in place of the one raised.
                if constexpr (requires { around.failed(self); }) around.failed(self);
                throw;
            }
        });
    }

    /// The method for `cls`'s namespace: its signature text, a blank line, then `text`.
    static void add_to(nb::handle cls, const char* signature, const char* text) {
        sig = parse_signature(signature);
        doc = std::string(signature) + "\n--\n\n" + text;
        def = PyMethodDef{sig.name.c_str(),
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                          METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
        add_fast_method(cls, &def);
    }
};

/// A module function bound to its text signature ("name(a, /, b=None)"): `Fn(args...)`.
template <auto Fn> struct SignedFunction;
template <class R, class... A, R (*Fn)(A...)> struct SignedFunction<Fn> {
    static inline Signature sig;
    static inline PyMethodDef def{};
    static inline std::string doc;

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
        return guarded([&]() -> PyObject* {
            PyObject* out[sizeof...(A) + 1] = {};
            nb::object star, kwargs;
            bind_signature(sig, args, nargs, kwnames, out, star, kwargs);
            return detail::invoke<A...>([](A... a) { return Fn(a...); }, out, star, kwargs,
                                        std::index_sequence_for<A...>{});
        });
    }

    /// Sets the function as attribute `sig.name` of module `m`.
    static void add_to(nb::module_& m, const char* signature, const char* text) {
        prepare(signature, text);
        add_module_function(m, &def);
    }

    /// The function alone (for a classmethod, whose first parameter is the class).
    static nb::object make(const char* signature, const char* text) {
        prepare(signature, text);
        return steal_or_raise_function(&def);
    }

private:
    static void prepare(const char* signature, const char* text) {
        sig = parse_signature(signature);
        doc = std::string(signature) + "\n--\n\n" + text;
        def = PyMethodDef{sig.name.c_str(),
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                          METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    }
};

/// The namespace of a new class zizozova.<name>, holding its docstring.
nb::dict class_namespace(const char* name, const char* doc);

/// type(name, (object,), ns): the module's classes are plain Python classes, so that
/// subclasses, attributes and pickling work as they do for any class.
nb::object make_class(const char* name, nb::dict ns);

}  // namespace zizozova::bind
