// Exception helpers.
#include "mnemara/support/errors.hpp"

#include <cstring>

#include "mnemara/support/messages.hpp"

namespace zizozova::bind {

// Builds exception texts and throws them as nb::python_error, setting the Python error first
// because that exception picks up whatever is pending. fmt calls fill once per value: each call
// copies the text before the next "{}" and the value to `out`, then shortens `rest`, whose
// remainder fmt appends. Objects are described through text_or_unprintable, which swallows their
// errors, and raise_record_error turns a record's error code into an exception type and message.
void detail::fill(std::string& out, std::string_view& rest, std::string_view value) {
    const std::size_t at = rest.find("{}");
    if (at == std::string_view::npos) {
        rest = std::string_view();  // more values than places: a fault of the caller's text
        return;
    }
    out += rest.substr(0, at);
    out += value;
    rest.remove_prefix(at + 2);
}

void raise_text(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

void raise_os(int err, const std::string& text, nb::handle filename) {
    // OSError picks its subclass from the error number (BlockingIOError for EAGAIN, ...).
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", err, text.c_str(), filename.ptr());
    if (!exc) raise_pending();
    // The class is read from the instance, since calling OSError may have produced a subclass.
    // PyErr_SetObject takes its own reference, so ours is dropped before the throw.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

namespace {

std::string text_or_unprintable(PyObject* r) {
    const char* text = r ? PyUnicode_AsUTF8(r) : nullptr;
    // The UTF-8 buffer belongs to `r`, so it is copied before `r` is released.
    std::string out = text ? text : "<unprintable>";
    Py_XDECREF(r);
    if (!text) PyErr_Clear();
    return out;
}
}  // namespace

std::string repr_text(nb::handle h) { return text_or_unprintable(PyObject_Repr(h.ptr())); }

std::string str_text(nb::handle h) { return text_or_unprintable(PyObject_Str(h.ptr())); }

std::string type_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void raise_record_error(core::RecordError e, std::span<const std::byte> record) {
    using core::RecordError;
    constexpr std::size_t header = core::record_header_size;
    const std::size_t len = record.size();
    std::uint32_t nbytes = 0;
    // The byte length of the index part follows the one-byte type code, hence memcpy from an
    // unaligned address. For a record shorter than its header it stays 0.
    if (len >= header) std::memcpy(&nbytes, record.data() + 1, 4);
    switch (e) {
    case RecordError::unknown_type_code:
        raise(PyExc_IndexError, msg::record_type_code, static_cast<unsigned>(record[0]));
    case RecordError::truncated_header: raise(PyExc_ValueError, msg::record_truncated, header, len);
    case RecordError::index_part_not_whole:
        raise(PyExc_ValueError, msg::record_index_not_whole,
              core::width_of(static_cast<core::IndexType>(record[0])), nbytes);
    case RecordError::index_part_too_long:
        raise(PyExc_ValueError, msg::record_index_too_long, nbytes, len);
    case RecordError::value_part_odd:
        raise(PyExc_ValueError, msg::record_value_odd, len - header - nbytes);
    // Both byte lengths become counts: with an index width of 4, 12 index bytes and 8 value bytes
    // are reported as 3 against 4.
    case RecordError::count_mismatch:
        raise(PyExc_ValueError, msg::record_count_mismatch,
              nbytes / core::width_of(static_cast<core::IndexType>(record[0])),
              (len - header - nbytes) / 2);
    case RecordError::index_part_too_large: raise(PyExc_OverflowError, msg::record_too_large);
    default: raise(PyExc_AssertionError, msg::internal);
    }
}

}  // namespace zizozova::bind
