// NumPy arrays in and out through the buffer protocol: borrowing views of 1-D arrays and
// allocating new ones, without the NumPy C API.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/dtype_ladder.hpp"
#include "core/unit_select.hpp"

namespace zizozova::bind {

namespace nb = nanobind;

using core::ElemKind;

/// The element kind that a buffer format of native or little-endian byte order names, if
/// the core reads it directly: nothing for complex, object, big-endian and other formats.
std::optional<ElemKind> elem_kind_of(const char* format, Py_ssize_t itemsize);

/// A held buffer export of one array. While it lives, the exporter keeps the memory in
/// place (NumPy and bytearray refuse to resize an exported buffer), so the pointer stays
/// valid even if Python code runs in between.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    /// Exports `obj`'s buffer with `flags`; throws the exporter's error on failure.
    void acquire(nb::handle obj, int flags);
    void release();

    const Py_buffer& view() const { return view_; }
    bool held() const { return held_; }
    /// The exported bytes (writable only if the export asked for PyBUF_WRITABLE).
    std::span<std::uint8_t> bytes() const {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

/// A borrowed one-dimensional NumPy array: element kind, length and a contiguous pointer
/// (strided arrays are copied into `copy_`).
class ArrayView {
public:
    std::optional<ElemKind> elem;
    int ndim = 0;
    std::size_t size = 0;
    const std::byte* data = nullptr;

    /// Borrows `obj`, which must be a numpy.ndarray (TypeError naming `what` otherwise).
    void borrow(nb::handle obj, const char* what);

    /// Ends the borrow; `data` must not be used afterwards.
    void release() {
        buf_.release();
        copy_.clear();
        data = nullptr;
        size = 0;
    }

    template <class T> std::span<const T> as() const {
        return {reinterpret_cast<const T*>(data), size};
    }

private:
    Buffer buf_;
    std::vector<std::byte> copy_;
};

/// The ladder type of an element kind, if it is one.
std::optional<core::IndexType> index_type_of(std::optional<ElemKind> e);
ElemKind elem_of(core::IndexType t);

/// Borrows `obj` as a one-dimensional array of exactly `want`, raising TypeError when it is
/// not an ndarray and ValueError when its dimensions or element type differ.
void borrow_exact(ArrayView& view, nb::handle obj, const char* what, ElemKind want);

/// A contiguous, aligned one-dimensional array whose descriptor is exactly `dtype` (one of
/// the interned ones in state()), read straight from the array object's fields: no buffer
/// export, so the pointer is valid only until Python code next runs. Nothing for anything
/// else (other dtypes, strides, dimensions, non-arrays): callers then take the checked
/// ArrayView path, which also produces the errors.
struct Peek {
    const std::byte* data = nullptr;
    std::size_t size = 0;
    bool operator==(const Peek&) const = default;
};
std::optional<Peek> peek_1d(nb::handle obj, PyObject* dtype);

/// Confirms at import that NumPy's array objects have the expected layout; until it has,
/// and if it does not, peek_1d finds nothing and every caller takes the checked path.
void verify_peek();

/// numpy.empty(n, dtype): a new array that owns its memory, and a pointer to it.
nb::object new_array(PyObject* dtype, std::size_t n, std::byte** data);

/// numpy.empty((rows, cols), dtype): a new C-contiguous array and a pointer to its memory.
nb::object new_array(PyObject* dtype, std::size_t rows, std::size_t cols, std::byte** data);

PyObject* dtype_of(core::IndexType t);

}  // namespace zizozova::bind
