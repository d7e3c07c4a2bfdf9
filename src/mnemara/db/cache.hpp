// Beneath every DB call: the handle's table cache (`cache`, and `_unwritten`, the keys whose
// pairs may not be in the file yet), the call lock and the access checks that methods declare
// where they are bound (Open, Serial, Reads; transaction.hpp adds those that involve blocks).
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// The handle's `cache`; TypeError when a caller replaced it by something that is no dict.
nb::dict cache_of(nb::handle self);

/// Keys whose pairs may not be in the file although their table reads as flushed: a table
/// flushed by a search while it still held unwritten pairs, one a block settled, or one whose
/// write failed after its record was built.
nb::object unwritten_of(nb::handle self);

/// Whether the cached `table` of `key` needs writing: not flushed, or in `unwritten`.
bool is_changed(nb::handle unwritten, nb::handle key, nb::handle table);

/// The cached (key, table) pairs that need writing, in the cache's order.
std::vector<std::pair<nb::object, nb::object>> changed_tables(nb::handle self);

/// The stored table of `k`, through the memo of a read-only database; nothing when the file
/// holds no table of that key.
std::optional<nb::object> read_stored(nb::handle self, nb::handle k);

/// The cached table of `k`, else the stored one (now cached), else a new one when `create`
/// (cached, marked changed), else None.
nb::object cached_table(nb::handle self, nb::dict cache, nb::handle k, bool create);

// The cache methods, as bound (DB._create_table, ...); the policies they are bound with
// check the handle and refuse them where blocks forbid them.
nb::object db_create_table(nb::handle self, nb::handle k);
nb::object db_tomemory(nb::handle self, nb::handle k);
nb::object db_get_table(nb::handle self, nb::handle k, nb::handle create);
void db_todisk(nb::handle self, nb::handle k);
/// Writes every changed cached table (a failure ends the pass, see write_tables).
void db_flush_cache(nb::handle self);
/// db_flush_cache, then empties the cache and `_unwritten`.
void db_clear_cache(nb::handle self);

/// One call at a time per database: every public operation holds the handle's re-entrant
/// lock, so calls from several threads serialise (waiting releases the GIL) and a callback
/// that calls back into the same database on the same thread goes through, as before.
class CallLock {
public:
    explicit CallLock(nb::handle self);
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    ~CallLock();

    /// The handle's lock, made on first use for handles built without __init__.
    static nb::object lock_of(nb::handle self);

private:
    nb::object lock_;
};

/// Refuses a write through a handle opened with mode "r" (also when it shares a file this
/// process has open for writing), with the exception type h5py gives for that write.
void require_writable(nb::handle self, const char* name, PyObject* type);

/// Whether `file` (an h5py.File) is closed.
bool file_is_closed(nb::handle file);
/// ValueError naming `name` when the database is closed.
void require_open(nb::handle self, const char* name);
/// False once the file is closed.
bool is_open(nb::handle self);

// What a method needs around its call, declared once where it is bound.

/// No check: the constructor, and __exit__ (which calls close).
struct Unchecked {
    Unchecked(PyObject*, const char*) {}
    void failed(PyObject* self) const;  // as for Reads
};
/// The database must be open.
struct Open {
    Open(PyObject* self, const char* name) { require_open(self, name); }
};
/// Under the handle's lock, open or closed (close, repr).
struct Serial {
    Serial(PyObject* self, const char*) : lock(self) {}
    CallLock lock;
};
/// Under the handle's lock, open: every method that reads the file or the cache. A call that
/// fails over the C++ file driver's failed I/O raises that failure (OSError with its errno),
/// as over h5py's file-object driver.
struct Reads {
    Reads(PyObject* self, const char* name) : lock(self) { require_open(self, name); }
    void failed(PyObject* self) const;
    CallLock lock;
};

}  // namespace zizozova::bind
