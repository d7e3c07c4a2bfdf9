// Table: append buffers, flush, nearest-value search and the record form.
#include "mnemara/db/table.hpp"

#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/table_core.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

nb::object get(nb::handle obj, PyObject* name) {
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name));
}

void set(nb::handle obj, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) raise_pending();
}

nb::object instance_dict(nb::handle self) {
    return steal_or_raise(PyObject_GenericGetDict(self.ptr(), nullptr));
}

/// `_search_fn` is kept in the instance dict as the name of the typed method, and the class
/// property turns it into the bound method on access. Storing the bound method itself would
/// make every table a reference cycle, freed only by the cyclic collector; tables dropped
/// by the database then linger with all their memory until a collection runs.
void store_search_fn(nb::handle self, core::IndexType type) {
    auto& st = state();
    if (PyDict_SetItem(instance_dict(self).ptr(), st.s_search_fn,
                       st.s_typed_search[static_cast<int>(type)]) != 0)
        raise_pending();
}

/// The ladder type whose typed method `_search_fn` names, or -1 for anything else.
int stored_search_type(nb::handle self) {
    auto& st = state();
    PyObject* v = PyDict_GetItemWithError(instance_dict(self).ptr(), st.s_search_fn);
    if (!v && PyErr_Occurred()) raise_pending();
    for (int t = 0; t < 3; ++t)
        if (v == st.s_typed_search[t]) return t;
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
Pending convert_pending(nb::handle ibuf, nb::handle vbuf) {
    nb::object is = steal_or_raise(PySequence_Tuple(ibuf.ptr()));
    nb::object vs = steal_or_raise(PySequence_Tuple(vbuf.ptr()));
    const Py_ssize_t m = PyTuple_GET_SIZE(is.ptr());
    if (PyTuple_GET_SIZE(vs.ptr()) != m)
        raise(PyExc_ValueError, std::string(msg::buffer_length_mismatch) + std::to_string(m) +
                                    " != " + std::to_string(PyTuple_GET_SIZE(vs.ptr())) + ".");
    Pending p;
    p.idx.resize(static_cast<std::size_t>(m));
    p.vals.resize(static_cast<std::size_t>(m));
    bool too_large = false;
    PyObject* negative = nullptr;
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* o = PyTuple_GET_ITEM(is.ptr(), i);
        nb::object as_int;
        if (!PyLong_Check(o)) {
            as_int = steal_or_raise(PyNumber_Index(o));
            o = as_int.ptr();
        }
        if (_PyLong_Sign(o) < 0) {
            if (!negative) negative = PyTuple_GET_ITEM(is.ptr(), i);
            continue;
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_pending();
            PyErr_Clear();
            too_large = true;
            continue;
        }
        p.idx[static_cast<std::size_t>(i)] = v;
        if (v > p.max) p.max = v;
    }
    if (too_large)
        raise(PyExc_IndexError,
              "No index element type holds the largest buffered sample "
              "index: uint64 reaches 18446744073709551615.");
    if (negative)
        raise(PyExc_ValueError, std::string(msg::negative_index) + repr_text(negative) + ".");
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
        raise(PyExc_ValueError, std::string(msg::table_length_mismatch) +
                                    std::to_string(idxs.size) + " != " + std::to_string(vals.size) +
                                    ".");
}

core::IndexView index_view(const ArrayView& v, core::IndexType t) {
    return core::IndexView{v.data, t, v.size};
}

/// Borrows `idxs` as any ladder type (ValueError otherwise).
core::IndexType borrow_index(ArrayView& view, nb::handle obj) {
    view.borrow(obj, "idxs");
    const auto t = index_type_of(view.elem);
    if (view.ndim != 1 || !t)
        raise(PyExc_ValueError, "idxs must be a one-dimensional uint16, uint32 or uint64 array.");
    return *t;
}

nb::object search_typed(nb::handle self, core::IndexType type, double val, std::int32_t k) {
    auto& st = state();
    nb::object idxs_obj = get(self, st.s_idxs), vals_obj = get(self, st.s_vals);
    ArrayView idxs, vals;
    borrow_exact(idxs, idxs_obj, "idxs", elem_of(type));
    borrow_exact(vals, vals_obj, "vals", Elem::float32);
    check_same_length(idxs, vals);
    const float query = static_cast<float>(val);
    const core::Window w = core::nearest_window(vals.as<float>(), query, k);
    std::byte *out_i = nullptr, *out_s = nullptr;
    // Both held views pin their arrays' memory across these allocations.
    nb::object ri = new_array(dtype_of(type), w.size(), &out_i);
    nb::object rs = new_array(st.float32, w.size(), &out_s);
    const std::size_t width = core::width_of(type);
    if (w.size()) std::memcpy(out_i, idxs.data + w.lo * width, w.size() * width);
    const float* v = vals.as<float>().data();
    auto* scores = reinterpret_cast<float*>(out_s);
    for (std::size_t j = 0; j < w.size(); ++j) scores[j] = core::nearness_score(v[w.lo + j], query);
    return steal_or_raise(PyTuple_Pack(2, ri.ptr(), rs.ptr()));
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
    const Py_ssize_t total = 5 + nb::cast<Py_ssize_t>(idxs.attr("nbytes")) +
                             nb::cast<Py_ssize_t>(vals.attr("nbytes")) + width * ib + 4 * vb;
    return steal_or_raise(PyLong_FromSsize_t(total));
}

nb::object search_fn_get(nb::handle self) {
    auto& st = state();
    PyObject* v = PyDict_GetItemWithError(instance_dict(self).ptr(), st.s_search_fn);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '_search_fn'",
                         Py_TYPE(self.ptr())->tp_name);
        raise_pending();
    }
    for (int t = 0; t < 3; ++t)
        if (v == st.s_typed_search[t]) return get(self, v);
    return nb::borrow(v);
}

PyMethodDef typed_defs[3];

void search_fn_set(nb::handle self, nb::handle value) {
    auto& st = state();
    PyObject* store = value.ptr();
    PyObject* v = value.ptr();
    if (PyCFunction_Check(v) && PyCFunction_GET_SELF(v) == self.ptr())
        for (int t = 0; t < 3; ++t)
            if (PyCFunction_GET_FUNCTION(v) == typed_defs[t].ml_meth) store = st.s_typed_search[t];
    if (PyDict_SetItem(instance_dict(self).ptr(), st.s_search_fn, store) != 0) raise_pending();
}

void search_fn_del(nb::handle self) {
    if (PyDict_DelItem(instance_dict(self).ptr(), state().s_search_fn) != 0) raise_pending();
}

PyObject* fast_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (nargs == 2 && !kwnames) {
            a[0] = args[0];
            a[1] = args[1];
        } else {
            bind_args("add", args, nargs, kwnames, {"idx", "val"}, a);
        }
        table_add(self, a[0], a[1]);
        Py_RETURN_NONE;
    });
}

PyObject* fast_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        bind_args("search", args, nargs, kwnames, {"val", "k"}, a);
        return table_search(self, a[0], a[1]).release().ptr();
    });
}

template <core::IndexType T>
PyObject* fast_search_as(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        bind_args(typed_defs[static_cast<int>(T)].ml_name, args, nargs, kwnames, {"val", "k"}, a);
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

}  // namespace

double to_double(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    const double d = PyFloat_AsDouble(v.ptr());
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
    if (overflow) raise(PyExc_OverflowError, "Python int too large to convert to C long");
    if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
    return static_cast<std::int32_t>(v);
}

nb::object table_new() { return steal_or_raise(PyObject_CallNoArgs(state().table_type)); }

void table_add_double(nb::handle self, nb::handle idx, double val) {
    auto& st = state();
    PyObject* i = idx.ptr();
    if (PyLong_Check(i)) {
        if (_PyLong_Sign(i) < 0)
            raise(PyExc_ValueError, std::string(msg::negative_index) + repr_text(idx) + ".");
    } else if (PyIndex_Check(i)) {
        nb::object as_int = steal_or_raise(PyNumber_Index(i));
        if (_PyLong_Sign(as_int.ptr()) < 0)
            raise(PyExc_ValueError, std::string(msg::negative_index) + repr_text(idx) + ".");
    }
    nb::object v = steal_or_raise(PyFloat_FromDouble(val));
    // Plain tables: reach the two lists and the flag through the instance dict, skipping the
    // generic attribute protocol; add runs once per sample and layer.
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(st.table_type)) {
        PyObject** dp = _PyObject_GetDictPtr(self.ptr());
        PyObject* d = dp ? *dp : nullptr;
        PyObject* ibl = d ? PyDict_GetItemWithError(d, st.s_idxs_buffer) : nullptr;
        PyObject* vbl = d ? PyDict_GetItemWithError(d, st.s_vals_buffer) : nullptr;
        if (PyErr_Occurred()) raise_pending();
        if (ibl && vbl && PyList_CheckExact(ibl) && PyList_CheckExact(vbl)) {
            nb::object keep_d = nb::borrow(d), keep_i = nb::borrow(ibl), keep_v = nb::borrow(vbl);
            if (PyList_Append(ibl, i) != 0 || PyList_Append(vbl, v.ptr()) != 0) raise_pending();
            if (PyDict_GetItemWithError(d, st.s_flushed) != Py_False &&
                PyDict_SetItem(d, st.s_flushed, Py_False) != 0)
                raise_pending();
            return;
        }
    }
    nb::object ib = get(self, st.s_idxs_buffer);
    if (PyList_CheckExact(ib.ptr())) {
        if (PyList_Append(ib.ptr(), i) != 0) raise_pending();
    } else {
        steal_or_raise(PyObject_CallMethod(ib.ptr(), "append", "O", i));
    }
    nb::object vb = get(self, st.s_vals_buffer);
    if (PyList_CheckExact(vb.ptr())) {
        if (PyList_Append(vb.ptr(), v.ptr()) != 0) raise_pending();
    } else {
        steal_or_raise(PyObject_CallMethod(vb.ptr(), "append", "O", v.ptr()));
    }
    set(self, st.s_flushed, Py_False);
}

void table_add(nb::handle self, nb::handle idx, nb::handle val) {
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
    Pending p = convert_pending(ibuf, vbuf);

    nb::object idxs_obj = get(self, st.s_idxs), vals_obj = get(self, st.s_vals);
    ArrayView idxs, vals;
    const core::IndexType cur = borrow_index(idxs, idxs_obj);
    borrow_exact(vals, vals_obj, "vals", Elem::float32);
    check_same_length(idxs, vals);
    core::IndexType type = cur;
    if (p.max > core::max_of(cur)) {
        type = core::narrowest_index_type(p.max);
        store_search_fn(self, type);
    }
    const std::size_t total = vals.size + p.idx.size();
    std::byte *ni = nullptr, *nv = nullptr;
    nb::object new_idxs = new_array(dtype_of(type), total, &ni);
    nb::object new_vals = new_array(st.float32, total, &nv);
    const bool ok = core::merge_sorted_pending(
        index_view(idxs, cur), vals.as<float>(), p.idx, p.vals, core::IndexOut{ni, type, total},
        std::span<float>(reinterpret_cast<float*>(nv), total));
    if (!ok) raise(PyExc_AssertionError, msg::internal);
    idxs.release();
    vals.release();
    clear_list(ibuf);
    clear_list(vbuf);
    set(self, st.s_vals, new_vals);
    set(self, st.s_idxs, new_idxs);
    set(self, st.s_flushed, Py_True);
}

nb::object table_search(nb::handle self, nb::handle val, nb::handle k) {
    auto& st = state();
    const double v = to_double(val);
    if (!table_is_flushed(self)) table_flush(self);
    const std::int32_t count = to_count(k);
    if (const int t = stored_search_type(self); t >= 0)
        return search_typed(self, static_cast<core::IndexType>(t), v, count);
    nb::object fn = get(self, st.s_search_fn);
    nb::object pv = steal_or_raise(PyFloat_FromDouble(v));
    nb::object pk = steal_or_raise(PyLong_FromLong(count));
    PyObject* args[2] = {pv.ptr(), pk.ptr()};
    return steal_or_raise(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
}

nb::object table_tobytes(nb::handle self) {
    auto& st = state();
    if (!table_is_flushed(self)) table_flush(self);
    nb::object idxs_obj = get(self, st.s_idxs), vals_obj = get(self, st.s_vals);
    ArrayView vals, idxs;
    borrow_exact(vals, vals_obj, "vals", Elem::float32);
    idxs.borrow(idxs_obj, "idxs");
    const auto type = index_type_of(idxs.elem);
    if (!type) {
        // Not on the ladder: name the dtype as the record's type lookup would.
        nb::object name = get(get(idxs_obj, st.s_dtype), st.s_name);
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        raise_pending();
    }
    if (idxs.ndim != 1) raise(PyExc_ValueError, "idxs must be a one-dimensional array.");
    check_same_length(idxs, vals);
    const std::size_t size = core::record_size(*type, idxs.size);
    if (idxs.size > 0xFFFFFFFFull / core::width_of(*type) || size == 0 ||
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
    PyObject* ctor_args[2] = {idxs.ptr(), vals.ptr()};
    return steal_or_raise(PyObject_Vectorcall(cls.ptr(), ctor_args, 2, nullptr));
}

void bind_table(nb::module_& m) {
    auto& st = state();
    nb::dict ns;
    ns["__module__"] = "zizozova";
    ns["__qualname__"] = "Table";
    ns["__doc__"] =
        "Table(idxs=None, vals=None)\n\n"
        "The (sample index, activation value) pairs filed under one (layer, unit).\n\n"
        "Pairs appended with add() wait in _idxs_buffer / _vals_buffer until a flush merges\n"
        "them into idxs / vals, which are kept sorted by value (NaN last). Given arrays are\n"
        "adopted as they are: idxs must be uint16, uint32 or uint64 and vals float32, of\n"
        "equal length and ascending by value.\n\n"
        "Raises AttributeError when idxs has an element type outside uint16/uint32/uint64.";
    ns["__init__"] =
        nb::cpp_function(&table_init, nb::is_method(), nb::name("__init__"),
                         nb::arg("idxs").none() = nb::none(), nb::arg("vals").none() = nb::none(),
                         ("Create a table, empty or adopting the given arrays."));
    ns["_flush"] = nb::cpp_function(
        &table_flush, nb::is_method(), nb::name("_flush"),
        "_flush()\n\nMerge the buffered pairs into idxs / vals (sorted by value, NaN last),\n"
        "widening the index type when needed. Raises IndexError for an index above\n"
        "2**64-1, keeping the buffers and the pending state.");
    ns["tobytes"] = nb::cpp_function(
        &table_tobytes, nb::is_method(), nb::name("tobytes"),
        ("tobytes() -> bytes\n\nThe table's record (flushing first): type code, index byte\n"
         "count, indices, then the upper 16 bits of every float32 value.\n"
         "Raises KeyError for an index type outside the ladder, ValueError for a vals\n"
         "array that is not 1-D float32 or differs in length from idxs."));
    nb::object frombytes = nb::cpp_function(
        &table_frombytes, nb::name("frombytes"), nb::arg("cls"), nb::arg("byts").none(),
        ("frombytes(byts) -> Table\n\nRead a table from its record. byts must be a writable,\n"
         "one-dimensional buffer of bytes (bytearray, uint8 array); the index array is a\n"
         "view of it. Raises IndexError for an unknown type code, ValueError for a record\n"
         "whose length does not match its header, BufferError / ValueError for read-only\n"
         "buffers and TypeError for objects without a buffer."));
    ns["frombytes"] = steal_or_raise(PyClassMethod_New(frombytes.ptr()));
    nb::object property = nb::module_::import_("builtins").attr("property");
    ns["_search_fn"] =
        property(nb::cpp_function(&search_fn_get, nb::is_method(), nb::name("_search_fn")),
                 nb::cpp_function(&search_fn_set, nb::is_method(), nb::name("_search_fn"),
                                  nb::arg("value").none()),
                 nb::cpp_function(&search_fn_del, nb::is_method(), nb::name("_search_fn")),
                 "The typed search method for the element type of idxs (_search_uint16, ...).");
    ns["nbytes"] = property(nb::cpp_function(
        &table_nbytes, nb::is_method(), nb::name("nbytes"),
        ("Bytes the table takes as counted for records: 5 + arrays + buffered pairs.")));

    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type("Table", nb::make_tuple(nb::handle((PyObject*)&PyBaseObject_Type)), ns);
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
    st.table_type = cls.inc_ref().ptr();
}

}  // namespace zizozova::bind
