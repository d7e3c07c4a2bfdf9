// Blocks of adds committed once: DB.transaction() blocks, and the one-add block each plain add
// files in.
//
// A block (a Transaction) goes through these states, in this order, and never back:
//
//   closed      made by DB.transaction(): holds the handle, nothing else.
//   entered     __enter__ took the handle's call lock (held until the block ends), committed
//               what the cache held before, and noted the block on the handle
//               (`_transaction`) and on the file (its block owner). Adds file into the cache
//               and write nothing to the file.
//   committing  __exit__ without an exception: the tables the block's adds touched are
//               settled and written, with the layers' unit counts, as one journal transaction.
//   ended       __exit__ ran, committed or dropped (an exception ended the block, or the
//               commit failed): the cache and `_unwritten` are empty, the notes are cleared,
//               the lock is released. A block is entered once.
//
// A plain add's own block is entered, filed and committed inside that one call: Python never
// sees it, and the handle's `_transaction` stays None.
//
// While a block is entered:
// - only its thread calls the handle (the lock), and other handles on the file may read but
//   not write (the owner note: the commit would write over them);
// - every table an add touched is in the cache with its key in `_unwritten`, and, as anything
//   reads it, is exactly what the file would give back after the same plain adds (the pairs
//   of each add are noted in `unsettled` and settled, add by add, before anything reads them);
// - nothing of the block is in the file, so dropping it needs only memory emptied and HDF5's
//   uncommitted changes discarded;
// - tables come from the records the last commit kept only while the file is unchanged since
//   (store.hpp: take_kept_record, drop_stale_kept_records).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mnemara/db/cache.hpp"
#include "mnemara/db/layer_units.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// Pending pairs a block lets wait before settling: as Python objects a pair takes about 40
/// bytes, settled about 6, so this bounds the difference to a few MB.
inline constexpr std::size_t unsettled_pairs_limit = std::size_t{1} << 16;

struct Transaction {
    struct Unsettled {
        nb::object table;
        std::vector<std::size_t> ends;  // the pending count after each add that touched it
    };
    nb::object db;
    nb::object lock;
    nb::object store;                 // keeps `owner_slot` alive
    PyObject** owner_slot = nullptr;  // the file's note of whose block is open
    PyObject* owner = nullptr;        // what it notes (the handle, not held: `db` holds it)
    bool entered = false, ended = false;
    std::vector<Unsettled> unsettled;
    std::unordered_map<PyObject*, std::size_t> unsettled_at;  // table -> its entry
    std::size_t unsettled_pairs = 0;
    /// What the file's unit record holds, once an add of the block has read it.
    UnitsRecorded units_recorded;
    /// The stored preprocessor, once an add of the block has read it.
    nb::object preprocessor;
    /// Table keys by layer text and unit, made once per block. `add` is the number of the
    /// last add that used the key, so that an add lists its distinct keys in the same lookup.
    struct KeyUse {
        nb::object key;
        std::size_t add = 0;
        std::size_t pos = 0;  // where that add lists the key among its distinct keys
    };
    using KeysByUnit = std::unordered_map<std::int64_t, KeyUse>;
    std::unordered_map<std::string, KeysByUnit> keys;
    std::size_t adds = 0;
    /// The file's link paths, once the block's adds have looked up as many tables the file
    /// lacks as walking its names costs (new files, new units): later keys are known absent
    /// without a lookup. Nothing adds names to the file while the block is open (other handles'
    /// writes are refused); `paths_links`, the root's link count when walked, catches a caller
    /// writing through h5py meanwhile.
    std::optional<std::unordered_set<std::string>> paths;
    Py_ssize_t paths_links = -1;
    std::size_t misses = 0;
    bool paths_unavailable = false;

    Transaction() = default;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    /// The file no longer notes this block as open.
    void forget_owner() noexcept;
    /// Ends a block that was entered and never exited (its handle is being collected): the
    /// notes and the lock go; nothing of it is written.
    void abandon() noexcept;
    /// Takes the entries out (the caller settles them or drops them).
    std::vector<Unsettled> take_unsettled() noexcept;
    /// Settles every waiting table; on a failure the ones not yet settled stay noted.
    void settle();
    /// Before the commit: settles the tables more than one add touched. A table of one add
    /// needs nothing more, since writing it merges its pairs exactly as settling would.
    void settle_for_commit();
    /// Notes, after an add, the pending count of each plain table it touched.
    void note(const std::vector<std::pair<nb::handle, std::size_t>>& touched);
    /// Whether the file is known to hold nothing under `k` (text without a slash or a NUL:
    /// other keys are looked up).
    bool known_absent(nb::handle k) const;
    /// After a lookup found nothing: walks the file's names once the misses pay for it (a
    /// walk costs about an eighth of a miss per name).
    void missed(nb::handle file);
    /// Before an add: forgets the walked names when the file's root changed beside the block.
    void check_paths(nb::handle file);
    /// The keys made so far for the layer named `name_text`; null for a name that is not
    /// valid text (its keys are made per add).
    KeysByUnit* keys_of(nb::handle name_text);

private:
    void insert(Unsettled u);
    /// Puts back an entry a failed settling left, when its table still holds what it notes.
    void note_back(Unsettled u) noexcept;
};

/// The open DB.transaction() block of the handle, when it is one of ours. `keep` holds it
/// alive: code that runs during the caller's work (a Table subclass's methods) may end it.
Transaction* open_transaction(nb::handle self, nb::object& keep);

/// Whether a DB.transaction() block is open on the handle.
bool in_transaction(nb::handle self);

/// RuntimeError naming `name` when a DB.transaction() block is open on the handle.
void refuse_in_transaction(nb::handle self, const char* name);

/// RuntimeError naming `name` when another handle's block is open on the same file: that
/// block's commit would write its tables over what the call writes.
void refuse_beside_transaction(nb::handle self, const char* name);

/// Before a call reads tables: the handle's open block settles what it let wait.
void settle_for_reading(nb::handle self);

/// Commits every changed cached table as one transaction, all or nothing, and empties the
/// cache (as after a plain add); the records stay with the file for the next call.
/// `before_write` runs once every record is built (see write_tables). `final` is set once
/// the commit is: an exception raised after that (a signal handler's) carries committed =
/// True, and the caller must not take the call back.
void commit_block(Transaction& t, bool& final, const std::function<void()>& before_write = {});

/// Marks `e`, raised once the call's data was final, with committed = True: a caller's
/// getattr(e, "committed", False) tells it from an exception that took the call back.
void mark_committed(nb::python_error& e) noexcept;

/// For a handle being collected with a block still entered: drops the block as an exception
/// would (cache emptied, HDF5's uncommitted changes discarded) and releases what it holds.
void drop_abandoned_block(nb::handle self) noexcept;

/// Makes the block type (DB.transaction() returns its instances); called once at import.
void bind_transaction(nb::module_& m);

/// DB.transaction() and DB.transaction_nbytes.
nb::object db_transaction(nb::handle self);
Py_ssize_t db_transaction_nbytes(nb::handle self);

// Policies for methods (with those of cache.hpp) that involve blocks.

/// Reads, and the call reads the tables' pairs: an open block settles them first.
struct ReadsTables : Reads {
    ReadsTables(PyObject* self, const char* name) : Reads(self, name) { settle_for_reading(self); }
};
/// `P`, and refused while another handle's block is open on the file.
template <class P> struct NotBeside : P {
    NotBeside(PyObject* self, const char* name) : P(self, name) {
        refuse_beside_transaction(self, name);
    }
};
/// `P`, and refused inside the handle's own block: the calls that would commit or drop the
/// block's tables.
template <class P> struct NoBlock : P {
    NoBlock(PyObject* self, const char* name) : P(self, name) { refuse_in_transaction(self, name); }
};
/// Reads, and the handle must be writable (refused with the type h5py gives for that write),
/// with no other handle's block open on the file.
template <PyObject* const* Type> struct WritesRaising : Reads {
    WritesRaising(PyObject* self, const char* name) : Reads(self, name) {
        require_writable(self, name, *Type);
        refuse_beside_transaction(self, name);
    }
};
using Writes = WritesRaising<&PyExc_ValueError>;        // datasets
using WritesAttribute = WritesRaising<&PyExc_OSError>;  // attributes of the file

}  // namespace zizozova::bind
