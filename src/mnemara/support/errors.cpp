// Exception helpers.
#include "mnemara/support/errors.hpp"

#include <cstring>

namespace zizozova::bind {

std::string repr_text(nb::handle h) {
    PyObject* r = PyObject_Repr(h.ptr());
    const char* text = r ? PyUnicode_AsUTF8(r) : nullptr;
    std::string out = text ? text : "<unprintable>";
    Py_XDECREF(r);
    if (!text) PyErr_Clear();
    return out;
}

std::string type_name_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void raise_record_error(core::RecordError e, std::span<const std::byte> record) {
    using core::RecordError;
    const std::size_t len = record.size();
    std::uint32_t nbytes = 0;
    if (len >= 5) std::memcpy(&nbytes, record.data() + 1, 4);
    const std::string n = std::to_string(nbytes), l = std::to_string(len);
    switch (e) {
    case RecordError::unknown_type_code:
        raise(PyExc_IndexError,
              "Table record type code must be 0 (uint16), 1 (uint32) or 2 (uint64), got " +
                  std::to_string(static_cast<unsigned>(record[0])) + ".");
    case RecordError::truncated_header:
        raise(PyExc_ValueError,
              "Table record is shorter than its 5-byte header, got " + l + " bytes.");
    case RecordError::index_part_not_whole: {
        const auto w = core::width_of(static_cast<core::IndexType>(record[0]));
        raise(PyExc_ValueError, "Table record index byte count must be a multiple of " +
                                    std::to_string(w) + ", got " + n + ".");
    }
    case RecordError::index_part_too_long:
        raise(PyExc_ValueError, "Table record index byte count " + n +
                                    " runs past the end of the " + l + "-byte record.");
    case RecordError::value_part_odd:
        raise(PyExc_ValueError, "Table record value part must have an even length, got " +
                                    std::to_string(len - 5 - nbytes) + " bytes.");
    case RecordError::count_mismatch:
        raise(PyExc_ValueError,
              "Table record must hold as many values as indices, got " +
                  std::to_string(nbytes / core::width_of(static_cast<core::IndexType>(record[0]))) +
                  " indices and " + std::to_string((len - 5 - nbytes) / 2) + " values.");
    case RecordError::index_part_too_large:
        raise(PyExc_OverflowError,
              "Table is too large for a record: its index part would exceed 4294967295 bytes.");
    default: raise(PyExc_AssertionError, "zizozova internal error");
    }
}

}  // namespace zizozova::bind
