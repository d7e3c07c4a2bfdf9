// The per-table dataset calls made straight into the HDF5 library that h5py loaded: one
// record read, one record replaced, one link removed. Most of a table write's time through
// h5py is its per-call Python-level work (object ids, property lists, dtype objects, error
// handling); the same calls from C cost a third.
//
// Nothing is linked: the entry points are looked up at import in h5py's own copy of the
// library (through its extension module, so that a second HDF5 loaded by another package is
// never picked), and the path is used only for the library versions it was written against.
// Every call runs under h5py's lock, as h5py's own calls do. When a call fails, the caller
// repeats the operation through h5py, which raises the error h5py users know (or succeeds):
// callers see exactly what the h5py path gives them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>

namespace zizozova::bind::hdf5 {
namespace nb = nanobind;

/// Resolves the library's entry points; called once at import, after h5py is imported. A
/// library that cannot be resolved or has an untested version leaves the direct path off.
void init(nb::module_& m);

/// Whether the direct calls are in use (resolved, and not switched off).
bool enabled();

/// h5py's lock around a batch of direct calls (h5py's HDF5 is not thread-safe).
class Locked {
public:
    Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
};

enum class Outcome {
    done,      ///< the call did its work
    absent,    ///< read: no object of that name
    fallback,  ///< the library refused: repeat the operation through h5py
};

/// The identifier behind an h5py object id (`file.id`).
std::int64_t id_of(nb::handle h5py_id);

/// Reads the record of dataset `name` (UTF-8) of the file or group `loc` into a new NumPy
/// uint8 array `out`. `fallback` also for an object that is not a one-dimensional uint8
/// dataset, so that h5py's path gives the message. Raises only what a Python call raised.
Outcome read_record(std::int64_t loc, const char* name, nb::object& out);

/// Replaces the dataset `name` of `loc` (removed if present) with a one-dimensional uint8
/// dataset holding `bytes`, creating the groups its name needs. On `fallback` nothing of the
/// new dataset is left; an old one may already be gone, as through h5py.
Outcome replace_record(std::int64_t loc, const char* name, std::span<const std::uint8_t> bytes);

/// Removes the link `name` of `loc` if there is one; `fallback` when the library cannot say.
Outcome remove_if_present(std::int64_t loc, const char* name);

}  // namespace zizozova::bind::hdf5
