// Activation arrays to (samples, units), and each sample's strongest unit.
#include "mnemara/db/preproc.hpp"

#include <algorithm>
#include <string>

#include "core/unit_select.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// The picks of NumPy's selection, units and values in row order, as the core gives them.
void store_picks(nb::handle unit_array, nb::handle value_array, LayerPick& out) {
    nb::list units = nb::list(unit_array.attr("reshape")(-1).attr("tolist")());
    nb::list values = nb::list(value_array.attr("reshape")(-1).attr("tolist")());
    const std::size_t n = units.size();
    if (values.size() != n) raise(PyExc_AssertionError, msg::internal);
    out.unit.resize(n);
    out.value.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        out.unit[r] = nb::cast<std::int64_t>(units[r]);
        const double d = PyFloat_AsDouble(values[r].ptr());
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        out.value[r] = d;
    }
}

/// Any other element type (complex, object, long double, byte-swapped...): NumPy's own
/// argmax and take_along_axis, then float() of each picked value.
void pick_with_numpy(nb::handle rows2d, LayerPick& out) {
    nb::handle np(state().np);
    nb::object amx = rows2d.attr("argmax")("axis"_a = -1);
    nb::object col = np.attr("expand_dims")(amx, "axis"_a = -1);
    nb::object mxs = np.attr("take_along_axis")(rows2d, col, "axis"_a = -1);
    store_picks(amx, mxs, out);
}

/// The same for several units per row: a stable sort of each row reversed, read backwards,
/// puts NaNs first and equal values in unit order (NumPy sorts NaN last), as the core does.
void pick_top_with_numpy(nb::handle rows2d, std::size_t m, LayerPick& out) {
    nb::handle np(state().np);
    nb::object cols = rows2d.attr("shape")[1];
    nb::object reversed = rows2d[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                nb::slice(nb::none(), nb::none(), nb::int_(-1)))];
    nb::object order = np.attr("argsort")(reversed, "axis"_a = -1, "kind"_a = "stable");
    nb::object top = order[nb::make_tuple(
        nb::slice(nb::none(), nb::none(), nb::none()),
        nb::slice(nb::none(), nb::int_(-static_cast<Py_ssize_t>(m) - 1), nb::int_(-1)))];
    nb::object unit = steal_or_raise(PyNumber_Subtract(
        steal_or_raise(PyNumber_Subtract(cols.ptr(), nb::int_(1).ptr())).ptr(), top.ptr()));
    nb::object vals = np.attr("take_along_axis")(rows2d, unit, "axis"_a = -1);
    store_picks(unit, vals, out);
}

/// Runs the core's selection: each row's strongest unit, or its `out.per_row` strongest.
void select_units(const core::Strided2D& a, LayerPick& out) {
    out.unit.resize(a.rows * out.per_row);
    out.value.resize(a.rows * out.per_row);
    if (a.rows == 0) return;
    if (out.per_row == 1) {
        core::argmax_rows(a, out.unit.data(), out.value.data());
    } else if (!core::top_units_rows(a, out.per_row, out.unit.data(), out.value.data())) {
        raise(PyExc_AssertionError, msg::internal);  // per_row is at most the row's units
    }
}

/// "image" on a C-contiguous array of three or more axes: its rows are already the flattened
/// samples, so the units are picked from its own buffer without a reshaped view. False, with
/// nothing picked, for anything else (the caller reshapes as usual).
bool pick_units_flat(nb::handle arr, LayerPick& out) {
    Buffer buf;
    buf.acquire(arr, PyBUF_RECORDS_RO);
    const Py_buffer& v = buf.view();
    const auto kind = elem_kind_of(v.format, v.itemsize);
    if (v.ndim < 3 || !kind || !PyBuffer_IsContiguous(&v, 'C')) return false;
    std::size_t cols = 1;
    for (int d = 1; d < v.ndim; ++d) cols *= static_cast<std::size_t>(v.shape[d]);
    const auto rows = static_cast<std::size_t>(v.shape[0]);
    if (cols == 0) return false;  // NumPy reports empty rows its own way
    core::Strided2D a;
    a.base = static_cast<const std::byte*>(v.buf);
    a.kind = *kind;
    a.rows = rows;
    a.cols = cols;
    a.col_stride = v.itemsize;
    a.row_stride = static_cast<std::ptrdiff_t>(cols) * v.itemsize;
    out.units = cols;
    out.per_row = std::min(out.per_row, cols);
    select_units(a, out);
    return true;
}

void pick_units(nb::handle reduced, LayerPick& out) {
    Buffer buf;
    buf.acquire(reduced, PyBUF_RECORDS_RO);
    const Py_buffer& v = buf.view();
    const auto kind = elem_kind_of(v.format, v.itemsize);
    const bool direct = (v.ndim == 1 || v.ndim == 2) && kind;
    core::Strided2D a;
    if (direct) {
        a.base = static_cast<const std::byte*>(v.buf);
        a.kind = *kind;
        if (v.ndim == 1) {  // one row of n units
            a.rows = 1;
            a.cols = static_cast<std::size_t>(v.shape[0]);
            a.col_stride = v.strides[0];
        } else {
            a.rows = static_cast<std::size_t>(v.shape[0]);
            a.cols = static_cast<std::size_t>(v.shape[1]);
            a.row_stride = v.strides[0];
            a.col_stride = v.strides[1];
        }
    }
    if (!direct || (a.cols == 0 && a.rows > 0)) {
        // NumPy reports an empty row its own way; other element types are its to compare.
        buf.release();
        nb::object rows2d = v.ndim == 1 ? nb::handle(state().np).attr("expand_dims")(reduced, 0)
                                        : nb::borrow(reduced);
        if (out.per_row == 1)
            pick_with_numpy(rows2d, out);
        else
            pick_top_with_numpy(rows2d, out.per_row, out);
        return;
    }
    select_units(a, out);
}

/// A sample needs at least one unit to have a strongest one.
void check_has_units(nb::handle name, nb::handle reduced) {
    nb::object shape = reduced.attr("shape");
    const std::size_t nd = nb::len(shape);
    if (nd == 0) return;
    const Py_ssize_t units = nb::cast<Py_ssize_t>(shape[nd - 1]);
    const Py_ssize_t rows = nd == 1 ? 1 : nb::cast<Py_ssize_t>(shape[0]);
    if (units == 0 && rows > 0)
        raise(PyExc_ValueError, msg::acts_no_units, repr_text(name),
              repr_text(reduced.attr("shape")));
}

}  // namespace

void require_stored_preprocessor(nb::handle p) {
    if (!PyUnicode_Check(p.ptr()))
        raise(PyExc_TypeError, msg::preproc_stored_not_text, type_name_of(p));
}

nb::object preprocess(nb::handle arr, nb::handle preproc) {
    const Py_ssize_t ndim = nb::cast<Py_ssize_t>(arr.attr("ndim"));
    if (ndim == 0) raise_with(PyExc_AssertionError, nb::none());
    if (ndim == 1) return nb::handle(state().np).attr("expand_dims")(arr, 0);
    if (ndim == 2) return nb::borrow(arr);
    if (PyUnicode_Check(preproc.ptr())) {
        if (PyUnicode_CompareWithASCIIString(preproc.ptr(), "image") == 0)
            return arr.attr("reshape")(arr.attr("shape")[0], -1);
        if (PyUnicode_CompareWithASCIIString(preproc.ptr(), "text") == 0) {
            nb::list axes;
            for (Py_ssize_t i = 1; i < ndim - 1; ++i) axes.append(i);
            return nb::handle(state().np).attr("max")(arr, "axis"_a = nb::tuple(axes));
        }
        if (PyUnicode_GetLength(preproc.ptr()) == 0)
            raise(PyExc_ValueError, msg::preproc_not_specified);
    } else if (preproc.is_none()) {
        raise(PyExc_ValueError, msg::preproc_not_specified);
    }
    raise(PyExc_ValueError, msg::preproc_invalid, nb::str(preproc).c_str());
}

LayerPick reduce_layer(nb::handle name, nb::handle arr, nb::handle preproc,
                       std::size_t units_per_sample) {
    auto& st = state();
    LayerPick out;
    out.per_row = units_per_sample;
    out.name = nb::borrow(name);
    out.name_text = PyUnicode_Check(name.ptr())
                        ? nb::borrow(name)
                        : steal_or_raise(PyObject_Format(name.ptr(), nullptr));
    check_layer_name(name, out.name_text);
    if (!PyObject_TypeCheck(arr.ptr(), st.ndarray))
        raise(PyExc_TypeError, msg::acts_not_ndarray, repr_text(name), type_name_of(arr));
    require_stored_preprocessor(preproc);
    const Py_ssize_t ndim = nb::cast<Py_ssize_t>(arr.attr("ndim"));
    if (ndim >= 3 && PyUnicode_CompareWithASCIIString(preproc.ptr(), "image") == 0 &&
        pick_units_flat(arr, out))
        return out;
    // One and two axes need no reshaping: read the array itself.
    nb::object reduced = ndim == 1 || ndim == 2 ? nb::borrow(arr) : preprocess(arr, preproc);
    if (ndim == 0) preprocess(arr, preproc);  // raises
    check_has_units(name, reduced);
    nb::object shape = reduced.attr("shape");
    const std::size_t nd = nb::len(shape);
    out.units = nd ? nb::cast<std::size_t>(shape[nd - 1]) : 0;
    // A row cannot give more units than it has (nor fewer than one: checked above).
    out.per_row = std::max<std::size_t>(1, std::min(out.per_row, out.units));
    pick_units(reduced, out);
    return out;
}

}  // namespace zizozova::bind
