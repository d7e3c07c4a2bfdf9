// Blocks of adds committed once (see transaction.hpp for their states and invariants).
#include "mnemara/db/transaction.hpp"

#include <string_view>

#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

/// Open blocks holding tables not yet settled, in every handle: calls that read tables settle
/// them first, and need to look only when this is non-zero.
std::size_t g_unsettled_transactions = 0;

}  // namespace

// ---- a block's own state ----------------------------------------------------------------

Transaction::~Transaction() {
    abandon();
    take_unsettled();
    forget_owner();
}

void Transaction::forget_owner() noexcept {
    if (owner_slot && *owner_slot == owner) *owner_slot = nullptr;
    owner_slot = nullptr;
    owner = nullptr;
}

void Transaction::abandon() noexcept {
    if (!entered || ended) return;
    ended = true;
    take_unsettled();
    forget_owner();
    if (lock.is_valid()) {
        // Released by the thread that entered (a collection on another thread cannot, and
        // the lock then goes with the file's last handle).
        cleanup_keeping_error(
            [&] { return PyObject_CallMethodNoArgs(lock.ptr(), state().s_release); });
        lock.reset();
    }
}

std::vector<Transaction::Unsettled> Transaction::take_unsettled() noexcept {
    if (!unsettled.empty()) --g_unsettled_transactions;
    std::vector<Unsettled> out = std::move(unsettled);
    unsettled.clear();
    unsettled_at.clear();
    unsettled_pairs = 0;
    return out;
}

void Transaction::settle() {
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

void Transaction::settle_for_commit() {
    std::vector<Unsettled> todo = take_unsettled();
    for (Unsettled& u : todo)
        if (u.ends.size() > 1) note_back(std::move(u));
    settle();
}

void Transaction::note(const std::vector<std::pair<nb::handle, std::size_t>>& touched) {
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

bool Transaction::known_absent(nb::handle k) const {
    if (!paths) return false;
    const std::optional<std::string> key = utf8(k);
    return key && key->find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
           paths->count(*key) == 0;
}

void Transaction::missed(nb::handle file) {
    if (paths || paths_unavailable || ++misses < 32) return;
    const Py_ssize_t links = PyObject_Length(file.ptr());
    if (links < 0) raise_pending();
    if (static_cast<std::size_t>(links) > 8 * misses) return;
    paths = stored_link_paths(file);
    paths_links = links;
    paths_unavailable = !paths;
}

void Transaction::check_paths(nb::handle file) {
    if (!paths) return;
    const Py_ssize_t links = PyObject_Length(file.ptr());
    if (links < 0) raise_pending();
    if (links != paths_links) paths.reset();
}

Transaction::KeysByUnit* Transaction::keys_of(nb::handle name_text) {
    std::optional<std::string> name = utf8(name_text);
    return name ? &keys[std::move(*name)] : nullptr;
}

void Transaction::insert(Unsettled u) {
    if (unsettled.empty()) ++g_unsettled_transactions;
    unsettled_at.emplace(u.table.ptr(), unsettled.size());
    unsettled_pairs += u.ends.back();
    unsettled.push_back(std::move(u));
}

void Transaction::note_back(Unsettled u) noexcept {
    try {
        const auto pending = table_pending_count(u.table);
        if (pending && !u.ends.empty() && u.ends.back() == *pending) insert(std::move(u));
    } catch (...) {
    }
}

// ---- a block as the handle sees it --------------------------------------------------------

Transaction* open_transaction(nb::handle self, nb::object& keep) {
    const auto t = attr_if_any(self, state().s_transaction);
    if (!t || !state().transaction_type ||
        Py_TYPE(t->ptr()) != reinterpret_cast<PyTypeObject*>(state().transaction_type))
        return nullptr;
    keep = *t;
    return nb::inst_ptr<Transaction>(keep);
}

bool in_transaction(nb::handle self) {
    const auto t = attr_if_any(self, state().s_transaction);
    return t && !t->is_none();
}

void refuse_in_transaction(nb::handle self, const char* name) {
    if (in_transaction(self)) raise(PyExc_RuntimeError, msg::txn_refused, name);
}

void refuse_beside_transaction(nb::handle self, const char* name) {
    nb::object keep;
    PyObject** owner = block_owner_of(self, keep);
    if (owner && *owner && *owner != self.ptr())
        raise(PyExc_RuntimeError, msg::txn_other_handle, name);
}

void settle_for_reading(nb::handle self) {
    if (g_unsettled_transactions == 0) return;
    nb::object keep;
    if (Transaction* t = open_transaction(self, keep)) t->settle();
}

namespace {

/// Empties the cache: what the block filed is written, or dropped.
void drop_transaction(nb::handle db) noexcept {
    try {
        cache_of(db).clear();
        PySet_Clear(unwritten_of(db).ptr());
    } catch (nb::python_error&) {
    }
    PyErr_Clear();
}

/// Drops everything the block filed: the cache, and what its adds gave HDF5 beside the
/// tables (a layer's unit count). Nothing of it reached the file.
void drop_block(Transaction& t) noexcept {
    t.take_unsettled();
    drop_transaction(t.db);
    cleanup_keeping_error([&]() -> PyObject* {
        try {
            discard_uncommitted(t.db);
        } catch (nb::python_error&) {
            return nullptr;  // the exception that ended the block is the one to report
        }
        return Py_NewRef(Py_None);
    });
}

}  // namespace

void mark_committed(nb::python_error& e) noexcept {
    if (PyObject_SetAttrString(e.value().ptr(), "committed", Py_True) != 0) PyErr_Clear();
}

void commit_block(Transaction& t, bool& final, const std::function<void()>& before_write) {
    t.settle_for_commit();
    std::vector<std::pair<nb::object, nb::object>> written;
    write_tables(t.db, unwritten_of(t.db), changed_tables(t.db), true, &written, before_write);
    final = true;
    drop_transaction(t.db);
    try {
        keep_block_records(t.db, written);  // the next call starts from them
    } catch (nb::python_error& e) {
        mark_committed(e);
        throw;
    }
}

void drop_abandoned_block(nb::handle self) noexcept {
    nb::object keep;
    Transaction* t = nullptr;
    try {
        t = open_transaction(self, keep);
    } catch (nb::python_error&) {
    }
    PyErr_Clear();
    if (!t || !t->entered || t->ended) return;
    drop_block(*t);
    t->abandon();
    cleanup_keeping_error([&] {
        const int set = PyObject_SetAttr(self.ptr(), state().s_transaction, Py_None);
        return set == 0 ? Py_NewRef(Py_None) : nullptr;
    });
}

// ---- entering and leaving -------------------------------------------------------------

namespace {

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
        t.owner = t.db.ptr();
        if (owner_slot) *owner_slot = t.owner;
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
    // Decided once: from here on the block is over, committed or dropped. An exception that
    // leaves this call before the commit is final, whenever it was raised (a signal handler
    // run as the block ended), drops the block: nothing of it stays in memory for a later
    // write to commit.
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
    bool final = false;
    try {
        if (!exc_type.is_none()) {
            drop_block(t);
            return false;  // the block's exception propagates
        }
        SigintDeferred sigint;  // a Ctrl-C ends the commit once it is whole
        const GcPaused gc_paused;
        commit_block(t, final);
        sigint.finish(true);
    } catch (nb::python_error& e) {
        if (final)
            mark_committed(e);
        else
            drop_block(t);
        throw;
    } catch (...) {
        if (!final) drop_block(t);
        throw;
    }
    return false;
}

/// The handle a block holds is all the collector needs to see: the handle's `_transaction`
/// holds the block, so a block entered and never exited forms a cycle with it.
int txn_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Transaction* t = nb::inst_ptr<Transaction>(self);
    Py_VISIT(t->db.ptr());
    return 0;
}

int txn_clear(PyObject* self) {
    Transaction* t = nb::inst_ptr<Transaction>(self);
    t->abandon();
    t->db.reset();
    return 0;
}

PyType_Slot txn_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(txn_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(txn_clear)},
                           {0, nullptr}};

Transaction& transaction_of(nb::handle self) { return *nb::inst_ptr<Transaction>(self); }
nb::object txn_enter_method(nb::handle self) { return txn_enter(transaction_of(self)); }
bool txn_exit_method(nb::handle self, nb::handle exc_type, nb::handle exc, nb::handle tb) {
    return txn_exit(transaction_of(self), exc_type, exc, tb);
}

}  // namespace

nb::object db_transaction(nb::handle self) {
    auto* t = new Transaction();
    t->db = nb::borrow(self);
    return nb::cast(t, nb::rv_policy::take_ownership);
}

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

void bind_transaction(nb::module_& m) {
    nb::object cls = nb::class_<Transaction>(
        m, "_Transaction", nb::type_slots(txn_slots),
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

}  // namespace zizozova::bind
