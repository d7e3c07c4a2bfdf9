// NumPy arrays through the buffer protocol.
#include "mnemara/support/arrays.hpp"

#include <cstring>
#include <string>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

/// The names of the kinds the tables require, for messages.
const char* elem_name(ElemKind e) {
    switch (e) {
    case ElemKind::uint16: return "uint16";
    case ElemKind::uint32: return "uint32";
    case ElemKind::uint64: return "uint64";
    case ElemKind::float32: return "float32";
    default: return "?";
    }
}

bool peek_verified = false;  // set by verify_peek once the layout has been confirmed

}  // namespace

// Accepts at most one order prefix, then exactly one type letter. "<f" with itemsize 4 gives
// float32; ">f" gives nothing, because '>' is not skipped and a second character follows it.
std::optional<ElemKind> elem_kind_of(const char* fmt, Py_ssize_t itemsize) {
    if (!fmt) return std::nullopt;
    if (*fmt == '@' || *fmt == '=' || *fmt == '<') ++fmt;  // native order is little here
    if (fmt[0] == '\0' || fmt[1] != '\0') return std::nullopt;
    const auto sized = [itemsize](Py_ssize_t size, ElemKind k) -> std::optional<ElemKind> {
        if (itemsize != size) return std::nullopt;
        return k;
    };
    switch (fmt[0]) {
    case 'b': return sized(1, ElemKind::int8);
    case 'B': return sized(1, ElemKind::uint8);
    case '?': return sized(1, ElemKind::boolean);
    case 'h': return sized(2, ElemKind::int16);
    case 'H': return sized(2, ElemKind::uint16);
    case 'i': return sized(4, ElemKind::int32);
    case 'I': return sized(4, ElemKind::uint32);
    // The width of a C long depends on the platform, so the itemsize decides: an 'l' of 4 bytes
    // gives nothing instead of being read as int64.
    case 'l':
    case 'q': return sized(8, ElemKind::int64);
    case 'L':
    case 'Q': return sized(8, ElemKind::uint64);
    case 'e': return sized(2, ElemKind::float16);
    case 'f': return sized(4, ElemKind::float32);
    case 'd': return sized(8, ElemKind::float64);
    default: return std::nullopt;
    }
}

void verify_peek() {
    // Read a fresh array both ways; the field reads are used only if they agree with the
    // buffer protocol's answer.
    PyObject* dtype = state().index_dtype[1];
    nb::object len = steal_or_raise(PyLong_FromLong(3));
    nb::object arr = call(state().np_empty, {len.ptr(), dtype});
    Buffer b;
    b.acquire(arr, PyBUF_RECORDS_RO);
    // peek_1d answers nothing while this flag is false, so it is raised for the trial read and
    // then overwritten with the verdict. An exception before this point leaves peeking off.
    peek_verified = true;
    const auto p = peek_1d(arr, dtype);
    peek_verified = p && p->data == b.view().buf && p->size == 3 && b.view().ndim == 1 &&
                    b.view().shape[0] == 3;
}

std::optional<Peek> peek_1d(nb::handle obj, PyObject* dtype) {
    if (!peek_verified || !PyObject_TypeCheck(obj.ptr(), state().ndarray)) return std::nullopt;
    const auto* a = reinterpret_cast<const internals::NdArrayHead*>(obj.ptr());
    constexpr int need = internals::npy_c_contiguous | internals::npy_aligned;
    // The dtype is compared by identity, so an equal but distinct descriptor is turned away too.
    // `nd` is tested before `dimensions[0]` is read.
    if (a->descr != dtype || a->nd != 1 || (a->flags & need) != need || !a->dimensions ||
        a->dimensions[0] < 0)
        return std::nullopt;
    return Peek{reinterpret_cast<const std::byte*>(a->data),
                static_cast<std::size_t>(a->dimensions[0])};
}

void Buffer::acquire(nb::handle obj, int flags) {
    // Dropping the earlier export first lets one Buffer be reused. `held_` turns true only after a
    // successful export, so a failed one leaves nothing to release.
    release();
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) raise_pending();
    held_ = true;
}

void Buffer::release() {
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
    }
}

// An array that is not one-dimensional raises nothing here: it leaves `data` null and `size` 0,
// and an unsupported format leaves `elem` empty. Callers must check both, as borrow_exact does.
void ArrayView::borrow(nb::handle obj, const char* what) {
    if (!PyObject_TypeCheck(obj.ptr(), state().ndarray))
        raise(PyExc_TypeError, msg::not_ndarray, what, type_name_of(obj));
    buf_.acquire(obj, PyBUF_RECORDS_RO);
    const Py_buffer& v = buf_.view();
    ndim = v.ndim;
    elem = elem_kind_of(v.format, v.itemsize);
    copy_.clear();
    if (ndim != 1) {
        size = 0;
        data = nullptr;
        return;
    }
    size = static_cast<std::size_t>(v.shape[0]);
    const Py_ssize_t stride = v.strides ? v.strides[0] : v.itemsize;
    // With zero or one element the stride is never followed, so no copy is needed whatever its
    // value.
    if (stride == v.itemsize || size <= 1) {
        data = static_cast<const std::byte*>(v.buf);
        return;
    }
    const auto item = static_cast<std::size_t>(v.itemsize);
    copy_.resize(size * item);
    const auto* src = static_cast<const std::byte*>(v.buf);
    // The offset is signed because strides may be negative. For a reversed float32 array of 4
    // elements, `buf` points at the last one in memory and the stride is -4, so item 3 is read
    // from `src` - 12. The copy is a snapshot: later writes to the array do not reach it.
    for (std::size_t i = 0; i < size; ++i)
        std::memcpy(copy_.data() + i * item, src + static_cast<Py_ssize_t>(i) * stride, item);
    data = copy_.data();
}

std::optional<core::IndexType> index_type_of(std::optional<ElemKind> e) {
    if (!e) return std::nullopt;
    switch (*e) {
    case ElemKind::uint16: return core::IndexType::uint16;
    case ElemKind::uint32: return core::IndexType::uint32;
    case ElemKind::uint64: return core::IndexType::uint64;
    default: return std::nullopt;
    }
}

ElemKind elem_of(core::IndexType t) {
    switch (t) {
    case core::IndexType::uint16: return ElemKind::uint16;
    case core::IndexType::uint32: return ElemKind::uint32;
    default: return ElemKind::uint64;
    }
}

void borrow_exact(ArrayView& view, nb::handle obj, const char* what, ElemKind want) {
    view.borrow(obj, what);
    // An empty `elem` compares unequal to every kind, so unsupported formats raise this ValueError
    // as well.
    if (view.ndim != 1 || view.elem != want)
        raise(PyExc_ValueError, msg::not_1d_of, what, elem_name(want));
}

namespace {

/// The memory of an array just made by numpy.empty. The array owns its memory and nobody
/// else holds it, so the pointer outlives the export for as long as the array does.
std::byte* new_memory(nb::handle arr) {
    Buffer b;
    b.acquire(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    return static_cast<std::byte*>(b.view().buf);
}

}  // namespace

nb::object new_array(PyObject* dtype, std::size_t n, std::byte** data) {
    nb::object len = steal_or_raise(PyLong_FromSize_t(n));
    nb::object arr = call(state().np_empty, {len.ptr(), dtype});
    // The peek saves a buffer export; when it finds nothing, new_memory gets the same pointer
    // through the protocol. numpy.empty leaves the contents uninitialised, so the caller must
    // write all `n` elements before they are read.
    const auto p = peek_1d(arr, dtype);
    *data = p && p->size == n ? const_cast<std::byte*>(p->data) : new_memory(arr);
    return arr;
}

nb::object new_array(PyObject* dtype, std::size_t rows, std::size_t cols, std::byte** data) {
    // Goes straight to new_memory, since peek_1d accepts one dimension only.
    nb::object arr = call(state().np_empty, {nb::make_tuple(rows, cols).ptr(), dtype});
    *data = new_memory(arr);
    return arr;
}

// The enum's numeric value is the slot number, so `index_dtype` must keep the order of
// core::IndexType.
PyObject* dtype_of(core::IndexType t) { return state().index_dtype[static_cast<int>(t)]; }

}  // namespace zizozova::bind
