// Argument binding for vectorcall methods.
#include "mnemara/support/fastcall.hpp"

#include <cstring>
#include <string>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"

namespace zizozova::bind {

// Matches vectorcall arguments to named parameters, and makes the function, method and class
// objects that receive such calls. bind_args_general serves a fixed list of required names, while
// bind_signature serves a Signature that parse_signature has read from text beforehand. Both place
// positionals first, let keywords fill slots that are still null, and look for gaps last. Keyword
// values sit in `args` right after the positionals, in the order of `kwnames`, and the pointers
// put in `out` are borrowed.
void bind_args_general(const char* fname, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, const char* const* names, Py_ssize_t count,
                       PyObject** out) {
    // The added 1 stands for self, which is not in `args`: three arguments for two parameters are
    // reported as 4 against 3.
    if (nargs > count)
        raise(PyExc_TypeError, msg::too_many_positional, fname, count + 1, nargs + 1);
    // Null marks a slot as unfilled; the duplicate and missing tests below both rely on it.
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

namespace {

[[noreturn]] void bad_signature(const char* text) {
    raise(PyExc_AssertionError, msg::bad_signature, text);
}

std::string trim(const std::string& t) {
    const std::size_t a = t.find_first_not_of(' ');
    const std::size_t b = t.find_last_not_of(' ');
    // Text of spaces alone becomes empty, which parse_signature skips as a token.
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

nb::object default_of(const std::string& v, const char* text) {
    if (v == "None") return nb::none();
    if (v == "True") return nb::bool_(true);
    if (v == "False") return nb::bool_(false);
    // The size test keeps a lone quote from counting as both ends. The text between the quotes is
    // taken as it stands, with no escapes.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return nb::str(v.substr(1, v.size() - 2).c_str());
    if (!v.empty() && v.find_first_not_of("-0123456789") == std::string::npos)
        return nb::int_(std::stoll(v));
    bad_signature(text);
}

}  // namespace

Signature parse_signature(const char* text) {
    Signature sig;
    const std::string t(text);
    // The first ")" ends the list and each comma splits it, so a quoted default can contain
    // neither.
    const std::size_t open = t.find('('), close = t.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        bad_signature(text);
    sig.name = t.substr(0, open);
    std::string inner = t.substr(open + 1, close - open - 1);
    bool keyword_only = false;
    std::size_t start = 0;
    // The last token moves `start` to inner.size() + 1, which ends the loop; an empty list yields
    // one empty token and stops.
    while (start <= inner.size()) {
        std::size_t comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        const std::string tok = trim(inner.substr(start, comma - start));
        start = comma + 1;
        if (tok.empty()) continue;
        if (tok == "$self" || tok == "$module") {
            sig.method = tok == "$self";
        } else if (tok == "/") {
            // Self is never put in `params`, so "($self, /, a)" gives 0 here and `a` may still be
            // passed by keyword.
            sig.positional_only = sig.params.size();
        } else if (tok == "*") {
            keyword_only = true;
        } else if (tok.rfind("**", 0) == 0) {
            // This test has to precede the single-star one, which "**kw" would also satisfy.
            sig.var_kwargs = true;
        } else if (tok[0] == '*') {
            sig.var_args = true;
            keyword_only = true;
        } else {
            const std::size_t eq = tok.find('=');
            sig.params.push_back(trim(tok.substr(0, eq)));
            // Kept for the life of the process, as the module state's objects are.
            sig.defaults.push_back(
                eq == std::string::npos
                    ? nullptr
                    : default_of(trim(tok.substr(eq + 1)), text).release().ptr());
            // Stops growing at the first star: "(a, b=10, *, c=None)" ends with three params and
            // `positional` 2.
            if (!keyword_only) sig.positional = sig.params.size();
        }
    }
    return sig;
}

void bind_signature(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out, nb::object& star, nb::object& kwargs) {
    const auto count = static_cast<Py_ssize_t>(sig.params.size());
    const auto positional = static_cast<Py_ssize_t>(sig.positional);
    const Py_ssize_t self = sig.method ? 1 : 0;
    const char* fname = sig.name.c_str();
    if (nargs > positional && !sig.var_args)
        raise(PyExc_TypeError, msg::too_many_positional, fname, positional + self, nargs + self);
    // Surplus positionals must not land in keyword-only slots. For "(a, *rest, c)" called with
    // three positionals, `a` gets the first, `star` the other two, and `c` stays null until a
    // keyword or default fills it.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs && i < positional ? args[i] : nullptr;
    if (sig.var_args) {
        const Py_ssize_t extra = nargs > positional ? nargs - positional : 0;
        star = steal_or_raise(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; ++i) {
            // PyTuple_SET_ITEM steals a reference and `args` only lends them, so one is taken
            // first.
            Py_INCREF(args[positional + i]);
            PyTuple_SET_ITEM(star.ptr(), i, args[positional + i]);
        }
    }
    if (sig.var_kwargs) kwargs = steal_or_raise(PyDict_New());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        const char* k = PyUnicode_AsUTF8(key);
        if (!k) raise_pending();
        Py_ssize_t slot = -1;
        // The search begins after the positional-only parameters, so their names count as unknown
        // keywords: they go into `kwargs` when the signature has it and raise TypeError otherwise.
        for (Py_ssize_t i = static_cast<Py_ssize_t>(sig.positional_only); i < count; ++i)
            if (sig.params[static_cast<std::size_t>(i)] == k) slot = i;
        if (slot < 0) {
            if (!sig.var_kwargs) raise(PyExc_TypeError, msg::unexpected_keyword, fname, k);
            if (PyDict_SetItem(kwargs.ptr(), key, args[nargs + j]) != 0) raise_pending();
            continue;
        }
        if (out[slot]) raise(PyExc_TypeError, msg::multiple_values, fname, k);
        out[slot] = args[nargs + j];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (out[i]) continue;
        PyObject* d = sig.defaults[static_cast<std::size_t>(i)];
        if (!d)
            raise(PyExc_TypeError, msg::missing_argument, fname,
                  sig.params[static_cast<std::size_t>(i)].c_str());
        // Lent without a new reference, as `sig.defaults` keeps the object for good.
        out[i] = d;
    }
}

nb::object steal_or_raise_function(PyMethodDef* def) {
    return steal_or_raise(PyCFunction_NewEx(def, nullptr, nullptr));
}

void add_module_function(nb::module_& m, PyMethodDef* def) {
    nb::object name = steal_or_raise(PyUnicode_FromString(PyModule_GetName(m.ptr())));
    // The module is passed as the function's self, which SignedFunction::call ignores, and `name`
    // becomes its `__module__`.
    nb::object f = steal_or_raise(PyCFunction_NewEx(def, m.ptr(), name.ptr()));
    if (PyObject_SetAttrString(m.ptr(), def->ml_name, f.ptr()) != 0) raise_pending();
}

nb::dict class_namespace(const char* name, const char* doc) {
    nb::dict ns;
    // Set explicitly, because type() would otherwise take it from the globals of the running
    // Python frame. Pickle looks a class up by this and `__qualname__`.
    ns["__module__"] = "zizozova";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    return ns;
}

nb::object make_class(const char* name, nb::dict ns) {
    nb::object bases = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // type() copies the namespace, so later additions must be set on the class itself, as
    // add_fast_method does.
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

void add_fast_method(nb::handle cls, PyMethodDef* def) {
    nb::object d =
        steal_or_raise(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) != 0) raise_pending();
}

}  // namespace zizozova::bind
