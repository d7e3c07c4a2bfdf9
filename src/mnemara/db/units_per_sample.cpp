// The units_per_sample setting of a database file.
#include "mnemara/db/units_per_sample.hpp"

#include <limits>
#include <optional>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

// The write at open and the later reads all go through this one name on the root; a file without
// it counts as 1.
constexpr const char* attribute = "units_per_sample";

/// An int (not a bool) from 1 to 2**63-1, or nothing.
std::optional<std::int64_t> positive_int64(nb::handle v) {
    // True and False have __index__ too, so without the bool test True would pass as 1.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) return std::nullopt;
    nb::object i = steal_or_raise(PyNumber_Index(v.ptr()));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // -1 is both a possible value and the error mark, so only a pending exception tells them
    // apart. An int beyond 64 bits sets overflow and raises nothing: 2**63 ends as nothing, just
    // as 0 or -5 does.
    if (n == -1 && PyErr_Occurred()) raise_pending();
    if (overflow != 0 || n < 1) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

}  // namespace

std::int64_t units_per_sample_argument(nb::handle value) {
    // 0 is outside the legal range, so it can stand for "not given" when the file is opened.
    if (value.is_none()) return 0;
    // Tested ahead of positive_int64, which returns nothing for a wrong type and a wrong range
    // alike; after this, nothing means out of range.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, msg::units_per_sample_type, type_name_of(value));
    const auto m = positive_int64(value);
    if (!m) raise(PyExc_ValueError, msg::units_per_sample_range, repr_text(value));
    return *m;
}

std::int64_t stored_units_per_sample(nb::handle file) {
    nb::object v = file.attr("attrs").attr("get")(attribute);
    if (v.is_none()) return 1;
    // A NumPy scalar of any integer kind, as h5py reads the attribute back.
    const auto m = positive_int64(v);
    if (!m) raise(PyExc_ValueError, msg::units_per_sample_stored, repr_text(v));
    return *m;
}

void open_units_per_sample(nb::handle self, nb::handle file, std::int64_t requested,
                           bool initialising) {
    if (initialising && requested > 1)
        file.attr("attrs")[attribute] = nb::handle(state().np).attr("int64")(requested);
    // Read after the write above, so a new file given 4 reads back 4 and passes the comparison. An
    // existing file storing 4 refuses 2, and accepts 0 and notes 4.
    const std::int64_t stored = stored_units_per_sample(file);
    if (requested != 0 && requested != stored)
        raise(PyExc_ValueError, msg::units_per_sample_differs, stored, requested);
    if (PyObject_SetAttr(self.ptr(), state().s_units_per_sample, nb::int_(stored).ptr()) != 0)
        raise_pending();
}

std::size_t units_per_sample_of(nb::handle self) {
    // A noted value that is missing or not a positive int64 falls through to the file.
    if (auto noted = attr_if_any(self, state().s_units_per_sample))
        if (const auto m = positive_int64(*noted)) return static_cast<std::size_t>(*m);
    return static_cast<std::size_t>(stored_units_per_sample(self.attr("file")));
}

nb::object units_per_sample_get(nb::handle self) {
    return nb::int_(static_cast<std::int64_t>(units_per_sample_of(self)));
}

}  // namespace zizozova::bind
