// The HDF5 store beneath the database: the journaled file object HDF5 does its I/O through,
// opening (recovery, locks, sharing within the process), commits, one record read, a set of
// records written.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// Makes the store's own objects (the journaled file type, the Ctrl-C recorder); called once
/// at import.
void init_store(nb::module_& m);

/// Opens the database file for `DB(path, mode, driver=driver, **driver_kwargs)` and sets
/// `db.file` and `db._store`. Without `driver`, h5py does its I/O through a journaled file
/// object (recovered first, locked, shared with other DB objects of this process that have
/// the same file open); with one, h5py opens the path itself, without a journal. New files
/// get the store's creation settings unless the keywords set them.
void open_store(nb::handle db, nb::handle path, nb::handle mode, nb::handle driver,
                nb::kwargs driver_kwargs);

/// The re-entrant lock shared by every DB of this process on the same journaled file (one
/// transaction at a time per file), or None without a journal.
nb::object store_lock(nb::handle db);

/// Keeps the records a block has just committed (key -> bytes), beside those kept from
/// earlier blocks when nothing else committed in between, up to 64 MB, for the next call on
/// the file. Raises only what HDF5's flush raised (a signal handler's error): without them
/// blocks read from the file.
void keep_block_records(nb::handle db,
                        const std::vector<std::pair<nb::object, nb::object>>& records);

/// The kept record of `key`, taken out of the kept ones, when nothing has tried to commit on
/// the file since it was kept (a block's cache then holds its table).
std::optional<nb::object> take_kept_record(nb::handle db, nb::handle key);

/// Drops the kept records when the file may have changed since the commit that kept them:
/// another commit, a write through the h5py.File not yet committed (HDF5 is flushed to see
/// it), or the file on disk changed by anyone else. Called before records are taken.
void drop_stale_kept_records(nb::handle db);

/// What shows that the journaled file under `db` may have changed: the commits tried on it
/// and, after HDF5 is flushed (a write through the h5py.File reaches the pager at the latest
/// then), the pager's count of writes; the pair is the same while nothing wrote the file, the
/// writable handle holding its lock throughout. Nothing without a journal. Raises what the
/// flush raised.
std::optional<std::pair<std::uint64_t, std::uint64_t>> store_change_stamp(nb::handle db);

/// Where the journaled file under `db` notes the DB (any handle on it) whose
/// DB.transaction() block is open: set on entry, cleared when the block ends. `keep` holds
/// the file's store, and so the slot, alive. Null without a journal.
PyObject** block_owner_of(nb::handle db, nb::object& keep);

/// Ends the current transaction: HDF5's flush, then the journal's commit (a new file gets
/// its name at its first commit). On failure the file is rolled back, the database's
/// h5py.File is reopened over it (or the database closed, when that cannot be done) and
/// OSError raised.
void commit_store(nb::handle db);

/// Drops what the current transaction has written so far (HDF5's view of the file is
/// opened again over the last commit), for a caller whose own step failed before it could
/// commit. Does nothing without a journal.
void rollback_store(nb::handle db);

/// Drops whatever HDF5 was given since the last commit (the file is opened again over it only
/// when there is something to drop), for a group of calls that ends without committing.
void discard_uncommitted(nb::handle db);

/// Closes the file (or drops this database's share of it), committing what HDF5 writes at
/// close. Does nothing when already closed.
void close_store(nb::handle db);

/// Raises OSError when the database was opened by another process (this one was made from it
/// by fork): the handle is the opener's, and its file may be written only there.
void check_process(nb::handle db);

/// Releases the file and its lock after a constructor failed; never raises.
void release_store(nb::handle db) noexcept;

/// The path the caller gave (h5py's name for files opened with a driver).
nb::object store_path(nb::handle db);

/// The table key as the UTF-8 name of its dataset; TypeError for a key that is not str.
nb::object key_bytes(nb::handle key);

/// The record of `key` as a new uint8 array. Nothing when the file holds no object of that
/// name; ValueError for anything else that is not a table the database writes (treating it
/// as absent would later replace it), before any of it is read.
std::optional<nb::object> read_record_of(nb::handle file, nb::handle key);

/// After a call on `db` failed: when the C++ file driver's I/O on its pager failed beneath
/// it, raises that failure as h5py's file-object driver raises the store's own (OSError with
/// its errno, naming the file); else returns.
void raise_driver_failure_of(nb::handle db);

/// The path of every link in the file (tables and groups, UTF-8, without a leading slash),
/// from one walk of its names; nothing when HDF5 cannot be called directly for it.
std::optional<std::unordered_set<std::string>> stored_link_paths(nb::handle file);

/// Raises the record decoder's error `e` again, naming `table`: same type, its text after.
[[noreturn]] void raise_damaged(nb::python_error& e, const std::string& table);

/// Replaces the datasets of the (table key, record bytes) pairs and commits them as one
/// transaction (a file opened with a caller's driver: flushed). A failed write rolls the
/// whole pass back and raises; nothing of it is in the file.
void write_records(nb::handle db, const std::vector<std::pair<nb::object, nb::object>>& records);

/// The merge's output file: new, unnamed (or under a temporary name) beside `destination`,
/// written by HDF5 through the pager, so that a failed write (a full disk) is raised by the
/// merge as OSError and never reaches HDF5. Returns the file object for h5py.File; `mode`
/// (or None) gives its permission bits.
nb::object scratch_open(nb::handle destination, nb::handle mode);
/// A new h5py.File over the scratch file, with the store's creation settings.
nb::object scratch_file(nb::handle scratch);
/// Moves what the scratch file holds in memory to disk once it is large; OSError when that
/// fails (the destination untouched).
void scratch_spill(nb::handle scratch);
/// Writes the rest and syncs it (the destination untouched).
void scratch_sync(nb::handle scratch);
/// Writes the rest, syncs, and renames the scratch file over the destination.
void scratch_publish(nb::handle scratch);
/// Drops the scratch file (nothing is left of it unless it was published); never raises.
void scratch_close(nb::handle scratch) noexcept;

}  // namespace zizozova::bind
