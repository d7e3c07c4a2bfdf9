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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/journal.hpp"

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

/// The names under `loc` (every group, depth first) that end in `suffix`; nothing when the
/// library cannot walk the file.
std::optional<std::vector<std::string>> names_ending(std::int64_t loc, std::string_view suffix);

// ---- the file driver ---------------------------------------------------------------------
//
// HDF5's I/O callbacks for a journaled database, in C++: a file driver over the store's pager,
// registered with the library and with h5py at import (library 1.14 and 2.x, whose driver
// structure it is written against). It declares the feature flags that let HDF5 gather
// metadata writes, as its own POSIX driver does, and never calls into Python, so h5py can
// leave the interpreter free while HDF5 works. Without it the store falls back to h5py's
// file-object driver.

/// What the driver reads and writes for one store: its pager, until the store lets go of it.
/// Shared by the store and every open HDF5 file over it, so that a file h5py keeps open past
/// its store fails its I/O cleanly instead of reaching freed memory.
struct DriverTarget;

/// A target over `pager` for opening the store's file through the driver; nothing when the
/// driver is not in use (then h5py's file-object driver serves).
std::shared_ptr<DriverTarget> driver_target(core::Pager& pager);

/// Cuts the target off its pager: later I/O through it fails. Called before the pager goes.
void driver_detach(DriverTarget& target) noexcept;

/// The h5py.File keywords that open over `target` with the driver.
void add_driver_keywords(nb::dict kw, const DriverTarget& target);

/// The pager's failure behind the last I/O callback that failed through `target` (the store
/// raises it in place of HDF5's less telling error), cleared as it is taken.
std::optional<core::IoStatus> take_driver_failure(DriverTarget& target);

}  // namespace zizozova::bind::hdf5
