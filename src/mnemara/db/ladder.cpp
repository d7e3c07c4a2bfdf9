// The index type ladder constants and get_dtype.
#include "mnemara/db/ladder.hpp"

#include <string>

#include "core/dtype_ladder.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

[[noreturn]] void raise_too_large(nb::handle val) {
    raise(PyExc_IndexError, msg::no_index_type, repr_text(val));
}

// `as_int` is what gets measured, while `val` is the caller's own object and is used only in the
// error text. For example, -5 is classed as negative and gives uint16 without a ladder lookup,
// 70000 gives uint32, and 2**64 raises IndexError.
core::IndexType ladder_of_int(nb::handle val, nb::handle as_int) {
    const IndexRange r = index_range(as_int);
    if (r.kind == IndexRange::too_large) raise_too_large(val);
    // Zero and negative values fit the narrowest type.
    return r.kind == IndexRange::negative ? core::IndexType::uint16
                                          : core::narrowest_index_type(r.value);
}

nb::object get_dtype(nb::handle val) {
    core::IndexType t;
    PyObject* o = val.ptr();
    // bool is a subclass of int, so True and False take this branch too.
    if (PyLong_Check(o)) {
        t = ladder_of_int(val, val);
    } else if (PyFloat_Check(o)) {
        const auto r = core::narrowest_index_type(PyFloat_AS_DOUBLE(o));
        if (!r) raise_too_large(val);
        t = *r;
    } else if (PyIndex_Check(o)) {
        // Integer-like objects such as NumPy scalars are converted exactly here, ahead of the
        // float fallback: as a double, 2**64-1 would round up to 2**64 and be refused.
        nb::object i = steal_or_raise(PyNumber_Index(o));
        t = ladder_of_int(val, i);
    } else {
        const double d = PyFloat_AsDouble(o);  // any other real number; TypeError otherwise
        // -1.0 is also a legitimate value, so only a pending exception marks a failed conversion.
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        const auto r = core::narrowest_index_type(d);
        if (!r) raise_too_large(val);
        t = *r;
    }
    return nb::str(core::name_of(t).data(), core::name_of(t).size());
}

}  // namespace

void bind_ladder(nb::module_& m, nb::handle np) {
    nb::list names;
    for (auto n : core::index_type_names) names.append(nb::str(n.data(), n.size()));
    m.attr("_idx_dtypes") = names;
    nb::dict map;
    // The map, the names and the maxima share one order, so a position found in one indexes the
    // others.
    for (std::size_t i = 0; i < names.size(); ++i) map[names[i]] = i;
    m.attr("_idx_dtypes_map") = map;
    nb::list maxes;
    for (const auto& n : names) maxes.append(np.attr("iinfo")(n).attr("max"));
    // The dtype is given outright because the largest maximum, 2**64-1, does not fit a signed
    // 64-bit integer.
    m.attr("_idx_dtype_maxes") = np.attr("array")(maxes, "dtype"_a = "uint64");
    SignedFunction<&get_dtype>::add_to(
        m, "get_dtype(val, /)",
        "The narrowest index element type ('uint16', 'uint32' or 'uint64') whose maximum is\n"
        ">= val; zero and negative values give 'uint16'.\n\n"
        "Raises IndexError above 2**64-1 and TypeError for a non-number or a keyword.");
}

}  // namespace zizozova::bind
