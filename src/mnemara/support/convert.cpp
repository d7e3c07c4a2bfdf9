// Python arguments to C++ values, one implementation of each rule.
#include "mnemara/support/convert.hpp"

#include <string>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {

// Turns loosely typed Python arguments into text, sample indexes, doubles and 32-bit counts. An
// index takes two steps: as_index obtains an int object, then index_range places it against the
// unsigned 64-bit range, reading the sign from the object's own layout, so it must be given
// nothing but an int. Where callers report a misfit differently, the result says so and the error
// indicator is left clear; to_double, to_count and require_text throw instead.
std::optional<std::string> utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(s, static_cast<std::size_t>(n));
}

std::optional<nb::object> as_index(nb::handle o) {
    if (PyLong_Check(o.ptr())) return nb::borrow(o);
    if (!PyIndex_Check(o.ptr())) return std::nullopt;
    return steal_or_raise(PyNumber_Index(o.ptr()));
}

IndexRange index_range(nb::handle as_int) {
    // The sign goes first because PyLong_AsUnsignedLongLong raises OverflowError for negative ints
    // too, so -1 would otherwise come out as too_large.
    if (internals::long_sign(as_int.ptr()) < 0) return {IndexRange::negative, 0};
    const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
    // 2**64-1 equals the error return, so only a pending error tells them apart: 2**64-1 is
    // in_range, 2**64 is too_large.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_pending();
        PyErr_Clear();
        return {IndexRange::too_large, 0};
    }
    return {IndexRange::in_range, static_cast<std::uint64_t>(v)};
}

double to_double(nb::handle v) {
    PyObject* o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    nb::object item;
    if (PyObject_TypeCheck(o, state().ndarray)) {
        // NumPy 2 refuses float() of a one-element array with dimensions; the database
        // passes exactly such a query, so convert its single element.
        nb::object size = steal_or_raise(PyObject_GetAttr(o, state().s_size));
        int overflow = 0;
        if (PyLong_Check(size.ptr()) && PyLong_AsLongAndOverflow(size.ptr(), &overflow) == 1) {
            // `item` owns the element while `o` merely borrows it, so it has to live until the
            // conversion below is done.
            item = steal_or_raise(PyObject_CallMethodNoArgs(o, state().s_item));
            o = item.ptr();
        }
    }
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) raise_pending();
    return d;
}

std::int32_t to_count(nb::handle k) {
    nb::object as_long;
    PyObject* o = k.ptr();
    if (!PyLong_Check(o)) {
        PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
        if (!nm || (!nm->nb_int && !nm->nb_index)) raise(PyExc_TypeError, msg::integer_required);
        as_long = steal_or_raise(PyNumber_Long(o));  // truncates toward zero, as int() does
        o = as_long.ptr();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    if (overflow) raise(PyExc_OverflowError, msg::long_too_large);
    // 2147483648 fits a long long and passes the overflow test above, but is refused here.
    if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
    return static_cast<std::int32_t>(v);
}

void require_text(nb::handle v, const char* what) {
    if (!v.is_none() && !PyUnicode_Check(v.ptr()))
        raise(PyExc_TypeError, msg::text_required, what, type_name_of(v));
}

}  // namespace zizozova::bind
