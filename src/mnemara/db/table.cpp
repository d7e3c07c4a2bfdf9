// Table: append buffers, flush, nearest-value search and the record form.
#include "mnemara/db/table.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/table_core.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

/// A table's state lives in `__slots__` (plus a `__dict__` for anything else a caller
/// attaches). From Python they are ordinary instance attributes; here, for a plain Table,
/// they are pointers at fixed offsets, so the per-sample `add` reaches its two lists and the
/// flag without an attribute lookup. Subclass instances go through the attribute protocol,
/// so properties a subclass defines over these names are honoured.
///
/// `_search_fn` itself is a class property over the slot `_search_fn_name`, which holds the
/// name of the typed method; the property turns it into the bound method on access. Storing
/// the bound method would make every table a reference cycle, freed only by the cyclic
/// collector, so tables dropped by the database would linger until a collection runs.
enum Slot : int {
    slot_idxs,
    slot_vals,
    slot_idxs_buffer,
    slot_vals_buffer,
    slot_flushed,
    slot_search_fn_name,
    slot_count
};
Py_ssize_t slot_offset[slot_count];
PyObject* slot_names[slot_count];  // interned, kept by state()

PyObject* slot_name(int s) { return slot_names[s]; }

inline bool is_plain_table(nb::handle self) { return Py_TYPE(self.ptr()) == state().table_type; }

/// The slot that the interned `name` designates, or -1.
inline int slot_of(PyObject* name) {
    for (int s = 0; s < slot_count; ++s)
        if (name == slot_names[s]) return s;
    return -1;
}

PyObject** slot_ptr(nb::handle self, int s) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self.ptr()) + slot_offset[s]);
}

nb::object get(nb::handle obj, PyObject* name) {
    if (is_plain_table(obj))
        if (const int s = slot_of(name); s >= 0) {
            PyObject* v = *slot_ptr(obj, s);
            if (!v)
                raise(PyExc_AttributeError, msg::no_attribute, type_name_of(obj), str_text(name));
            return nb::borrow(v);
        }
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name));
}

void set(nb::handle obj, PyObject* name, nb::handle value) {
    if (is_plain_table(obj))
        if (const int s = slot_of(name); s >= 0) {
            PyObject** p = slot_ptr(obj, s);
            PyObject* old = *p;
            *p = nb::handle(value).inc_ref().ptr();
            Py_XDECREF(old);  // may run arbitrary code: the slot is already consistent
            return;
        }
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) raise_pending();
}

/// Reads the slot offsets from the member descriptors that `__slots__` made.
void find_slots(nb::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    for (int s = 0; s < slot_count; ++s) {
        nb::object d = steal_or_raise(PyObject_GetAttr(cls.ptr(), slot_name(s)));
        slot_offset[s] = internals::slot_offset(d.ptr(), type);
        if (slot_offset[s] < 0) raise(PyExc_AssertionError, msg::internal);
    }
}

void store_search_fn(nb::handle self, core::IndexType type) {
    auto& st = state();
    set(self, st.s_search_fn_name, st.s_typed_search[static_cast<int>(type)]);
}

/// What `_search_fn_name` holds (a typed method's name or a caller's own callable).
nb::object stored_search_fn(nb::handle self) {
    std::optional<nb::object> v;
    if (!is_plain_table(self))
        v = attr_if_any(self, state().s_search_fn_name);
    else if (PyObject* slot = *slot_ptr(self, slot_search_fn_name))
        v = nb::borrow(slot);
    if (!v) raise(PyExc_AttributeError, msg::no_attribute, type_name_of(self), "_search_fn");
    return *v;
}

/// The ladder type whose typed method `stored` names, or -1 for anything else.
int typed_search_of(nb::handle stored) {
    auto& st = state();
    for (int t = 0; t < 3; ++t)
        if (stored.ptr() == st.s_typed_search[t]) return t;
    // An equal name that is not our interned object (a copy, an unpickled table).
    if (PyUnicode_CheckExact(stored.ptr()))
        for (int t = 0; t < 3; ++t)
            if (PyUnicode_Compare(stored.ptr(), st.s_typed_search[t]) == 0) return t;
    return -1;
}

/// Sample indices waiting in the buffer, as uint64, and their largest value.
struct Pending {
    std::vector<std::uint64_t> idx;
    std::vector<float> vals;
    std::uint64_t max = 0;
};

/// Converts every buffered pair. Runs the objects' own __index__ / __float__, so it comes
/// before any array is borrowed; works on snapshots, so callbacks that change the lists
/// cannot move memory under it.
/// The common case of convert_pending: plain lists of exact ints in range and exact floats,
/// read in place, since converting them runs no code. Empty for anything else.
std::optional<Pending> convert_plain_pending(nb::handle ibuf, nb::handle vbuf) {
    if (!PyList_CheckExact(ibuf.ptr()) || !PyList_CheckExact(vbuf.ptr())) return std::nullopt;
    const Py_ssize_t m = PyList_GET_SIZE(ibuf.ptr());
    if (PyList_GET_SIZE(vbuf.ptr()) != m) return std::nullopt;
    Pending p;
    p.idx.resize(static_cast<std::size_t>(m));
    p.vals.resize(static_cast<std::size_t>(m));
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* o = PyList_GET_ITEM(ibuf.ptr(), i);
        PyObject* v = PyList_GET_ITEM(vbuf.ptr(), i);
        if (!PyLong_CheckExact(o) || !PyFloat_CheckExact(v)) return std::nullopt;
        const IndexRange r = index_range(o);
        if (r.kind != IndexRange::in_range) return std::nullopt;
        p.idx[static_cast<std::size_t>(i)] = r.value;
        if (r.value > p.max) p.max = r.value;
        p.vals[static_cast<std::size_t>(i)] = static_cast<float>(PyFloat_AS_DOUBLE(v));
    }
    return p;
}

Pending convert_pending(nb::handle ibuf, nb::handle vbuf) {
    if (std::optional<Pending> p = convert_plain_pending(ibuf, vbuf)) return std::move(*p);
    nb::object is = steal_or_raise(PySequence_Tuple(ibuf.ptr()));
    nb::object vs = steal_or_raise(PySequence_Tuple(vbuf.ptr()));
    const Py_ssize_t m = PyTuple_GET_SIZE(is.ptr());
    if (PyTuple_GET_SIZE(vs.ptr()) != m)
        raise(PyExc_ValueError, msg::buffer_length_mismatch, m, PyTuple_GET_SIZE(vs.ptr()));
    Pending p;
    p.idx.resize(static_cast<std::size_t>(m));
    p.vals.resize(static_cast<std::size_t>(m));
    bool too_large = false;
    PyObject* negative = nullptr;
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* o = PyTuple_GET_ITEM(is.ptr(), i);
        nb::object as_int = PyLong_Check(o) ? nb::borrow(o) : steal_or_raise(PyNumber_Index(o));
        const IndexRange r = index_range(as_int);
        if (r.kind == IndexRange::negative) {
            if (!negative) negative = o;
            continue;
        }
        if (r.kind == IndexRange::too_large) {
            too_large = true;
            continue;
        }
        p.idx[static_cast<std::size_t>(i)] = r.value;
        if (r.value > p.max) p.max = r.value;
    }
    if (too_large) raise(PyExc_IndexError, msg::buffered_index_too_large);
    if (negative) raise(PyExc_ValueError, msg::negative_index, repr_text(negative));
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* o = PyTuple_GET_ITEM(vs.ptr(), i);
        const double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        p.vals[static_cast<std::size_t>(i)] = static_cast<float>(d);
    }
    return p;
}

void clear_list(nb::handle lst) {
    if (PyList_CheckExact(lst.ptr())) {
        if (PyList_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0) raise_pending();
    } else {
        steal_or_raise(PyObject_CallMethod(lst.ptr(), "clear", nullptr));
    }
}

void check_same_length(const ArrayView& idxs, const ArrayView& vals) {
    if (idxs.size != vals.size)
        raise(PyExc_ValueError, msg::table_length_mismatch, idxs.size, vals.size);
}

core::IndexView index_view(const ArrayView& v, core::IndexType t) {
    return core::IndexView{v.data, t, v.size};
}

/// Borrows `idxs` as any ladder type (ValueError otherwise).
core::IndexType borrow_index(ArrayView& view, nb::handle obj) {
    view.borrow(obj, "idxs");
    const auto t = index_type_of(view.elem);
    if (view.ndim != 1 || !t) raise(PyExc_ValueError, msg::idxs_ladder);
    return *t;
}

nb::object search_typed(nb::handle self, core::IndexType type, double val, std::int32_t k) {
    auto& st = state();
    nb::object idxs_obj = get(self, st.s_idxs), vals_obj = get(self, st.s_vals);
    const float query = static_cast<float>(val);
    PyObject* const idtype = dtype_of(type);
    // The nearest window's indices and scores, in two new arrays. Allocating calls into
    // NumPy: `still_valid` then says whether the memory read is still the arrays' own.
    const auto answer = [&](const std::byte* is, std::span<const float> vs,
                            auto&& still_valid) -> std::optional<nb::object> {
        const core::Window w = core::nearest_window(vs, query, k);
        std::byte *out_i = nullptr, *out_s = nullptr;
        nb::object ri = new_array(idtype, w.size(), &out_i);
        nb::object rs = new_array(st.float32, w.size(), &out_s);
        if (!still_valid()) return std::nullopt;
        const std::size_t width = core::width_of(type);
        if (w.size()) std::memcpy(out_i, is + w.lo * width, w.size() * width);
        auto* scores = reinterpret_cast<float*>(out_s);
        for (std::size_t j = 0; j < w.size(); ++j)
            scores[j] = core::nearness_score(vs[w.lo + j], query);
        return steal_or_raise(PyTuple_Pack(2, ri.ptr(), rs.ptr()));
    };
    // Common case: plain contiguous arrays, read from their fields without a buffer export,
    // and used only if they are still exactly what they were once the answer is allocated.
    if (const auto pi = peek_1d(idxs_obj, idtype), pv = peek_1d(vals_obj, st.float32);
        pi && pv && pi->size == pv->size) {
        const std::span<const float> vs(reinterpret_cast<const float*>(pv->data), pv->size);
        if (auto r = answer(pi->data, vs, [&] {
                return peek_1d(idxs_obj, idtype) == pi && peek_1d(vals_obj, st.float32) == pv;
            }))
            return *r;
    }
    ArrayView idxs, vals;
    borrow_exact(idxs, idxs_obj, "idxs", elem_of(type));
    borrow_exact(vals, vals_obj, "vals", ElemKind::float32);
    check_same_length(idxs, vals);
    // Both held views pin their arrays' memory across the allocations.
    return *answer(idxs.data, vals.as<float>(), [] { return true; });
}

void table_init(nb::handle self, nb::handle idxs, nb::handle vals) {
    auto& st = state();
    std::byte* unused = nullptr;
    nb::object i = idxs.is_none() ? new_array(st.index_dtype[0], 0, &unused) : nb::borrow(idxs);
    set(self, st.s_idxs, i);
    nb::object v = vals.is_none() ? new_array(st.float32, 0, &unused) : nb::borrow(vals);
    set(self, st.s_vals, v);
    // The method is looked up by its dtype's name, so an array of another type fails here.
    nb::object dtype = get(i, st.s_dtype);
    int known = -1;
    for (int t = 0; t < 3; ++t)
        if (dtype.ptr() == st.index_dtype[t]) known = t;
    if (known >= 0) {
        store_search_fn(self, static_cast<core::IndexType>(known));
    } else {  // dtype.name runs Python code: only off the common path
        nb::object name = get(dtype, st.s_name);
        nb::object method = steal_or_raise(PyUnicode_Concat(nb::str("_search_").ptr(), name.ptr()));
        set(self, st.s_search_fn, steal_or_raise(PyObject_GetAttr(self.ptr(), method.ptr())));
    }
    set(self, st.s_idxs_buffer, steal_or_raise(PyList_New(0)));
    set(self, st.s_vals_buffer, steal_or_raise(PyList_New(0)));
    set(self, st.s_flushed, Py_True);
}

nb::object table_nbytes(nb::handle self) {
    auto& st = state();
    nb::object idxs = get(self, st.s_idxs), vals = get(self, st.s_vals);
    const Py_ssize_t width = nb::cast<Py_ssize_t>(idxs.attr("itemsize"));
    const Py_ssize_t ib = PyObject_Length(get(self, st.s_idxs_buffer).ptr());
    if (ib < 0) raise_pending();
    const Py_ssize_t vb = PyObject_Length(get(self, st.s_vals_buffer).ptr());
    if (vb < 0) raise_pending();
    const Py_ssize_t total = static_cast<Py_ssize_t>(core::record_header_size) +
                             nb::cast<Py_ssize_t>(idxs.attr("nbytes")) +
                             nb::cast<Py_ssize_t>(vals.attr("nbytes")) + width * ib + 4 * vb;
    return steal_or_raise(PyLong_FromSsize_t(total));
}

nb::object search_fn_get(nb::handle self) {
    nb::object v = stored_search_fn(self);
    if (typed_search_of(v) >= 0) return get(self, v.ptr());
    return v;
}

PyMethodDef typed_defs[3];

void search_fn_set(nb::handle self, nb::handle value) {
    auto& st = state();
    PyObject* store = value.ptr();
    PyObject* v = value.ptr();
    // Our own bound typed method is kept by name, to keep the table free of cycles.
    if (PyCFunction_Check(v) && PyCFunction_GET_SELF(v) == self.ptr())
        for (int t = 0; t < 3; ++t)
            if (PyCFunction_GET_FUNCTION(v) == typed_defs[t].ml_meth) store = st.s_typed_search[t];
    set(self, st.s_search_fn_name, store);
}

void search_fn_del(nb::handle self) {
    stored_search_fn(self);  // AttributeError naming _search_fn when absent
    if (PyObject_DelAttr(self.ptr(), state().s_search_fn_name) != 0) raise_pending();
}

constexpr const char* add_params[] = {"idx", "val"};
constexpr const char* search_params[] = {"val", "k"};

/// The call made once per sample and layer, taken without the general path's checks: a plain
/// table, an int index that is not negative, a float value, two distinct plain lists that
/// both have room (the general path grows them). No Python code can run before both appends
/// are done. False, with nothing changed, for anything else.
inline bool add_common(PyObject* self, PyObject* idx, PyObject* val) {
    if (Py_TYPE(self) != state().table_type || !PyLong_CheckExact(idx) ||
        !PyFloat_CheckExact(val) || internals::long_sign(idx) < 0)
        return false;
    PyObject* ib = *slot_ptr(self, slot_idxs_buffer);
    PyObject* vb = *slot_ptr(self, slot_vals_buffer);
    if (!ib || !vb || ib == vb || !PyList_CheckExact(ib) || !PyList_CheckExact(vb) ||
        !internals::list_has_room(ib) || !internals::list_has_room(vb))
        return false;
    internals::list_append_in_room(ib, idx);
    internals::list_append_in_room(vb, val);
    PyObject** flag = slot_ptr(self, slot_flushed);
    if (PyObject* old = *flag; old != Py_False) {
        *flag = Py_NewRef(Py_False);
        Py_XDECREF(old);  // may run arbitrary code: the table is already consistent
    }
    return true;
}

[[gnu::noinline]] PyObject* add_general(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* out[2];
        PyObject* const* a = bind_args("add", args, nargs, kwnames, add_params, out);
        table_add(self, a[0], a[1]);
        Py_RETURN_NONE;
    });
}

// The common call stays free of the general path's frame (saved registers, the exception
// landing pads), which it would otherwise pay for on every call.
PyObject* fast_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!kwnames && nargs == 2 && add_common(self, args[0], args[1])) Py_RETURN_NONE;
    return add_general(self, args, nargs, kwnames);
}

PyObject* fast_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* out[2];
        PyObject* const* a = bind_args("search", args, nargs, kwnames, search_params, out);
        return table_search(self, a[0], a[1]).release().ptr();
    });
}

template <core::IndexType T>
PyObject* fast_search_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* out[2];
        PyObject* const* a = bind_args(typed_defs[static_cast<int>(T)].ml_name, args, nargs,
                                       kwnames, search_params, out);
        const double v = to_double(a[0]);
        const std::int32_t count = to_count(a[1]);
        return search_typed(self, T, v, count).release().ptr();
    });
}

constexpr int fast_flags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef add_def = {
    "add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_add)), fast_flags,
    "add($self, /, idx, val)\n--\n\n"
    "Append one (sample index, value) pair to the buffers.\n\n"
    "val is converted with float(); idx is kept as given.\n"
    "Raises TypeError when val is not a real number and ValueError when idx is a\n"
    "negative integer; nothing is appended then."};

PyMethodDef search_def = {
    "search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_search)), fast_flags,
    "search($self, /, val, k)\n--\n\n"
    "The min(k, n) stored samples whose values lie nearest to val (rounded to float32),\n"
    "as (indices, scores) in no defined order, scored max(0, 1 - |s - val| / (2|s|)).\n"
    "Flushes pending pairs first, then calls _search_fn.\n\n"
    "Raises TypeError for a non-number val or k, OverflowError for k outside the 32-bit\n"
    "range, ValueError when idxs and vals differ in length."};

/// ValueError for a negative integer index; other objects pass unchecked (the flush
/// judges them). Runs the index's own __index__, so it comes before any state is read.
void check_index(nb::handle idx) {
    const auto as_int = as_index(idx);
    if (as_int && index_range(*as_int).kind == IndexRange::negative)
        raise(PyExc_ValueError, msg::negative_index, repr_text(idx));
}

void append(nb::handle lst, nb::handle item) {
    if (PyList_CheckExact(lst.ptr())) {
        if (PyList_Append(lst.ptr(), item.ptr()) != 0) raise_pending();
    } else {
        steal_or_raise(PyObject_CallMethodOneArg(lst.ptr(), state().s_append, item.ptr()));
    }
}

/// Appends the pair; `val` is already a float object. `checked`: `idx` is known to be an
/// integer of at least 0 (a filed sample's index).
void add_pair(nb::handle self, nb::handle idx, nb::handle val, bool checked = false) {
    auto& st = state();
    if (!checked) check_index(idx);
    if (is_plain_table(self)) {
        // The common case, once per sample and layer: two plain lists in the slots. No
        // Python code runs between reading the slots and the appends.
        PyObject* ib = *slot_ptr(self, slot_idxs_buffer);
        PyObject* vb = *slot_ptr(self, slot_vals_buffer);
        if (ib && vb && PyList_CheckExact(ib) && PyList_CheckExact(vb)) {
            if (!internals::list_append(ib, idx.ptr())) raise_pending();
            if (!internals::list_append(vb, val.ptr())) {
                // Keep the buffers parallel.
                const Py_ssize_t n = PyList_GET_SIZE(ib);
                if (n > 0 && PyList_GET_ITEM(ib, n - 1) == idx.ptr())
                    PyList_SetSlice(ib, n - 1, n, nullptr);
                raise_pending();
            }
            PyObject** flag = slot_ptr(self, slot_flushed);
            if (*flag != Py_False) {
                PyObject* old = *flag;
                *flag = nb::handle(Py_False).inc_ref().ptr();
                Py_XDECREF(old);
            }
            return;
        }
    }
    nb::object ib = get(self, st.s_idxs_buffer);
    nb::object vb = get(self, st.s_vals_buffer);  // both found before either grows
    append(ib, idx);
    append(vb, val);
    set(self, st.s_flushed, Py_False);
}

/// Flushes when `_flushed` says so, through `self._flush()` so that a subclass's override
/// runs; a plain table takes the direct call.
void flush_if_pending(nb::handle self) {
    if (table_is_flushed(self)) return;
    if (is_plain_table(self))
        table_flush(self);
    else
        steal_or_raise(PyObject_CallMethodNoArgs(self.ptr(), state().s_flush));
}

/// Puts `pairs` back into the buffer the table held when it was saved: in place when it is
/// still that list, so that callers holding the list see the restored contents.
void restore_buffer(nb::handle self, PyObject* name, nb::handle saved, nb::handle pairs) {
    nb::object now = get(self, name);
    if (now.ptr() == saved.ptr() && PyList_CheckExact(saved.ptr())) {
        if (PyList_SetSlice(saved.ptr(), 0, PyList_GET_SIZE(saved.ptr()), pairs.ptr()) != 0)
            raise_pending();
        return;
    }
    set(self, name, pairs);
}

/// Puts back a buffer saved by its length: the pairs appended since are dropped.
void cut_buffer(nb::handle self, PyObject* name, nb::handle saved, Py_ssize_t len) {
    nb::object now = get(self, name);
    if (now.ptr() != saved.ptr()) set(self, name, saved);
    if (PyList_CheckExact(saved.ptr()) && PyList_GET_SIZE(saved.ptr()) > len &&
        PyList_SetSlice(saved.ptr(), len, PyList_GET_SIZE(saved.ptr()), nullptr) != 0)
        raise_pending();
}

/// Replaces the table's arrays by new ones, of the index type its pending pairs `p` need,
/// holding what `merge(stored idxs, stored vals, out idxs, out vals)` writes, and empties the
/// buffers. Changes nothing and returns false when `fits(type, size)` refuses the result.
template <class Fits, class Merge>
bool replace_arrays(nb::handle self, nb::handle ibuf, nb::handle vbuf, const Pending& p,
                    Fits&& fits, Merge&& merge) {
    auto& st = state();
    nb::object idxs_obj = get(self, st.s_idxs), vals_obj = get(self, st.s_vals);
    ArrayView idxs, vals;
    const core::IndexType cur = borrow_index(idxs, idxs_obj);
    borrow_exact(vals, vals_obj, "vals", ElemKind::float32);
    check_same_length(idxs, vals);
    const core::IndexType type =
        p.max > core::max_of(cur) ? core::narrowest_index_type(p.max) : cur;
    const std::size_t total = vals.size + p.idx.size();
    if (!fits(type, total)) return false;
    std::byte *ni = nullptr, *nv = nullptr;
    nb::object new_idxs = new_array(dtype_of(type), total, &ni);
    nb::object new_vals = new_array(st.float32, total, &nv);
    if (!merge(index_view(idxs, cur), vals.as<float>(), core::IndexOut{ni, type, total},
               std::span<float>(reinterpret_cast<float*>(nv), total)))
        raise(PyExc_AssertionError, msg::internal);
    idxs.release();
    vals.release();
    clear_list(ibuf);
    clear_list(vbuf);
    if (type != cur) store_search_fn(self, type);
    set(self, st.s_vals, new_vals);
    set(self, st.s_idxs, new_idxs);
    set(self, st.s_flushed, Py_True);
    return true;
}

}  // namespace

nb::object table_new() {
    return steal_or_raise(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(state().table_type)));
}

void table_add_double(nb::handle self, nb::handle idx, double val) {
    add_pair(self, idx, steal_or_raise(PyFloat_FromDouble(val)));
}

void table_add_sample(nb::handle self, nb::handle idx, double val) {
    add_pair(self, idx, steal_or_raise(PyFloat_FromDouble(val)), /*checked=*/true);
}

void table_add(nb::handle self, nb::handle idx, nb::handle val) {
    // float(x) of an exact float is x itself: append the same object.
    if (PyFloat_CheckExact(val.ptr()))
        add_pair(self, idx, val);
    else
        table_add_double(self, idx, to_double(val));
}

bool table_is_flushed(nb::handle self) {
    nb::object f = get(self, state().s_flushed);
    if (f.ptr() == Py_True) return true;
    if (f.ptr() == Py_False) return false;
    const int t = PyObject_IsTrue(f.ptr());
    if (t < 0) raise_pending();
    return t != 0;
}

void table_flush(nb::handle self) {
    auto& st = state();
    nb::object ibuf = get(self, st.s_idxs_buffer);
    const Py_ssize_t m = PyObject_Length(ibuf.ptr());
    if (m < 0) raise_pending();
    if (m == 0) {
        set(self, st.s_flushed, Py_True);
        return;
    }
    nb::object vbuf = get(self, st.s_vals_buffer);
    const Pending p = convert_pending(ibuf, vbuf);
    replace_arrays(
        self, ibuf, vbuf, p, [](core::IndexType, std::size_t) { return true; },
        [&](core::IndexView in, std::span<const float> in_vals, core::IndexOut out,
            std::span<float> out_vals) {
            return core::merge_sorted_pending(in, in_vals, p.idx, p.vals, out, out_vals);
        });
}

TableState table_save(nb::handle self, bool appends_only) {
    auto& st = state();
    TableState s;
    s.table = nb::borrow(self);
    s.idxs = get(self, st.s_idxs);
    s.vals = get(self, st.s_vals);
    s.idxs_buffer = get(self, st.s_idxs_buffer);
    s.vals_buffer = get(self, st.s_vals_buffer);
    if (appends_only && table_pending_count(self)) {
        s.idxs_len = PyList_GET_SIZE(s.idxs_buffer.ptr());
        s.vals_len = PyList_GET_SIZE(s.vals_buffer.ptr());
    } else {
        s.idxs_pairs = steal_or_raise(PySequence_List(s.idxs_buffer.ptr()));
        s.vals_pairs = steal_or_raise(PySequence_List(s.vals_buffer.ptr()));
    }
    s.flushed = get(self, st.s_flushed);
    s.search_fn_name = get(self, st.s_search_fn_name);
    return s;
}

void table_restore(const TableState& s) {
    auto& st = state();
    set(s.table, st.s_idxs, s.idxs);
    set(s.table, st.s_vals, s.vals);
    set(s.table, st.s_search_fn_name, s.search_fn_name);
    if (s.idxs_len >= 0) {
        cut_buffer(s.table, st.s_idxs_buffer, s.idxs_buffer, s.idxs_len);
        cut_buffer(s.table, st.s_vals_buffer, s.vals_buffer, s.vals_len);
    } else {
        restore_buffer(s.table, st.s_idxs_buffer, s.idxs_buffer, s.idxs_pairs);
        restore_buffer(s.table, st.s_vals_buffer, s.vals_buffer, s.vals_pairs);
    }
    set(s.table, st.s_flushed, s.flushed);
}

nb::object table_search(nb::handle self, nb::handle val, nb::handle k) {
    const double v = to_double(val);
    Count count(k);
    return table_search_counted(self, v, count);
}

nb::object table_search_counted(nb::handle self, double v, Count& k) {
    auto& st = state();
    flush_if_pending(self);
    const std::int32_t count = k.get();
    if (is_plain_table(self)) {
        nb::object stored = stored_search_fn(self);
        if (const int t = typed_search_of(stored); t >= 0)
            return search_typed(self, static_cast<core::IndexType>(t), v, count);
    }
    nb::object fn = get(self, st.s_search_fn);
    nb::object pv = steal_or_raise(PyFloat_FromDouble(v));
    nb::object pk = steal_or_raise(PyLong_FromLong(count));
    return call(fn.ptr(), {pv.ptr(), pk.ptr()});
}

/// Exports `arr` as `n` writable, contiguous float32 values into `out`; false (nothing
/// pending) when it cannot be.
bool writable_contiguous(Buffer& out, nb::handle arr, std::size_t n) {
    try {
        out.acquire(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    } catch (nb::python_error&) {
        return false;  // the error is dropped with the exception
    }
    return out.bytes().size() == n * sizeof(float);
}

/// A table's arrays as writing it reads them: pending pairs flushed first, vals checked as
/// float32; `type` is empty for an index dtype off the ladder.
struct RecordArrays {
    nb::object idxs_obj, vals_obj;
    ArrayView idxs, vals;
    std::optional<core::IndexType> type;
    explicit RecordArrays(nb::handle self) {
        const auto& st = state();
        flush_if_pending(self);
        idxs_obj = get(self, st.s_idxs);
        vals_obj = get(self, st.s_vals);
        borrow_exact(vals, vals_obj, "vals", ElemKind::float32);
        idxs.borrow(idxs_obj, "idxs");
        type = index_type_of(idxs.elem);
    }
};

void table_settle(nb::handle self) {
    auto& st = state();
    RecordArrays a(self);
    nb::object &idxs_obj = a.idxs_obj, &vals_obj = a.vals_obj;
    ArrayView &vals = a.vals, &idxs = a.idxs;
    const auto& type = a.type;
    Buffer out;
    if (type && idxs.ndim == 1 && vals.ndim == 1 && idxs.size == vals.size &&
        core::fits_record(*type, idxs.size) && writable_contiguous(out, vals_obj, vals.size)) {
        idxs.release();
        vals.release();
        const std::span<std::uint8_t> bytes = out.bytes();
        core::keep_record_precision({reinterpret_cast<float*>(bytes.data()), bytes.size() / 4});
        return;
    }
    // Anything unusual goes the whole way round, raising what writing it would raise.
    idxs.release();
    vals.release();
    out.release();
    nb::object record = table_tobytes(self);
    const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(record.ptr()));
    std::byte* data = nullptr;
    nb::object arr = new_array(st.uint8, n, &data);
    if (n) std::memcpy(data, PyBytes_AS_STRING(record.ptr()), n);
    nb::object back = table_frombytes(reinterpret_cast<PyObject*>(st.table_type), arr);
    set(self, st.s_idxs, get(back, st.s_idxs));
    set(self, st.s_vals, get(back, st.s_vals));
}

std::optional<std::size_t> table_pending_count(nb::handle self) {
    if (!is_plain_table(self)) return std::nullopt;
    PyObject* ib = *slot_ptr(self, slot_idxs_buffer);
    PyObject* vb = *slot_ptr(self, slot_vals_buffer);
    if (!ib || !vb || !PyList_CheckExact(ib) || !PyList_CheckExact(vb) ||
        PyList_GET_SIZE(ib) != PyList_GET_SIZE(vb))
        return std::nullopt;
    return static_cast<std::size_t>(PyList_GET_SIZE(ib));
}

void table_settle_groups(nb::handle self, std::span<const std::size_t> ends) {
    const auto n = table_pending_count(self);
    if (ends.size() < 2 || !n || ends.back() != *n) return table_settle(self);
    auto& st = state();
    nb::object ibuf = get(self, st.s_idxs_buffer), vbuf = get(self, st.s_vals_buffer);
    const Pending p = convert_pending(ibuf, vbuf);
    // An index's own __index__ may have changed the lists: then they are one group.
    if (table_pending_count(self) != n || p.idx.size() != *n) return table_settle(self);
    const bool done = replace_arrays(self, ibuf, vbuf, p, core::fits_record,
                                     [&](core::IndexView in, std::span<const float> in_vals,
                                         core::IndexOut out, std::span<float> out_vals) {
                                         return core::merge_groups_as_records(
                                             in, in_vals, p.idx, p.vals, ends, out, out_vals);
                                     });
    if (!done) table_settle(self);  // no record holds it: raises what writing it would raise
}

nb::object table_tobytes(nb::handle self) {
    auto& st = state();
    RecordArrays a(self);
    nb::object &idxs_obj = a.idxs_obj, &vals_obj = a.vals_obj;
    ArrayView &vals = a.vals, &idxs = a.idxs;
    const auto& type = a.type;
    if (!type) {
        // Not on the ladder: name the dtype as the record's type lookup would.
        nb::object name = get(get(idxs_obj, st.s_dtype), st.s_name);
        const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
        if (!text) PyErr_Clear();
        if (text && core::index_type_from_name(text).has_value())
            // A ladder name in foreign byte order: its raw bytes are not a record's.
            raise(PyExc_ValueError, msg::idxs_byte_order);
        raise_with(PyExc_KeyError, name);
    }
    if (idxs.ndim != 1) raise(PyExc_ValueError, msg::idxs_1d);
    check_same_length(idxs, vals);
    const std::size_t size = core::record_size(*type, idxs.size);
    if (!core::fits_record(*type, idxs.size) || size == 0 ||
        size > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        raise_record_error(core::RecordError::index_part_too_large, {});
    nb::object out =
        steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto* dst = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(out.ptr()));
    const auto e = core::encode_record(index_view(idxs, *type), vals.as<float>(),
                                       std::span<std::byte>(dst, size));
    if (e != core::RecordError::ok) raise_record_error(e, {});
    return out;
}

nb::object table_frombytes(nb::handle cls, nb::handle byts) {
    auto& st = state();
    Buffer buf;
    buf.acquire(byts, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES);
    const Py_buffer& v = buf.view();
    const bool bytes_fmt =
        !v.format || (v.format[0] != '\0' && v.format[1] == '\0' &&
                      (v.format[0] == 'B' || v.format[0] == 'b' || v.format[0] == 'c'));
    if (v.ndim != 1 || v.itemsize != 1 || !bytes_fmt || (v.shape[0] > 1 && v.strides[0] != 1))
        raise(PyExc_ValueError, msg::record_buffer_shape);
    const std::span<const std::byte> record(static_cast<const std::byte*>(v.buf),
                                            static_cast<std::size_t>(v.len));
    core::RecordLayout layout;
    if (const auto e = core::split_record(record, layout); e != core::RecordError::ok)
        raise_record_error(e, record);
    std::byte* out = nullptr;
    nb::object vals = new_array(st.float32, layout.count, &out);
    core::decode_values(record.data() + layout.value_offset,
                        std::span<float>(reinterpret_cast<float*>(out), layout.count));
    // The index part stays in the caller's buffer: a view, not a copy.
    nb::object count = steal_or_raise(PyLong_FromSize_t(layout.count));
    nb::object offset = steal_or_raise(PyLong_FromSize_t(record.empty() ? 0 : layout.index_offset));
    PyObject* args[4] = {byts.ptr(), dtype_of(layout.type), count.ptr(), offset.ptr()};
    nb::object kw = steal_or_raise(PyTuple_Pack(3, st.s_dtype, st.s_count, st.s_offset));
    nb::object idxs = steal_or_raise(PyObject_Vectorcall(st.np_frombuffer, args, 1, kw.ptr()));
    buf.release();
    return call(cls.ptr(), {idxs.ptr(), vals.ptr()});
}

void bind_table(nb::module_& m) {
    auto& st = state();
    nb::dict ns = class_namespace(
        "Table",
        "Table(idxs=None, vals=None)\n\n"
        "The (sample index, activation value) pairs filed under one (layer, unit).\n\n"
        "Pairs appended with add() wait in _idxs_buffer / _vals_buffer until a flush merges\n"
        "them into idxs / vals, which are kept sorted by value (NaN last). Given arrays are\n"
        "adopted as they are: idxs must be uint16, uint32 or uint64 and vals float32, of\n"
        "equal length and ascending by value.\n\n"
        "Raises AttributeError when idxs has an element type outside uint16/uint32/uint64.");
    nb::object frombytes = SignedFunction<&table_frombytes>::make(
        "frombytes(cls, /, byts)",
        "Read a table from its record. byts must be a writable, one-dimensional buffer of\n"
        "bytes (bytearray, uint8 array); the index array is a view of it. Raises IndexError\n"
        "for an unknown type code, ValueError for a record whose length does not match its\n"
        "header, BufferError / ValueError for read-only buffers and TypeError for objects\n"
        "without a buffer.");
    ns["frombytes"] = steal_or_raise(PyClassMethod_New(frombytes.ptr()));
    nb::handle property(st.property);
    ns["_search_fn"] =
        property(nb::cpp_function(&search_fn_get, nb::is_method(), nb::name("_search_fn")),
                 nb::cpp_function(&search_fn_set, nb::is_method(), nb::name("_search_fn"),
                                  nb::arg("value").none()),
                 nb::cpp_function(&search_fn_del, nb::is_method(), nb::name("_search_fn")),
                 "The typed search method for the element type of idxs (_search_uint16, ...).");
    ns["nbytes"] = property(nb::cpp_function(
        &table_nbytes, nb::is_method(), nb::name("nbytes"),
        ("Bytes the table takes as counted for records: 5 + arrays + buffered pairs.")));

    PyObject* names[slot_count] = {st.s_idxs,        st.s_vals,    st.s_idxs_buffer,
                                   st.s_vals_buffer, st.s_flushed, st.s_search_fn_name};
    nb::list slots;
    for (int s = 0; s < slot_count; ++s) {
        slot_names[s] = names[s];
        slots.append(nb::handle(names[s]));
    }
    slots.append("__dict__");
    slots.append("__weakref__");
    ns["__slots__"] = nb::tuple(slots);
    nb::object cls = make_class("Table", ns);
    find_slots(cls);
    // Text signatures, so that inspect.signature and help() see the parameters.
    SignedMethod<&table_init, NoChecks>::add_to(
        cls, "__init__($self, /, idxs=None, vals=None)",
        "Create a table, empty or adopting the given arrays.");
    SignedMethod<&table_flush, NoChecks>::add_to(
        cls, "_flush($self, /)",
        "Merge the buffered pairs into idxs / vals (sorted by value, NaN last), widening the\n"
        "index type when needed. Raises IndexError for an index above 2**64-1, keeping the\n"
        "buffers and the pending state.");
    SignedMethod<&table_tobytes, NoChecks>::add_to(
        cls, "tobytes($self, /)",
        "The table's record (flushing first): type code, index byte count, indices, then the\n"
        "upper 16 bits of every float32 value. Raises KeyError for an index type outside\n"
        "the ladder, ValueError for a vals array that is not 1-D float32 or differs in\n"
        "length from idxs.");
    add_fast_method(cls, &add_def);
    add_fast_method(cls, &search_def);
    const char* typed_doc =
        "($self, /, val, k)\n--\n\n"
        "The search for one index element type, on the current arrays without flushing.\n\n"
        "Raises TypeError when idxs or vals is not a NumPy array and ValueError when it is\n"
        "not one-dimensional of the required type or they differ in length.";
    static std::string typed_docs[3];
    using core::IndexType;
    using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    FastFn typed_fns[3] = {&fast_search_as<IndexType::uint16>, &fast_search_as<IndexType::uint32>,
                           &fast_search_as<IndexType::uint64>};
    for (int t = 0; t < 3; ++t) {
        typed_docs[t] =
            "_search_" + std::string(core::name_of(static_cast<IndexType>(t))) + typed_doc;
        typed_defs[t] =
            PyMethodDef{PyUnicode_AsUTF8(st.s_typed_search[t]),
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(typed_fns[t])),
                        fast_flags, typed_docs[t].c_str()};
        add_fast_method(cls, &typed_defs[t]);
    }
    m.attr("Table") = cls;
    st.table_type = reinterpret_cast<PyTypeObject*>(keep(cls));
}

}  // namespace zizozova::bind
