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
#include <functional>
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
    refused,   ///< read: the object is not a table the database writes (`Refusal` says why)
};

/// Why what a table's name holds is not read as a table. Only what the database writes is:
/// a one-dimensional uint8 dataset reached through hard links, its bytes in the file itself.
enum class Fault {
    none,
    soft_link,         ///< the name, or a group on its path, is a soft link
    external_link,     ///< ... an external link (into another file)
    other_link,        ///< ... a user-defined link
    group,             ///< a group
    not_dataset,       ///< a named datatype or another kind of object
    null_space,        ///< a dataset with a null dataspace
    scalar_space,      ///< a dataset with a scalar dataspace
    not_bytes,         ///< not one-dimensional, or not uint8
    virtual_layout,    ///< a virtual dataset: its data comes from other datasets, other files
    external_storage,  ///< its raw data lives in files outside this one
    filtered,          ///< compressed or otherwise filtered
    short_storage,     ///< declares more bytes than the file stores for it
    beyond_file,       ///< declares more bytes than the whole file holds
};

struct Refusal {
    Fault fault = Fault::none;
    std::uint64_t declared = 0;  ///< for the two size faults: the length the dataset declares
    std::uint64_t stored = 0;    ///< ... what the file stores for it, or the file's size
    std::string at;              ///< for a link on the path: the path up to it
};

/// What one link below a group leads to, as a walk of the file's names reports it.
enum class LinkKind { dataset, group, soft, external, other };

struct Link {
    std::string path;  ///< from the walk's start, parts joined by "/"
    LinkKind kind;
};

/// The parts of an HDF5 path, empty parts dropped as the library drops them.
std::vector<std::string_view> path_parts(std::string_view path);

/// Whether the objects of a file can be looked at directly (library 1.12 and later, whose
/// object and link calls with tokens this path uses); otherwise through h5py.
bool can_inspect();

/// The identifier behind an h5py object id (`file.id`).
std::int64_t id_of(nb::handle h5py_id);

/// Reads the record of dataset `name` (UTF-8) of the file or group `loc` into a new NumPy
/// uint8 array `out`, once the name's path (every part a hard link, groups on the way) and
/// the dataset (a plain one-dimensional uint8 one, declaring no more than the file stores
/// for it) are found to be what the database writes: `refused` with `why` otherwise, before
/// a byte of data is read or a buffer allocated. Raises only what a Python call raised.
Outcome read_record(std::int64_t loc, const char* name, nb::object& out, Refusal& why);

/// What `path` of `loc` holds, followed through hard links only: `absent` when nothing (or
/// a dataset on its way), else `done` with `kind` (a soft or external link on the way gives
/// that link's kind).
Outcome path_kind(std::int64_t loc, const char* path, LinkKind& kind);

/// Called with each link a walk meets (its path from the root, parts joined by "/"); returns
/// whether it keeps the path, which then counts against the walk's budget.
using LinkVisitor = std::function<bool(std::string&& path, LinkKind kind)>;

/// Visits every link below the root of `loc`, depth first, each group's links in creation
/// order (`creation_order`; `absent` when a group does not track it) or name order; groups
/// are entered once each however often linked, and only through hard links. Iterative: any
/// depth of nesting answers. `refused` once the paths kept and those of the groups being
/// walked take more than `budget` bytes (nesting deep enough to make paths outgrow the
/// file); `fallback` when the library cannot walk the file.
Outcome walk_links(std::int64_t loc, bool creation_order, std::uint64_t budget,
                   const LinkVisitor& visit);

/// The size of the file `loc` belongs to; nothing when the library cannot say.
std::optional<std::uint64_t> file_size(std::int64_t loc);

/// Replaces the dataset `name` of `loc` (removed if present) with a one-dimensional uint8
/// dataset holding `bytes`, creating the groups its name needs. On `fallback` nothing of the
/// new dataset is left; an old one may already be gone, as through h5py.
Outcome replace_record(std::int64_t loc, const char* name, std::span<const std::uint8_t> bytes);

/// Removes the link `name` of `loc` if there is one; `fallback` when the library cannot say.
Outcome remove_if_present(std::int64_t loc, const char* name);

/// The names under `loc` (every group, depth first) that end in `suffix`; nothing when the
/// library cannot walk the file.
std::optional<std::vector<std::string>> names_ending(std::int64_t loc, std::string_view suffix);

/// Records longer than this have their length weighed against the file's size before a
/// buffer is made (shorter ones cost nothing to refuse later).
inline constexpr std::uint64_t large_record = 1u << 16;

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
