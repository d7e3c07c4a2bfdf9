// Every place that reads CPython's or NumPy's own structures instead of their public API.
//
// Why: Table.add runs once per sample and layer, and its list appends and the index sign
// test are measurably slower through the public calls (bench/bench_table.py: add per
// call), and every DB method first tests an int the same way to see whether the file is
// closed; Table.search reads a NumPy array's data pointer and length from the array object,
// which costs less than a buffer export (bench_table.py: search per call). The slot offsets
// of Table's __slots__ are read once, at import, from their member descriptors: the public
// API has no call that gives them.
//
// Which interpreter: CPython 3.11, the only one the module is built and tested for. These
// layouts change between minor versions, so another version fails to compile here.
#pragma once

#include <Python.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "support/internals.hpp reads CPython 3.11's object layouts; check them for this version"
#endif

namespace zizozova::bind::internals {

/// The sign of an int object (-1, 0, 1). 3.11 keeps it in the object's size field.
inline int long_sign(PyObject* as_int) {
    const Py_ssize_t size = Py_SIZE(as_int);
    return size < 0 ? -1 : (size > 0 ? 1 : 0);
}

/// Whether a list can take one more item without growing.
inline bool list_has_room(PyObject* lst) {
    auto* l = reinterpret_cast<PyListObject*>(lst);
    return Py_SIZE(l) < l->allocated;
}

/// Gives a full list room for as many items again as it holds (at least 16), as its own
/// growth would, only in fewer steps: CPython grows a list by an eighth, so a buffer that
/// takes one item per call is copied by realloc about every eighth call once it is large,
/// and the copies grow with what the allocator saw before (bench_table.py: add). False,
/// with no error set and the list unchanged, when the memory is not there.
inline bool list_grow(PyObject* lst) {
    auto* l = reinterpret_cast<PyListObject*>(lst);
    const Py_ssize_t n = Py_SIZE(l);
    const Py_ssize_t want = n < 16 ? 16 : 2 * n;
    if (want > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*))) return false;
    auto* items = static_cast<PyObject**>(
        PyMem_Realloc(l->ob_item, static_cast<std::size_t>(want) * sizeof(PyObject*)));
    if (!items) return false;
    l->ob_item = items;
    l->allocated = want;
    return true;
}

/// Appends to a list that has room (list_has_room); cannot fail.
inline void list_append_in_room(PyObject* lst, PyObject* item) {
    auto* l = reinterpret_cast<PyListObject*>(lst);
    const Py_ssize_t n = Py_SIZE(l);
    Py_INCREF(item);
    PyList_SET_ITEM(lst, n, item);
    Py_SET_SIZE(l, n + 1);
}

/// PyList_Append with the common case (spare capacity) inline and list_grow's steps; false
/// with an error set.
inline bool list_append(PyObject* lst, PyObject* item) {
    if (list_has_room(lst) || list_grow(lst)) {
        list_append_in_room(lst, item);
        return true;
    }
    return PyList_Append(lst, item) == 0;
}

/// The byte offset of the object slot that a `__slots__` member descriptor stands for, or
/// -1 when `descr` is not such a descriptor or the slot lies outside `type`'s instances.
inline Py_ssize_t slot_offset(PyObject* descr, PyTypeObject* type) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
    const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (m->type != T_OBJECT_EX || m->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
        m->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize)
        return -1;
    return m->offset;
}

/// The head of a NumPy array object: the fields that NumPy's C API documents for
/// PyArrayObject, in that order, unchanged since NumPy 1.7 (NumPy 2 included). Read only
/// after verify_peek (support/arrays.hpp) has confirmed the layout against the buffer
/// protocol at import.
struct NdArrayHead {
    PyObject_HEAD char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

constexpr int npy_c_contiguous = 0x0001;
constexpr int npy_aligned = 0x0100;

}  // namespace zizozova::bind::internals
