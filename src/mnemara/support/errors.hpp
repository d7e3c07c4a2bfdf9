// Raising Python exceptions from the bindings, in one style:
// - raise(type, msg::x, values...) for an error of our own, its text from messages.hpp;
// - raise_pending() when a C-API call failed and has set the error already;
// - raise_chained(cause, type, msg::x, values...) to add context to an error that was caught;
// - raise_with(type, value) for an exception whose argument is an object (KeyError(key));
// - raise_os(errno, text, filename) for an OSError of a file.
// Each throws nb::python_error; nanobind hands it back to the interpreter, and guarded()
// (fastcall.hpp) does so for the module's own C-level entry points.
#pragma once

#include <nanobind/nanobind.h>

#include <concepts>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/record.hpp"

namespace zizozova::bind {

namespace nb = nanobind;

namespace detail {
inline std::string_view piece(const std::string& s) { return s; }
inline std::string_view piece(std::string_view s) { return s; }
inline std::string_view piece(const char* s) { return s; }
template <std::integral T> std::string piece(T v) { return std::to_string(v); }

void fill(std::string& out, std::string_view& rest, std::string_view value);
}  // namespace detail

/// `text` with each "{}" replaced, in order, by one of `values` (text or integers).
template <class... A> std::string fmt(std::string_view text, const A&... values) {
    std::string out;
    out.reserve(text.size() + 16 * sizeof...(A));
    (detail::fill(out, text, detail::piece(values)), ...);
    out += text;
    return out;
}

[[noreturn]] void raise_text(PyObject* type, const std::string& text);

// Raising is cold and out of line, so that building a message stays out of the hot
// functions that check for errors.
template <class... A>
[[noreturn, gnu::cold, gnu::noinline]] void raise(PyObject* type, const char* text,
                                                  const A&... values) {
    raise_text(type, sizeof...(A) ? fmt(text, values...) : std::string(text));
}

/// Throws the pending Python error; for C-API calls that returned NULL / -1.
[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

/// Raises `type` with the text, its __cause__ the caught `cause`.
template <class... A>
[[noreturn, gnu::cold, gnu::noinline]] void raise_chained(nb::python_error& cause, PyObject* type,
                                                          const char* text, const A&... values) {
    const std::string full = fmt(text, values...);
    nb::raise_from(cause, type, "%s", full.c_str());
}

/// Raises `type` with the object `value` as its argument.
[[noreturn]] inline void raise_with(PyObject* type, nb::handle value) {
    PyErr_SetObject(type, value.ptr());
    raise_pending();
}

/// obj.<name>, or nothing when it has no such attribute; other errors propagate.
inline std::optional<nb::object> attr_if_any(nb::handle obj, PyObject* name) {
    if (PyObject* v = PyObject_GetAttr(obj.ptr(), name)) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    return std::nullopt;
}

/// OSError(err, text, filename), as the subclass the interpreter picks for `err`.
[[noreturn]] void raise_os(int err, const std::string& text, nb::handle filename);

/// Runs the clean-up `f`, a C-API call returning a new reference or NULL, while an error may
/// be on its way out: that error stays pending and one of the clean-up's own is dropped, as it
/// would only hide the first.
template <class F> void cleanup_keeping_error(F&& f) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(f());
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

/// Steals `p`; throws the pending error when it is NULL.
inline nb::object steal_or_raise(PyObject* p) {
    if (!p) raise_pending();
    return nb::steal(p);
}

/// fn(*args), positional only, raising what the call raised.
inline nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return steal_or_raise(
        PyObject_Vectorcall(fn, const_cast<PyObject* const*>(args.begin()), args.size(), nullptr));
}

/// Holds the cyclic garbage collector off for a database operation: the objects it makes
/// (h5py's file-object driver makes a memoryview per I/O call; an add, its keys, tuples and
/// buffered pairs) would otherwise start a collection of the whole (torch-sized) heap every
/// few hundred allocations. They are freed by reference count.
class GcPaused {
public:
    GcPaused() { was_enabled_ = PyGC_Disable() != 0; }
    GcPaused(const GcPaused&) = delete;
    GcPaused& operator=(const GcPaused&) = delete;
    ~GcPaused() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    bool was_enabled_ = false;
};

/// The truth value of `h`, raising what its __bool__ / __len__ raised.
inline bool truthy(nb::handle h) {
    const int t = PyObject_IsTrue(h.ptr());
    if (t < 0) raise_pending();
    return t != 0;
}

/// repr(h) as text, for messages (never throws; "<unprintable>" when repr fails).
std::string repr_text(nb::handle h);

/// str(h) as text, for messages (never throws; "<unprintable>" when str fails).
std::string str_text(nb::handle h);

/// The name of an object's type, for messages.
std::string type_name_of(nb::handle h);

/// Raises the exception for a record that failed to decode or encode; `record` is the
/// buffer that was read (empty when encoding).
[[noreturn]] void raise_record_error(core::RecordError e, std::span<const std::byte> record);

}  // namespace zizozova::bind
