// The DB class: one HDF5 file of table records, the table cache, adding and searching.
#include "mnemara/db/database.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mnemara/db/file_format.hpp"
#include "mnemara/db/filing.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/memo.hpp"
#include "mnemara/db/postproc.hpp"
#include "mnemara/db/preproc.hpp"
#include "mnemara/db/samples.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

// ---- small helpers -------------------------------------------------------------------

nb::dict cache_of(nb::handle self) {
    nb::object c = self.attr("cache");
    if (!PyDict_Check(c.ptr())) raise(PyExc_TypeError, msg::cache_not_dict, type_name_of(c));
    return nb::borrow<nb::dict>(c);
}

/// Keys whose pairs may not be in the file although their table reads as flushed: a table
/// flushed by a search while it still held unwritten pairs, or one whose write failed after
/// its record was built.
nb::object unwritten_of(nb::handle self) { return self.attr("_unwritten"); }

bool is_changed(nb::handle unwritten, nb::handle key, nb::handle table) {
    if (!table_is_flushed(table)) return true;
    const int in = PySet_Contains(unwritten.ptr(), key.ptr());
    if (in < 0) raise_pending();
    return in != 0;
}

/// One call at a time per database: every public operation holds the handle's re-entrant
/// lock, so calls from several threads serialise (waiting releases the GIL) and a callback
/// that calls back into the same database on the same thread goes through, as before.
class CallLock {
public:
    explicit CallLock(nb::handle self) : lock_(lock_of(self)) {
        check_process(self);  // a handle inherited through fork is refused before anything
        steal_or_raise(PyObject_CallMethodNoArgs(lock_.ptr(), state().s_acquire));
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    ~CallLock() {
        // Runs while an exception may be unwinding.
        cleanup_keeping_error(
            [&] { return PyObject_CallMethodNoArgs(lock_.ptr(), state().s_release); });
    }

    /// The handle's lock, made on first use for handles built without __init__.
    static nb::object lock_of(nb::handle self) {
        if (auto lock = attr_if_any(self, state().s_lock)) return *lock;
        nb::object made = steal_or_raise(PyObject_CallNoArgs(state().rlock));
        if (PyObject_SetAttr(self.ptr(), state().s_lock, made.ptr()) != 0) raise_pending();
        return made;
    }

private:
    nb::object lock_;
};

/// Refuses a write through a handle opened with mode "r" (also when it shares a file this
/// process has open for writing), with the exception type h5py gives for that write.
void require_writable(nb::handle self, const char* name, PyObject* type) {
    if (auto ro = attr_if_any(self, state().s_read_only); ro && truthy(*ro))
        raise(type, msg::read_only, name);
}

/// The stored table of `k`, through the memo of a read-only database.
std::optional<nb::object> read_stored(nb::handle self, nb::handle k) {
    nb::object file = self.attr("file");
    nb::object keep;
    if (ReadMemo* m = memo_of(self, keep)) return memo_read_table(*m, file, k);
    return read_table(file, k);
}

/// Whether a transaction is open on the handle (DB.transaction).
bool in_transaction(nb::handle self) {
    const auto t = attr_if_any(self, state().s_transaction);
    return t && !t->is_none();
}

// ---- transactions: the state ---------------------------------------------------------

/// Open transactions holding tables not yet settled, in every handle: calls that read tables
/// settle them first, and need to look only when this is non-zero.
std::size_t g_unsettled_transactions = 0;

/// Pending pairs a transaction lets wait before settling: as Python objects a pair takes
/// about 40 bytes, settled about 6, so this bounds the difference to a few MB.
constexpr std::size_t unsettled_pairs_limit = std::size_t{1} << 16;

/// What DB.transaction() returns: a with block whose adds are committed once, when it ends.
/// It holds the handle's lock from __enter__ to __exit__, so other threads' calls on the
/// database (or on another handle of the same file) wait for the block.
///
/// Inside it, a table an add touched must end up exactly as writing it after that add and
/// reading it back would leave it. That is done lazily: the table keeps its pending pairs,
/// and `unsettled` notes where each add's pairs end, until a call reads tables, the pairs
/// waiting pass `unsettled_pairs_limit`, or the block commits.
struct Transaction {
    struct Unsettled {
        nb::object table;
        std::vector<std::size_t> ends;  // the pending count after each add that touched it
    };
    nb::object db;
    nb::object lock;
    nb::object store;                 // keeps `owner_slot` alive
    PyObject** owner_slot = nullptr;  // the file's note of whose block is open
    bool entered = false, ended = false;
    std::vector<Unsettled> unsettled;
    std::unordered_map<PyObject*, std::size_t> unsettled_at;  // table -> its entry
    std::size_t unsettled_pairs = 0;
    /// What the file's unit record holds, once an add of the block has read it.
    UnitsRecorded units_recorded;
    /// The stored preprocessor, once an add of the block has read it (see add_preprocessor).
    nb::object preprocessor;
    /// Table keys by layer text and unit, made once per block. `add` is the number of the
    /// last add that used the key, so that an add lists its distinct keys in the same lookup.
    struct KeyUse {
        nb::object key;
        std::size_t add = 0;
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
    ~Transaction() {
        take_unsettled();
        forget_owner();
    }

    /// The file no longer notes this block as open.
    void forget_owner() noexcept {
        if (owner_slot && *owner_slot == db.ptr()) *owner_slot = nullptr;
        owner_slot = nullptr;
    }

    /// Takes the entries out (the caller settles them or drops them).
    std::vector<Unsettled> take_unsettled() noexcept {
        if (!unsettled.empty()) --g_unsettled_transactions;
        std::vector<Unsettled> out = std::move(unsettled);
        unsettled.clear();
        unsettled_at.clear();
        unsettled_pairs = 0;
        return out;
    }

    /// Settles every waiting table; on a failure the ones not yet settled stay noted.
    void settle() {
        const GcPaused gc_paused;
        std::vector<Unsettled> todo = take_unsettled();
        for (std::size_t i = 0; i < todo.size(); ++i) {
            try {
                table_settle_groups(todo[i].table, todo[i].ends);
            } catch (...) {
                for (std::size_t j = i; j < todo.size(); ++j) note_back(std::move(todo[j]));
                throw;
            }
        }
    }

    /// Before the commit: settles the tables more than one add touched. A table of one add
    /// needs nothing more, since writing it merges its pairs exactly as settling would.
    void settle_for_commit() {
        std::vector<Unsettled> todo = take_unsettled();
        for (Unsettled& u : todo)
            if (u.ends.size() > 1) note_back(std::move(u));
        settle();
    }

    /// Notes, after an add, the pending count of each plain table it touched.
    void note(const std::vector<std::pair<nb::handle, std::size_t>>& touched) {
        for (const auto& [table, pending] : touched) {
            const auto at = unsettled_at.find(table.ptr());
            if (at == unsettled_at.end()) {
                insert(Unsettled{nb::borrow(table), {pending}});
                continue;
            }
            std::vector<std::size_t>& ends = unsettled[at->second].ends;
            if (pending == ends.back()) continue;  // one table under two keys
            if (pending < ends.back()) {
                ends.assign(1, pending);  // emptied from outside: what is left is one group
            } else {
                unsettled_pairs += pending - ends.back();
                ends.push_back(pending);
            }
        }
    }

    /// Whether the file is known to hold nothing under `k` (text without a slash or a NUL:
    /// other keys are looked up).
    bool known_absent(nb::handle k) const {
        if (!paths) return false;
        const std::optional<std::string> key = utf8(k);
        return key && key->find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
               paths->count(*key) == 0;
    }

    /// After a lookup found nothing: walks the file's names once the misses pay for it (a
    /// walk costs about an eighth of a miss per name).
    void missed(nb::handle file) {
        if (paths || paths_unavailable || ++misses < 32) return;
        const Py_ssize_t links = PyObject_Length(file.ptr());
        if (links < 0) raise_pending();
        if (static_cast<std::size_t>(links) > 8 * misses) return;
        paths = stored_link_paths(file);
        paths_links = links;
        paths_unavailable = !paths;
    }

    /// Before an add: forgets the walked names when the file's root changed beside the block.
    void check_paths(nb::handle file) {
        if (!paths) return;
        const Py_ssize_t links = PyObject_Length(file.ptr());
        if (links < 0) raise_pending();
        if (links != paths_links) paths.reset();
    }

    /// The keys made so far for the layer named `name_text`; null for a name that is not
    /// valid text (its keys are made per add).
    KeysByUnit* keys_of(nb::handle name_text) {
        std::optional<std::string> name = utf8(name_text);
        return name ? &keys[std::move(*name)] : nullptr;
    }

private:
    void insert(Unsettled u) {
        if (unsettled.empty()) ++g_unsettled_transactions;
        unsettled_at.emplace(u.table.ptr(), unsettled.size());
        unsettled_pairs += u.ends.back();
        unsettled.push_back(std::move(u));
    }
    /// Puts back an entry a failed settling left, when its table still holds what it notes.
    void note_back(Unsettled u) noexcept {
        try {
            const auto pending = table_pending_count(u.table);
            if (pending && !u.ends.empty() && u.ends.back() == *pending) insert(std::move(u));
        } catch (...) {
        }
    }
};

/// The open transaction of the handle, when it is one of ours. `keep` holds it alive: code
/// that runs during the caller's work (a Table subclass's methods) may end the block.
Transaction* open_transaction(nb::handle self, nb::object& keep) {
    const auto t = attr_if_any(self, state().s_transaction);
    if (!t || !state().transaction_type ||
        Py_TYPE(t->ptr()) != reinterpret_cast<PyTypeObject*>(state().transaction_type))
        return nullptr;
    keep = *t;
    return nb::inst_ptr<Transaction>(keep);
}

/// Refuses a call that writes through `self` while another handle's block is open on the
/// same file: that block's commit would write its tables over what the call writes.
void refuse_beside_transaction(nb::handle self, const char* name) {
    nb::object keep;
    PyObject** owner = block_owner_of(self, keep);
    if (owner && *owner && *owner != self.ptr())
        raise(PyExc_RuntimeError, msg::txn_other_handle, name);
}

/// Before a call reads tables: the handle's open transaction settles what it let wait.
void settle_for_reading(nb::handle self) {
    if (g_unsettled_transactions == 0) return;
    nb::object keep;
    if (Transaction* t = open_transaction(self, keep)) t->settle();
}

// ---- file <-> cache ------------------------------------------------------------------

nb::object db_create_table(nb::handle self, nb::handle k) {
    nb::object t = table_new();
    t.attr("_flushed") = false;
    cache_of(self)[k] = t;
    return t;
}

nb::object db_tomemory(nb::handle self, nb::handle k) {
    require_text(k, "k");
    auto t = read_stored(self, k);
    if (!t) {
        raise_with(PyExc_KeyError, k);
    }
    cache_of(self)[k] = *t;
    return *t;
}

/// The cached table of `k`, else the stored one (now cached), else a new one when `create`
/// (cached, marked changed), else None. `created` tells the caller which case it was.
/// Inside a transaction `txn`, the table may come from the records earlier blocks committed
/// (see keep_block_records), and the block may know that the file lacks `k`
/// (Transaction::paths).
nb::object get_table(nb::handle self, nb::dict cache, nb::handle k, bool create, bool* created,
                     Transaction* txn = nullptr) {
    if (created) *created = false;
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_pending();
    std::optional<nb::object> t;
    if (txn) {
        if (auto record = take_kept_record(self, k)) t = table_of_record(*record);
    }
    if (!t && (!txn || !txn->known_absent(k))) {
        t = read_stored(self, k);
        if (!t && txn) txn->missed(self.attr("file"));
    }
    if (t) {
        cache[k] = *t;
        return *t;
    }
    if (!create) return nb::none();
    if (created) *created = true;
    return db_create_table(self, k);
}

nb::object db_get_table(nb::handle self, nb::handle k, nb::handle create) {
    require_text(k, "k");
    return get_table(self, cache_of(self), k, truthy(create), nullptr);
}

void db_todisk(nb::handle self, nb::handle k) {
    require_text(k, "k");
    refuse_in_transaction(self, "_todisk");
    refuse_beside_transaction(self, "_todisk");
    nb::dict cache = cache_of(self);
    PyObject* t = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_pending();
        return;
    }
    nb::object table = nb::borrow(t);
    if (!is_changed(unwritten_of(self), k, table)) return;
    require_writable(self, "_todisk", PyExc_ValueError);
    write_tables(self, unwritten_of(self), {{nb::borrow(k), table}});
}

/// The cached (key, table) pairs that need writing, in the cache's order.
std::vector<std::pair<nb::object, nb::object>> changed_tables(nb::handle self) {
    nb::object unwritten = unwritten_of(self);
    std::vector<std::pair<nb::object, nb::object>> todo;
    nb::list items = nb::list(cache_of(self).attr("items")());
    for (nb::handle item : items) {
        nb::object key = item[0], table = item[1];
        if (is_changed(unwritten, key, table)) todo.emplace_back(key, table);
    }
    return todo;
}

void db_flush_cache(nb::handle self) {
    std::vector<std::pair<nb::object, nb::object>> todo = changed_tables(self);
    if (!todo.empty()) require_writable(self, "_flush_cache", PyExc_ValueError);
    write_tables(self, unwritten_of(self), todo);
}

void db_clear_cache(nb::handle self) {
    db_flush_cache(self);
    cache_of(self).clear();
    if (PySet_Clear(unwritten_of(self).ptr()) != 0) raise_pending();
}

void db_flush_cache_method(nb::handle self) {
    refuse_in_transaction(self, "_flush_cache");
    refuse_beside_transaction(self, "_flush_cache");
    db_flush_cache(self);
}

void db_clear_cache_method(nb::handle self) {
    refuse_in_transaction(self, "_clear_cache");
    refuse_beside_transaction(self, "_clear_cache");
    db_clear_cache(self);
}

/// The end of an add or a search: the cache is written and emptied, except inside a
/// transaction, which keeps its tables cached and decoded until it ends.
void end_of_call(nb::handle self) {
    if (!in_transaction(self)) db_clear_cache(self);
}

// ---- construction, preprocessor, closing ---------------------------------------------

nb::object preprocessor_get(nb::handle self) {
    return self.attr("file").attr("attrs").attr("get")("preprocessor");
}

void preprocessor_set(nb::handle self, nb::handle value) {
    if (value.is_none()) raise(PyExc_AttributeError, msg::preproc_unset);  // the type unset gave
    nb::object norm = value.attr("strip")().attr("lower")();
    bool ok = false;
    for (const char* name : {"image", "text"})
        if (PyUnicode_Check(norm.ptr()) && PyUnicode_CompareWithASCIIString(norm.ptr(), name) == 0)
            ok = true;
    if (!ok) {
        raise(PyExc_ValueError, msg::preproc_specified_invalid, nb::str(norm).c_str());
    }
    self.attr("file").attr("attrs")["preprocessor"] = norm;
    nb::object keep;
    if (Transaction* t = open_transaction(self, keep)) t->preprocessor = nb::object();
    commit_store(self);
}

void db_init(nb::handle self, nb::handle path, nb::handle mode, nb::handle preprocessor,
             nb::handle driver, nb::kwargs driver_kwargs) {
    require_text(path, "path");
    open_store(self, path, mode, driver, driver_kwargs);
    // Asked for "r" is read-only in fact, also over a file this process holds writable.
    const bool read_only = (PyUnicode_Check(mode.ptr()) && nb::str(mode).equal(nb::str("r"))) ||
                           nb::str(self.attr("file").attr("mode")).equal(nb::str("r"));
    self.attr("_read_only") = read_only;
    try {
        nb::object file = self.attr("file");
        nb::object attrs = file.attr("attrs");
        if (!truthy(attrs.attr("__contains__")("version"))) {
            if (nb::str(file.attr("mode")).equal(nb::str("r")))
                raise(PyExc_Exception, msg::invalid_file);
            attrs["version"] = file_format::version;
            commit_store(self);  // creating the file is a transaction of its own
        }
        if (truthy(preprocessor) && !truthy(self.attr("preprocessor")))
            self.attr("preprocessor") = preprocessor;
    } catch (nb::python_error&) {
        release_store(self);  // the lock and the file go with the failed constructor
        throw;
    }
    self.attr("cache") = nb::dict();
    self.attr("_unwritten") = steal_or_raise(PySet_New(nullptr));
    // DB objects on one file in this process share its store, and so its transactions: one
    // lock for all of them, so that a commit never carries another handle's half-done call.
    nb::object shared = store_lock(self);
    if (shared.is_none())
        CallLock::lock_of(self);
    else
        self.attr("_lock") = shared;
    attach_memo(self, self.attr("file"), driver_kwargs);
}

nb::object db_path(nb::handle self) { return store_path(self); }

nb::object db_enter(nb::handle self, nb::args) { return nb::borrow(self); }

/// False once the file is closed (h5py's files are falsy then).
bool is_open(nb::handle self) { return truthy(self.attr("file")); }

void db_close(nb::handle self) {
    if (!is_open(self)) return;  // closing twice changes nothing
    refuse_in_transaction(self, "close");
    SigintDeferred sigint;  // a Ctrl-C while the cache is written takes the write back
    db_clear_cache(self);
    close_store(self);
    release_memo(self);
    sigint.finish();
}

void db_exit(nb::handle self, nb::args) { self.attr("close")(); }

/// A handle collected unclosed (a notebook cell that opens the database run twice): its
/// share of the file and the lock go, its cache is not written, as closing would.
void db_del(nb::handle self) {
    if (auto holds = attr_if_any(self, state().s_holds); holds && truthy(*holds))
        release_store(self);
}

// ---- add and search ------------------------------------------------------------------

/// The largest first-axis length of a plain dict's arrays, read without a Python call;
/// nothing for any other mapping, or a value of another kind.
std::optional<Py_ssize_t> dict_batch_size(nb::handle acts) {
    if (!PyDict_CheckExact(acts.ptr()) || PyDict_GET_SIZE(acts.ptr()) == 0) return std::nullopt;
    Py_ssize_t pos = 0, best = -1;
    PyObject *key, *value;
    while (PyDict_Next(acts.ptr(), &pos, &key, &value)) {
        if (!PyObject_TypeCheck(value, state().ndarray)) return std::nullopt;
        const Py_ssize_t n = PyObject_Length(value);
        if (n < 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        best = n > best ? n : best;
    }
    return best;
}

/// The largest first-axis length of the mapping's values; the interpreter's TypeError for a
/// value without a length.
Py_ssize_t batch_size(nb::handle acts) {
    if (const auto n = dict_batch_size(acts)) return *n;
    nb::object values = acts.attr("values")();
    nb::object it = steal_or_raise(PyObject_GetIter(values.ptr()));
    Py_ssize_t best = 0;
    bool any = false;
    while (PyObject* v = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(v);
        const Py_ssize_t n = PyObject_Length(v);
        if (n < 0) raise_pending();
        best = any ? std::max(best, n) : n;
        any = true;
    }
    if (PyErr_Occurred()) raise_pending();
    if (!any) raise(PyExc_ValueError, msg::acts_empty);
    return best;
}

/// The first entry whose length is not the batch size, with its length.
std::optional<std::pair<nb::object, Py_ssize_t>> odd_length(nb::handle acts, Py_ssize_t bsize) {
    nb::list items = nb::list(acts.attr("items")());
    for (nb::handle item : items) {
        const auto n = static_cast<Py_ssize_t>(nb::len(nb::object(item[1])));
        if (n != bsize) return std::make_pair(nb::object(item[0]), n);
    }
    return std::nullopt;
}

nb::object stored_preprocessor(nb::handle self) {
    // A read-only file cannot change its preprocessor: a plain DB reads it once (a subclass
    // may override what it reads).
    nb::object keep;
    ReadMemo* memo = Py_TYPE(self.ptr()) == state().db_type ? memo_of(self, keep) : nullptr;
    if (memo && memo->preprocessor_known)
        return memo->preprocessor ? nb::str(memo->preprocessor->c_str(), memo->preprocessor->size())
                                  : nb::str("");
    nb::object p = self.attr("preprocessor");
    if (memo) {
        Py_ssize_t n = 0;
        const char* text =
            PyUnicode_Check(p.ptr()) ? PyUnicode_AsUTF8AndSize(p.ptr(), &n) : nullptr;
        if (!text) PyErr_Clear();
        if (text || p.is_none()) {
            memo = memo_of(self, keep);  // the property ran Python code
            if (memo) {
                memo->preprocessor_known = true;
                if (text)
                    memo->preprocessor.emplace(text, static_cast<std::size_t>(n));
                else
                    memo->preprocessor.reset();
            }
        }
    }
    if (p.is_none()) return nb::str("");
    require_stored_preprocessor(p);
    return p;
}

/// The preprocessor an add reduces by. The adds of a block on a DB of our own class read it
/// once (a subclass's property may give another value each time); the setter forgets it.
nb::object add_preprocessor(nb::handle self, Transaction* txn) {
    if (!txn || Py_TYPE(self.ptr()) != state().db_type) return stored_preprocessor(self);
    if (!txn->preprocessor.is_valid()) txn->preprocessor = stored_preprocessor(self);
    return txn->preprocessor;
}

/// Every sample index must be an integer from 0 to 2**64-1; checked before anything is filed.
void check_sample_indices(nb::handle seq) {
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object o = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
        const auto as_int = as_index(o);
        if (!as_int) raise(PyExc_TypeError, msg::index_not_integer, type_name_of(o));
        if (index_range(*as_int).kind != IndexRange::in_range)
            raise(PyExc_ValueError, msg::index_out_of_range, repr_text(o));
    }
}

/// Reduces every entry of batch length; entries of another length are skipped.
std::vector<LayerPick> reduce_all(nb::handle acts, Py_ssize_t bsize, nb::handle p) {
    std::vector<LayerPick> layers;
    nb::list items = nb::list(acts.attr("items")());
    for (nb::handle item : items) {
        nb::object name = item[0], arr = item[1];
        if (static_cast<Py_ssize_t>(nb::len(arr)) != bsize) continue;
        layers.push_back(reduce_layer(name, arr, p));
    }
    return layers;
}

/// The type's module-qualified name ("numpy.int64", "torch.Tensor"; builtins bare).
std::string qualified_type_name(nb::handle h) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(h.ptr()));
    try {
        nb::str module(type.attr("__module__")), name(type.attr("__qualname__"));
        if (module.equal(nb::str("builtins"))) return name.c_str();
        return std::string(module.c_str()) + "." + name.c_str();
    } catch (nb::python_error&) {
        return type_name_of(h);
    }
}

/// `idx` as a list of sample indices. TypeError naming what was given when it is neither
/// an int nor iterable (a NumPy integer or a 0-d tensor is not an int here).
nb::object index_list(nb::handle indices, nb::handle idx) {
    PyObject* seq = PySequence_List(indices.ptr());
    if (seq) return nb::steal(seq);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
    // Only a TypeError of the iteration itself gets the explanation.
    PyObject* it = PyObject_GetIter(indices.ptr());
    if (it) {
        Py_DECREF(it);
        raise_pending();  // the iteration started: its own error stands
    }
    PyErr_Clear();
    raise(PyExc_TypeError, msg::idx_form, qualified_type_name(idx));
}

/// The table of `key` for an add (cached, stored or new). A key whose name a group of
/// other tables holds is refused naming one of them.
nb::object fetch_for_add(nb::handle self, nb::dict cache, nb::handle key, Transaction& txn) {
    try {
        return get_table(self, cache, key, true, nullptr, &txn);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object inner = table_inside(self.attr("file"), key);
        if (inner.is_none()) throw;
        raise_chained(e, PyExc_ValueError, msg::key_is_group, repr_text(key), repr_text(inner));
    }
}

/// Takes a failed add back out of memory: tables it loaded or created leave the cache, the
/// tables that were cached before it get their state back, and so does `_unwritten`. The
/// file side is the store's to roll back. A retry then files exactly once.
class AddRollback {
public:
    /// `appends_only`: nothing flushes a cached table before the add ends (in a transaction).
    AddRollback(nb::handle self, nb::dict cache, bool appends_only)
        : appends_only_(appends_only),
          cache_(cache),
          unwritten_(unwritten_of(self)),
          unwritten_before_(steal_or_raise(PySet_New(unwritten_.ptr()))),
          cached_before_(steal_or_raise(PyDict_Copy(cache.ptr()))) {}

    /// Called for every table the add will append to, before the first append.
    void note(nb::handle key, nb::handle table) {
        PyObject* before = PyDict_GetItemWithError(cached_before_.ptr(), key.ptr());
        if (!before) {
            if (PyErr_Occurred()) raise_pending();
            return;
        }
        if (before == table.ptr()) saved_.push_back(table_save(table, appends_only_));
    }

    void undo() noexcept {
        try {
            for (const TableState& s : saved_) table_restore(s);
            // Keys this call brought into the cache leave it again.
            nb::list keys = nb::list(cache_.attr("keys")());
            for (nb::handle key : keys)
                if (PyDict_Contains(cached_before_.ptr(), key.ptr()) == 0)
                    PyDict_DelItem(cache_.ptr(), key.ptr());
            PyErr_Clear();
            // Tables cached before the call stay cached.
            PyObject *key, *table;
            Py_ssize_t pos = 0;
            while (PyDict_Next(cached_before_.ptr(), &pos, &key, &table))
                if (PyDict_Contains(cache_.ptr(), key) == 0)
                    PyDict_SetItem(cache_.ptr(), key, table);
            PyErr_Clear();
            if (PySet_Clear(unwritten_.ptr()) == 0) {
                nb::object it = steal_or_raise(PyObject_GetIter(unwritten_before_.ptr()));
                while (PyObject* k = PyIter_Next(it.ptr())) {
                    PySet_Add(unwritten_.ptr(), k);
                    Py_DECREF(k);
                }
            }
        } catch (nb::python_error&) {
        }
        PyErr_Clear();
    }

private:
    bool appends_only_;
    nb::dict cache_;
    nb::object unwritten_, unwritten_before_, cached_before_;
    std::vector<TableState> saved_;
};

/// Each table the add touched is to become what the file would give back after a plain add
/// wrote it (values as the record keeps them, pairs in the record's order), so that later adds
/// and searches of the block meet exactly the tables they would meet without it: a plain
/// Table later (the block notes where this add's pairs end), any other table now. The tables
/// stay cached, marked unwritten.
void settle_in_block(nb::handle self, Transaction& txn, const std::vector<nb::object>& keys,
                     const std::unordered_map<PyObject*, nb::object>& tables) {
    nb::object unwritten = unwritten_of(self);
    std::vector<std::pair<nb::handle, std::size_t>> waiting;
    for (const nb::object& key : keys) {
        nb::handle table = tables.at(key.ptr());
        if (const auto pending = table_pending_count(table))
            waiting.emplace_back(table, *pending);
        else
            table_settle(table);
        if (PySet_Add(unwritten.ptr(), key.ptr()) != 0) raise_pending();
    }
    txn.note(waiting);
}

/// Whether one-add blocks leave their records for the next call, as DB.transaction() blocks do.
constexpr bool keep_implicit_records = false;

void commit_block(Transaction& t, const std::function<void()>& before_write = {});

/// The rows a layer's picks describe; SystemError for picks whose lengths disagree (a caller's
/// fault, refused before any table is touched).
std::size_t pick_rows(const LayerPick& layer) {
    if (layer.per_row == 0 || layer.unit.size() != layer.value.size() ||
        layer.unit.size() % layer.per_row != 0)
        raise(PyExc_SystemError, msg::picks_malformed, layer.unit.size(), layer.value.size(),
              layer.per_row);
    return layer.unit.size() / layer.per_row;
}

void db_add(nb::handle self, nb::handle acts, nb::handle idx) {
    SigintDeferred sigint;  // a Ctrl-C ends the add once it is whole
    const GcPaused gc_paused;
    nb::object txn_keep;
    nb::object p = add_preprocessor(self, open_transaction(self, txn_keep));
    const Py_ssize_t bsize = batch_size(acts);
    nb::object seq = sample_index_list(idx, bsize);
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);
    file_picks(self, seq, layers);
    sigint.finish();
}

/// The tables of a search that can run on the memo: a read-only plain mapping, nothing in
/// the cache (a cached table would take precedence over the file), one entry per layer.
std::optional<Resolved> memo_tables(nb::handle self, nb::handle acts,
                                    const std::vector<LayerPick>& layers) {
    nb::object keep;
    ReadMemo* m = memo_of(self, keep);
    if (!m || !PyDict_CheckExact(acts.ptr()) || PyDict_Size(cache_of(self).ptr()) != 0)
        return std::nullopt;
    return memo_resolve_layers(*m, self.attr("file"), layers);
}

/// The end of a search served by the memo: the cache was empty throughout, so clearing it
/// has nothing to write unless keys of an earlier failed write are still marked.
void clear_after_memo(nb::handle self) {
    nb::object unwritten = unwritten_of(self);
    if (!PySet_Check(unwritten.ptr()) || PySet_GET_SIZE(unwritten.ptr()) != 0) db_clear_cache(self);
}

bool any_table(const Resolved& r) {
    for (const ResolvedLayer& layer : r.layers)
        for (const core::MemoTable* t : layer.table)
            if (t) return true;
    return false;
}

/// The merged search on the memo: the same answers, merged in the same order, without a
/// Table or an answer array per lookup. Nothing when the memo cannot serve this call.
std::optional<nb::object> memo_merged_search(nb::handle self, nb::handle acts,
                                             const std::vector<LayerPick>& layers, Count& count,
                                             nb::handle k) {
    std::optional<Resolved> r = memo_tables(self, acts, layers);
    if (!r) return std::nullopt;
    // The count is converted by the first table search, so only when a table exists.
    const std::int32_t n = any_table(*r) ? count.get() : 0;
    clear_after_memo(self);
    const std::int32_t best = to_count(k);
    nb::list out;
    const std::size_t rows = layers.empty() ? 0 : layers[0].unit.size();
    core::ScoreMerger merger;
    for (std::size_t i = 0; i < rows; ++i) {
        merge_sample(*r, i, n, best, merger);
        out.append(scores_dict(merger));
    }
    return out;
}

/// The count each table is asked for in a merged search: k for every layer, multiplied as
/// the Python objects they are.
nb::object merged_count(nb::handle k, nb::handle acts) {
    return steal_or_raise(PyNumber_Multiply(k.ptr(), nb::int_(nb::len(acts)).ptr()));
}

/// The unmerged search of reduced layers: layer name -> one answer per query sample.
nb::dict search_layers(nb::handle self, const std::vector<LayerPick>& layers, Count& count) {
    nb::dict cache = cache_of(self);
    nb::object unwritten = unwritten_of(self);
    nb::dict ret;
    for (const LayerPick& layer : layers) {
        nb::list res;
        for (std::size_t r = 0; r < layer.unit.size(); ++r) {
            nb::object key = table_key(layer.name_text, layer.unit[r]);
            nb::object table = get_table(self, cache, key, false, nullptr);
            if (table.is_none()) {
                res.append(empty_answer());
                continue;
            }
            // Its search flushes the table: remember that its pairs still need writing.
            if (!table_is_flushed(table) && PySet_Add(unwritten.ptr(), key.ptr()) != 0)
                raise_pending();
            res.append(table_search_counted(table, layer.value[r], count));
        }
        ret[layer.name] = res;
    }
    end_of_call(self);
    return ret;
}

nb::object db_search(nb::handle self, nb::handle acts, nb::handle k, nb::handle postprocess) {
    const Py_ssize_t bsize = batch_size(acts);
    nb::object p = stored_preprocessor(self);
    if (odd_length(acts, bsize)) return nb::none();
    // A count that is no number at all fails here, in the words knn_query uses, rather
    // than in the multiplication or the first table search.
    if (PyUnicode_Check(k.ptr()) || PyBytes_Check(k.ptr()) || !Py_TYPE(k.ptr())->tp_as_number ||
        (!Py_TYPE(k.ptr())->tp_as_number->nb_int && !Py_TYPE(k.ptr())->tp_as_number->nb_index))
        raise(PyExc_TypeError, msg::knn_k_type, type_name_of(k));
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);
    if (!truthy(postprocess)) {
        Count count(k);
        return search_layers(self, layers, count);
    }
    nb::object per_table = merged_count(k, acts);
    Count count(per_table);
    if (auto fast = memo_merged_search(self, acts, layers, count, k)) return *fast;
    nb::dict raw = search_layers(self, layers, count);
    return postproc(raw, to_count(k));
}

// ---- array results, what is stored, repr ---------------------------------------------

nb::object db_knn_query(nb::handle self, nb::handle acts, nb::handle k) {
    const Py_ssize_t bsize = batch_size(acts);
    nb::object p = stored_preprocessor(self);
    if (const auto odd = odd_length(acts, bsize))
        raise(PyExc_ValueError, msg::knn_batch_mismatch, repr_text(odd->first), odd->second, bsize);
    if (PyBool_Check(k.ptr()) || !PyIndex_Check(k.ptr()))
        raise(PyExc_TypeError, msg::knn_k_type, type_name_of(k));
    const std::int32_t best = to_count(k);
    if (best < 0) raise(PyExc_ValueError, msg::knn_k_negative, best);
    nb::object per_table = merged_count(k, acts);
    Count count(per_table);
    const std::int32_t n = count.get();
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);
    check_query_layers(self, layers);
    const std::size_t rows = layers.empty() ? 0 : layers[0].unit.size();
    const auto cols = static_cast<std::size_t>(best);

    std::optional<Resolved> r = memo_tables(self, acts, layers);
    nb::object raw;
    if (r)
        clear_after_memo(self);
    else  // any other database: the unmerged search, asking as the merged search does
        raw = search_layers(self, layers, count);
    std::byte *pi = nullptr, *ps = nullptr;
    nb::object idx_out = new_array(state().int64, rows, cols, &pi);
    nb::object score_out = new_array(state().float32, rows, cols, &ps);
    auto* oi = reinterpret_cast<std::int64_t*>(pi);
    auto* os = reinterpret_cast<float*>(ps);
    core::ScoreMerger merger;
    std::vector<std::size_t> scratch;
    if (r) {
        for (std::size_t i = 0; i < rows; ++i) {
            merge_sample(*r, i, n, best, merger);
            if (!core::rank_best(merger, cols, oi + i * cols, os + i * cols, scratch))
                raise(PyExc_OverflowError, msg::knn_index_int64);
        }
    } else {
        postproc_ranked(nb::borrow<nb::dict>(raw), best, rows, oi, os);
    }
    return nb::make_tuple(idx_out, score_out);
}

nb::dict db_layers(nb::handle self) {
    nb::dict out;
    for (const std::string& key : stored_keys(self.attr("file"))) {
        const auto layer = layer_of_key(key);
        if (!layer) continue;
        nb::object name = steal_or_raise(PyUnicode_DecodeUTF8(
            layer->data(), static_cast<Py_ssize_t>(layer->size()), "surrogateescape"));
        PyObject* had = PyDict_GetItemWithError(out.ptr(), name.ptr());
        if (!had && PyErr_Occurred()) raise_pending();
        const long count = had ? PyLong_AsLong(had) + 1 : 1;
        out[name] = count;
    }
    return out;
}

nb::object db_repr(nb::handle self) {
    nb::object file = nb::getattr(self, "file", nb::none());
    if (file.is_none() || !truthy(file)) return nb::str("<closed zizozova.DB>");
    std::size_t tables = 0;
    for (const std::string& key : stored_keys(file))
        if (layer_of_key(key)) ++tables;
    const std::string text =
        "<zizozova.DB " + repr_text(file.attr("filename")) + " mode=" +
        (truthy(self.attr("_read_only")) ? std::string("'r'") : repr_text(file.attr("mode"))) +
        " preprocessor=" + repr_text(self.attr("preprocessor")) +
        " tables=" + std::to_string(tables) + ">";
    return nb::str(text.c_str());
}

/// Whether `file` is closed. An h5py file keeps its identifier object in `_id`, whose number
/// drops to 0 on closing: two attribute reads, where the file's own truth test takes a lock
/// and several Python calls. Anything else is asked for its truth value.
bool file_is_closed(nb::handle file) {
    if (PyObject* id = PyObject_GetAttrString(file.ptr(), "_id")) {
        nb::object keep_id = nb::steal(id);
        if (PyObject* num = PyObject_GetAttrString(id, "id")) {
            nb::object keep_num = nb::steal(num);
            if (PyLong_CheckExact(num)) return internals::long_sign(num) == 0;
        }
    }
    PyErr_Clear();
    return !truthy(file);
}

/// Raises the closed-database error for `name`; every method but these few checks first.
void require_open(nb::handle self, const char* name) {
    nb::object file = nb::getattr(self, "file", nb::none());
    if (!file.is_none() && file_is_closed(file))
        raise(PyExc_ValueError, msg::closed_database, name);
}

// What each method needs around its call, declared once where the method is bound.

// ---- transactions --------------------------------------------------------------------

/// Drops everything the transaction filed: nothing of it reached the file.
void drop_transaction(nb::handle db) noexcept {
    try {
        cache_of(db).clear();
        PySet_Clear(unwritten_of(db).ptr());
    } catch (nb::python_error&) {
    }
    PyErr_Clear();
}

/// Commits every changed cached table as one transaction, all or nothing, and empties the
/// cache (as after a plain add). The records stay with the file for the next block.
/// `before_write` runs once every record is built (see write_tables).
void commit_block(Transaction& t, const std::function<void()>& before_write) {
    t.settle_for_commit();
    std::vector<std::pair<nb::object, nb::object>> written;
    write_tables(t.db, unwritten_of(t.db), changed_tables(t.db), true, &written, before_write);
    if (keep_implicit_records || t.entered) keep_block_records(t.db, written);
    drop_transaction(t.db);
}

nb::object txn_enter(Transaction& t) {
    if (t.entered) raise(PyExc_RuntimeError, msg::txn_used);
    require_open(t.db, "transaction");
    nb::object lock = CallLock::lock_of(t.db);
    steal_or_raise(PyObject_CallMethodNoArgs(lock.ptr(), state().s_acquire));
    try {
        if (in_transaction(t.db)) raise(PyExc_RuntimeError, msg::txn_nested);
        refuse_beside_transaction(t.db, "transaction");
        const auto ro = attr_if_any(t.db, state().s_read_only);
        if ((ro && truthy(*ro)) || nb::str(t.db.attr("file").attr("mode")).equal(nb::str("r")))
            raise(state().unsupported_operation, msg::txn_read_only);
        db_clear_cache(t.db);  // what came before is committed on its own
        PyObject** owner_slot = block_owner_of(t.db, t.store);
        t.db.attr("_transaction") = nb::find(&t);
        t.owner_slot = owner_slot;
        if (owner_slot) *owner_slot = t.db.ptr();
    } catch (...) {
        cleanup_keeping_error(
            [&] { return PyObject_CallMethodNoArgs(lock.ptr(), state().s_release); });
        throw;
    }
    t.lock = lock;
    t.entered = true;
    return nb::find(&t);
}

bool txn_exit(Transaction& t, nb::handle exc_type, nb::handle, nb::handle) {
    if (!t.entered || t.ended) return false;
    t.ended = true;
    struct Release {
        Transaction& t;
        ~Release() {
            t.forget_owner();
            cleanup_keeping_error([&] {
                const int set = PyObject_SetAttr(t.db.ptr(), state().s_transaction, Py_None);
                return set == 0 ? Py_NewRef(Py_None) : nullptr;
            });
            cleanup_keeping_error(
                [&] { return PyObject_CallMethodNoArgs(t.lock.ptr(), state().s_release); });
        }
    } release{t};
    if (!exc_type.is_none()) {
        t.take_unsettled();
        drop_transaction(t.db);
        // Attributes the block's adds recorded (a layer's unit count) go with it.
        cleanup_keeping_error([&]() -> PyObject* {
            try {
                discard_uncommitted(t.db);
            } catch (nb::python_error&) {
                return nullptr;  // the block's own exception is the one to report
            }
            return Py_NewRef(Py_None);
        });
        return false;  // the block's exception propagates
    }
    SigintDeferred sigint;  // a Ctrl-C ends the commit once it is whole
    const GcPaused gc_paused;
    try {
        commit_block(t);
    } catch (...) {
        t.take_unsettled();
        drop_transaction(t.db);
        throw;
    }
    sigint.finish();
    return false;
}

nb::object db_transaction(nb::handle self) {
    auto* t = new Transaction();
    t->db = nb::borrow(self);
    return nb::cast(t, nb::rv_policy::take_ownership);
}

/// Bytes of decoded tables the open transaction holds (0 outside one).
Py_ssize_t db_transaction_nbytes(nb::handle self) {
    if (!in_transaction(self)) return 0;
    settle_for_reading(self);  // what the tables hold once their pairs are merged
    Py_ssize_t total = 0;
    PyObject *key, *table;
    Py_ssize_t pos = 0;
    nb::dict cache = cache_of(self);
    while (PyDict_Next(cache.ptr(), &pos, &key, &table))
        total += nb::cast<Py_ssize_t>(nb::handle(table).attr("nbytes"));
    return total;
}

Transaction& transaction_of(nb::handle self) { return *nb::inst_ptr<Transaction>(self); }
nb::object txn_enter_method(nb::handle self) { return txn_enter(transaction_of(self)); }
bool txn_exit_method(nb::handle self, nb::handle exc_type, nb::handle exc, nb::handle tb) {
    return txn_exit(transaction_of(self), exc_type, exc, tb);
}

void bind_transaction(nb::module_& m) {
    nb::object cls = nb::class_<Transaction>(
        m, "_Transaction",
        "A DB.transaction() block: the adds inside it are committed once, as\n"
        "one journal transaction, when it ends normally; an exception out of it\n"
        "drops them all.");
    // With text signatures, as every other method (the descriptors check the instance type).
    SignedMethod<&txn_enter_method, NoChecks>::add_to(cls, "__enter__($self, /)",
                                                      "Begin the block.");
    SignedMethod<&txn_exit_method, NoChecks>::add_to(
        cls, "__exit__($self, /, exc_type, exc, tb)",
        "Commit the block's adds, or drop them when an exception ended it.");
    state().transaction_type = keep(nb::borrow(m.attr("_Transaction")));
    nb::delattr(m, "_Transaction");
}

/// No check: the constructor, and __exit__ (which calls close).
struct Unchecked {
    Unchecked(PyObject*, const char*) {}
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
/// Under the handle's lock, open: every method that reads the file or the cache.
struct Reads {
    Reads(PyObject* self, const char* name) : lock(self) { require_open(self, name); }
    CallLock lock;
};
/// Reads, and the call reads the tables' pairs: an open transaction settles them first.
struct ReadsTables : Reads {
    ReadsTables(PyObject* self, const char* name) : Reads(self, name) { settle_for_reading(self); }
};
/// Reads, and the handle must be writable; refused with the type h5py gives for that write.
template <PyObject* const* Type> struct WritesRaising {
    WritesRaising(PyObject* self, const char* name) : lock(self) {
        require_open(self, name);
        require_writable(self, name, *Type);
        refuse_beside_transaction(self, name);
    }
    CallLock lock;
};
using Writes = WritesRaising<&PyExc_ValueError>;        // datasets
using WritesAttribute = WritesRaising<&PyExc_OSError>;  // attributes of the file

/// A property accessor (getter or setter) bound with nanobind under `Around`.
template <class Around, class R, class... A>
nb::object accessor(R (*fn)(nb::handle, A...), const char* name, auto... extra) {
    return nb::cpp_function(
        [fn, name](nb::handle self, A... a) -> R {
            const Around around(self.ptr(), name);
            return fn(self, std::move(a)...);
        },
        nb::is_method(), nb::name(name), extra...);
}

template <auto Fn, class Around>
void method(nb::handle cls, const char* signature, const char* doc) {
    SignedMethod<Fn, Around>::add_to(cls, signature, doc);
}

}  // namespace

nb::object sample_index_list(nb::handle idx, Py_ssize_t bsize) {
    nb::object indices = nb::borrow(idx);
    if (PyLong_Check(idx.ptr())) {
        nb::object stop = steal_or_raise(PyNumber_Add(idx.ptr(), nb::int_(bsize).ptr()));
        indices = nb::handle(state().range)(idx, stop);
    }
    const Py_ssize_t n = PyObject_Length(indices.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();  // an index object without a length is paired as it is
    } else if (n != bsize) {
        raise(PyExc_ValueError, msg::batch_mismatch, bsize, n);
    }
    nb::object seq = index_list(indices, idx);
    check_sample_indices(seq);
    return seq;
}

void file_picks(nb::handle self, nb::handle seq, std::vector<LayerPick>& layers) {
    SigintDeferred sigint;  // a Ctrl-C ends the filing once it is whole
    const GcPaused gc_paused;
    if (!PyList_Check(seq.ptr())) raise(PyExc_SystemError, msg::picks_malformed, 0, 0, 0);
    std::vector<std::size_t> rows(layers.size());
    for (std::size_t l = 0; l < layers.size(); ++l) rows[l] = pick_rows(layers[l]);
    if (!is_open(self)) raise(PyExc_ValueError, msg::db_closed_in_call);  // by a callback
    // The open block, else one of this call's own that commits at its end. `keep` holds the
    // open one alive: code that runs during the filing (a Table subclass's) may end it.
    nb::object keep;
    Transaction* open = open_transaction(self, keep);
    std::optional<Transaction> own;
    if (!open) own.emplace().db = nb::borrow(self);
    Transaction& txn = open ? *open : *own;
    nb::object file = self.attr("file");

    // Every pick's key, and the call's distinct keys in order of first use.
    const std::size_t nidx = static_cast<std::size_t>(PyList_GET_SIZE(seq.ptr()));
    std::vector<std::vector<nb::object>> pick_keys(layers.size());
    std::vector<nb::object> keys;
    const std::size_t add_no = ++txn.adds;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const LayerPick& layer = layers[l];
        Transaction::KeysByUnit own_keys;
        Transaction::KeysByUnit* by_unit = txn.keys_of(layer.name_text);
        if (!by_unit) by_unit = &own_keys;
        const std::size_t picks = std::min(rows[l], nidx) * layer.per_row;
        for (std::size_t i = 0; i < picks; ++i) {
            Transaction::KeyUse& use = (*by_unit)[layer.unit[i]];
            if (!use.key.is_valid()) use.key = table_key(layer.name_text, layer.unit[i]);
            if (use.add != add_no) {
                use.add = add_no;
                keys.push_back(use.key);
            }
            pick_keys[l].push_back(use.key);
        }
    }
    nb::dict cache = cache_of(self);
    check_key_paths(file, cache, keys);
    if (txn.unsettled_pairs >= unsettled_pairs_limit) txn.settle();
    txn.check_paths(file);

    // Fetch every table before appending to any; on any failure from here on, memory goes
    // back to where it was before the call, and the file too.
    AddRollback rollback(self, cache, /*appends_only=*/open != nullptr);
    bool wrote_units = false;
    try {
        std::unordered_map<PyObject*, nb::object> tables;  // by key object
        for (const nb::object& key : keys) {
            nb::object t = fetch_for_add(self, cache, key, txn);
            rollback.note(key, t);
            tables.emplace(key.ptr(), t);
        }
        for (std::size_t l = 0; l < layers.size(); ++l) {
            const std::size_t per_row = layers[l].per_row;
            for (std::size_t i = 0; i < pick_keys[l].size(); ++i)
                table_add_double(tables.at(pick_keys[l][i].ptr()),
                                 PyList_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i / per_row)),
                                 layers[l].value[i]);
        }
        // The layers' unit counts are committed with the tables: a block's adds note them as
        // they go (reading the record once), a call of its own once its records are built,
        // so that a record that cannot be built leaves the file as it was.
        auto note_units = [&] {
            wrote_units = true;
            if (nidx) record_units(file, layers, &txn.units_recorded);
        };
        if (!own) note_units();
        settle_in_block(self, txn, keys, tables);
        if (own) commit_block(*own, note_units);
    } catch (...) {
        rollback.undo();
        if (own && wrote_units) {
            // What the call wrote beside its tables goes with it.
            cleanup_keeping_error([&]() -> PyObject* {
                try {
                    discard_uncommitted(self);
                } catch (nb::python_error&) {
                    return nullptr;
                }
                return Py_NewRef(Py_None);
            });
        }
        throw;
    }
    sigint.finish();
}

void refuse_in_transaction(nb::handle self, const char* name) {
    if (in_transaction(self)) raise(PyExc_RuntimeError, msg::txn_refused, name);
}

void bind_db(nb::module_& m) {
    init_store(m);
    bind_transaction(m);
    nb::handle property(state().property);
    nb::dict ns = class_namespace(
        "DB",
        "DB(path, mode='a', preprocessor=None, driver=None, **driver_kwargs)\n\n"
        "An activation database in one HDF5 file: one table record per (layer, unit).\n\n"
        "path: the file (str); mode and further keywords go to h5py.File unchanged.\n"
        "New files get creation-order tracking and a persistent free-space manager unless\n"
        "the keywords say otherwise (they need HDF5 1.10 or newer to read); tables are\n"
        "written with HDF5 1.8 object headers (libver=('v108', 'latest') unless given).\n"
        "preprocessor: 'image' or 'text', stored when the file stores none.\n"
        "Opened with mode='r', it keeps the tables it reads between calls (read_cache_limit)\n"
        "and refuses every write, also when this process has the file open for writing.\n\n"
        "Every operation that writes commits as one transaction behind a rollback journal,\n"
        "path + '-journal' (present only while a write is under way or was interrupted;\n"
        "copy it with the file). The next open restores the file from it. The file is\n"
        "locked: a second writer, or a reader while one writes, gets BlockingIOError.\n"
        "driver: an HDF5 driver for h5py to open the path with itself, without the journal.\n"
        "synchronous (class or instance attribute, default True): sync to stable storage\n"
        "at each commit so that a power loss cannot break the file; False keeps the\n"
        "guarantee only against a killed process.\n\n"
        "Raises TypeError for a path that is not str, Exception('Invalid file.') for a\n"
        "read-only file that is not a database, OSError when a write fails (the file is\n"
        "rolled back), and h5py's errors unchanged. Close it with close() or a with block;\n"
        "a DB dropped unclosed writes nothing of its cache and lets go of the file when it\n"
        "is collected.");
    ns["preprocessor"] = property(
        accessor<Reads>(&preprocessor_get, "preprocessor",
                        nb::sig("def preprocessor(self) -> str | None")),
        accessor<WritesAttribute>(&preprocessor_set, "preprocessor",
                                  nb::sig("def preprocessor(self, value: str) -> None"),
                                  nb::arg("value").none()),
        nb::none(),
        "The stored preprocessor name ('image', 'text') or None. Setting it strips and\n"
        "lower-cases the name; other names raise ValueError, None (a stored name cannot be\n"
        "unset) AttributeError.");
    ns["path"] =
        property(accessor<Open>(&db_path, "path", nb::sig("def path(self) -> str")), nb::none(),
                 nb::none(), "The file's path as given (as HDF5 reports it with a driver).");
    ns["synchronous"] = true;
    ns["read_cache_limit"] =
        property(accessor<Open>(&memo_limit_get, "read_cache_limit",
                                nb::sig("def read_cache_limit(self) -> int")),
                 accessor<Reads>(&memo_limit_set, "read_cache_limit",
                                 nb::sig("def read_cache_limit(self, value: int) -> None"),
                                 nb::arg("value").none()),
                 nb::none(),
                 "Bytes of decoded tables a database opened with mode 'r' keeps between calls\n"
                 "(default 256 MiB), least recently used dropped first; 0 keeps none. Lowering it\n"
                 "drops tables at once. Always 0 for a writable database, where setting it raises\n"
                 "ValueError.");
    ns["transaction_nbytes"] =
        property(accessor<Open>(&db_transaction_nbytes, "transaction_nbytes",
                                nb::sig("def transaction_nbytes(self) -> int")),
                 nb::none(), nb::none(),
                 "Bytes of tables the open transaction holds in memory (0 outside one).");
    ns["read_cache_nbytes"] = property(
        accessor<Open>(&memo_nbytes_get, "read_cache_nbytes",
                       nb::sig("def read_cache_nbytes(self) -> int")),
        nb::none(), nb::none(), "Bytes of decoded tables kept now (at most read_cache_limit).");
    nb::object db = make_class("DB", ns);

    // Methods: vectorcall descriptors whose text signature inspect.signature and help()
    // read, each with what it needs around its call.
    method<&db_init, Unchecked>(
        db, "__init__($self, /, path, mode='a', preprocessor=None, driver=None, **driver_kwargs)",
        "Open or create the database file.");
    method<&db_del, Unchecked>(
        db, "__del__($self, /)",
        "A database dropped unclosed lets go of its file and lock, writing nothing.");
    method<&db_create_table, Reads>(db, "_create_table($self, /, k)",
                                    "Cache and return a new empty table, marked changed.");
    method<&db_tomemory, Reads>(db, "_tomemory($self, /, k)",
                                "Read the table of key k from the file into the cache.\n\n"
                                "Raises KeyError when the file has no such table.");
    method<&db_get_table, ReadsTables>(db, "_get_table($self, /, k, create=True)",
                                       "The table of key k: cached, else stored, else new (when\n"
                                       "create is true, else None).");
    method<&db_todisk, Reads>(db, "_todisk($self, /, k)",
                              "Write the cached table of key k if it changed.");
    method<&db_flush_cache_method, Reads>(db, "_flush_cache($self, /)",
                                          "Write every changed cached table to the file.");
    method<&db_clear_cache_method, Reads>(
        db, "_clear_cache($self, /)", "Write every changed cached table, then empty the cache.");
    method<&db_add, Writes>(
        db, "add($self, /, acts, idx)",
        "File a batch: for every layer of acts (name -> numpy array, first axis the batch)\n"
        "each sample goes to the table of its strongest unit with that value. idx is the\n"
        "first sample's index or one index per sample.\n\n"
        "Raises ValueError for an index count other than the batch size, for indices outside\n"
        "0..2**64-1, for arrays of three or more axes without a valid preprocessor and on a\n"
        "database opened read-only; TypeError for values that are not numpy arrays or\n"
        "indices that are not integers, OSError when the write fails. Each add commits as one\n"
        "transaction: when it raises, nothing of it is filed.");
    method<&db_search, ReadsTables>(
        db, "search($self, /, acts, k=10, _postprocess=True)",
        "For every query sample, the stored samples nearest in value in the same layer and\n"
        "unit. Merged (default): a list with one dict per query sample, stored index ->\n"
        "score summed over layers with weights 1, 4, 9, ... by position in acts, the k best\n"
        "kept (not sorted). Raw: a dict layer -> list of (indices, scores). Returns None\n"
        "when the arrays' batch lengths differ. Layers and units the database has no tables\n"
        "of add nothing (knn_query refuses them). Raises TypeError when k is not a number.");
    method<&db_enter, Open>(db, "__enter__($self, /, *ags)",
                            "Return the database itself (for with blocks).");
    method<&db_exit, Unchecked>(
        db, "__exit__($self, /, *args)",
        "close() the database; an exception that ended the block propagates.");
    method<&db_close, Serial>(db, "close($self, /)",
                              "Write what is left in the cache and close the file.");
    method<&db_knn_query, ReadsTables>(
        db, "knn_query($self, /, acts, k=10)",
        "The merged search of search(acts, k) as two arrays of shape (queries, k), best\n"
        "first: indices (int64) of the stored samples and their merged scores (float32).\n"
        "A query with fewer than k candidates is padded with index -1 and score -inf.\n"
        "Equal scores keep the order in which search() lists them; NaN scores, which\n"
        "search() counts as the largest, come first.\n\n"
        "Raises ValueError when the arrays of acts differ in batch length (where search\n"
        "returns None) or k is negative, for a layer the database holds no tables of\n"
        "(naming the stored layers), and for a layer whose unit count differs from the one\n"
        "it was filed with (recorded in the file's 'units' attribute since this version;\n"
        "older files are checked against their highest stored unit); TypeError when k is\n"
        "not an integer, OverflowError when k * len(acts) exceeds 2**31-1 or a stored index\n"
        "exceeds 2**63-1. search() answers such queries as specified, without checking.");
    method<&db_layers, Reads>(
        db, "layers($self, /)",
        "The layers stored in the file, each with its number of tables (units that hold\n"
        "samples), read from the names of the datasets without reading any record; in the\n"
        "file's creation order where it records one, else by name.");
    method<&db_indices, ReadsTables>(
        db, "indices($self, /, layer=None)",
        "The sample indices stored, sorted and each once, as an int64 array: of one layer's\n"
        "tables, or of every table when layer is None. len() of it is the number of samples.\n"
        "Reads the index part of each table record without building tables; a database\n"
        "opened with mode 'r' keeps the answer (see read_cache_limit).\n\n"
        "Raises KeyError for a layer the database holds no tables of (naming the layers it\n"
        "holds), TypeError for a layer that is not str, OverflowError for an index above\n"
        "2**63-1.");
    method<&db_remove, Writes>(
        db, "remove($self, /, indices)",
        "Take the given sample indices (one int, or an iterable or array of them) out of\n"
        "every table, as one transaction: all of them or, when it raises, none. Tables left\n"
        "empty are deleted. Returns the number of pairs removed (a sample filed from three\n"
        "layers counts three times; one filed twice, twice). Searches afterwards equal those\n"
        "of a database that never had them.\n\n"
        "Raises TypeError for indices that are not integers, ValueError for indices outside\n"
        "0..2**64-1 (nothing removed) and on a database opened read-only, OSError when the\n"
        "write fails (rolled back).");
    method<&db_transaction, Open>(
        db, "transaction($self, /)",
        "Groups adds into one commit, so that each table is read from the file at most once\n"
        "and written once:\n\n"
        "    with db.transaction():\n"
        "        for start, acts in batches:\n"
        "            db.add(acts, start)\n\n"
        "Inside the block, add files into tables kept in memory (transaction_nbytes says how\n"
        "much) and writes nothing; search and knn_query see those adds. The block commits\n"
        "once, as one journal transaction, when it ends normally; an exception out of it\n"
        "(KeyboardInterrupt included) drops everything filed inside, and a killed process\n"
        "leaves the file as it was before the block. An add that raises inside the block\n"
        "files nothing and leaves the block's earlier adds in place. The records a block\n"
        "commits stay in memory (up to 64 MB) for the next block, which starts from them\n"
        "unless anything else committed on the file in between.\n\n"
        "The block holds the database's lock: other threads' calls on it wait until it ends.\n"
        "Raises RuntimeError for a nested transaction and for close(), remove(),\n"
        "_flush_cache(), _clear_cache() and _todisk() inside one, and for calls that write\n"
        "through another DB handle on the same file meanwhile (add, remove, transaction,\n"
        "setting preprocessor, the cache methods: the block's commit would write over them;\n"
        "that handle can still read); io.UnsupportedOperation on\n"
        "a database opened read-only; and, when it ends, what writing its tables raised (the\n"
        "file then holds nothing of it).");
    method<&db_repr, Serial>(db, "__repr__($self, /)",
                             "The path, mode, preprocessor and number of tables.");
    m.attr("DB") = db;
    state().db_type = reinterpret_cast<PyTypeObject*>(keep(db));
}

}  // namespace zizozova::bind
