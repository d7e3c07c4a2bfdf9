// Raising Python exceptions from the bindings, and mapping core error codes.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <string>

#include "core/record.hpp"

namespace zizozova::bind {

namespace nb = nanobind;

[[noreturn]] inline void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw nb::python_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& text) {
    raise(type, text.c_str());
}

/// Throws the pending Python error; for C-API calls that returned NULL / -1.
[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

/// Steals `p`; throws the pending error when it is NULL.
inline nb::object steal_or_raise(PyObject* p) {
    if (!p) raise_pending();
    return nb::steal(p);
}

/// The truth value of `h`, raising what its __bool__ / __len__ raised.
inline bool truthy(nb::handle h) {
    const int t = PyObject_IsTrue(h.ptr());
    if (t < 0) raise_pending();
    return t != 0;
}

/// repr(h) as text, for messages (never throws; "<unprintable>" when repr fails).
std::string repr_text(nb::handle h);

/// The name of an object's type, for messages.
std::string type_name_of(nb::handle h);

/// Raises the exception for a record that failed to decode or encode; `record` is the
/// buffer that was read (empty when encoding).
[[noreturn]] void raise_record_error(core::RecordError e, std::span<const std::byte> record);

}  // namespace zizozova::bind
