// The handle's table cache, its call lock and the access checks beneath every call.
#include "mnemara/db/cache.hpp"

#include "mnemara/db/memo.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {

// The attribute is looked up afresh on each call, so a replaced dict is picked up. The type check
// matters because callers pass the result straight to the C dict functions; dict subclasses pass
// it too.
nb::dict cache_of(nb::handle self) {
    nb::object c = self.attr("cache");
    if (!PyDict_Check(c.ptr())) raise(PyExc_TypeError, msg::cache_not_dict, type_name_of(c));
    return nb::borrow<nb::dict>(c);
}

nb::object unwritten_of(nb::handle self) { return self.attr("_unwritten"); }

// Two marks are consulted: the table's own flag first, then membership of its key in the unwritten
// set. Either one is enough, so a table flagged as flushed still counts as changed while its key
// is in the set.
bool is_changed(nb::handle unwritten, nb::handle key, nb::handle table) {
    if (!table_is_flushed(table)) return true;
    const int in = PySet_Contains(unwritten.ptr(), key.ptr());
    if (in < 0) raise_pending();
    return in != 0;
}

std::vector<std::pair<nb::object, nb::object>> changed_tables(nb::handle self) {
    nb::object unwritten = unwritten_of(self);
    std::vector<std::pair<nb::object, nb::object>> todo;
    // The items are copied into a list first, because the checks in the loop may run Python code
    // and a dict must not change size while it is iterated.
    nb::list items = nb::list(cache_of(self).attr("items")());
    for (nb::handle item : items) {
        nb::object key = item[0], table = item[1];
        if (is_changed(unwritten, key, table)) todo.emplace_back(key, table);
    }
    return todo;
}

std::optional<nb::object> read_stored(nb::handle self, nb::handle k) {
    nb::object file = self.attr("file");
    // Declared outside the condition so that whatever memo_of places in it lives until the read
    // has returned.
    nb::object keep;
    if (ReadMemo* m = memo_of(self, keep)) return memo_read_table(*m, file, k);
    return read_table(file, k);
}

nb::object cached_table(nb::handle self, nb::dict cache, nb::handle k, bool create) {
    // Gives a borrowed reference, and null both for a missing key and for an error, hence the
    // separate error check before falling through to the file.
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_pending();
    if (std::optional<nb::object> t = read_stored(self, k)) {
        cache[k] = *t;
        return *t;
    }
    // Reached only when neither the cache nor the file has the key. Without create the miss is not
    // cached, so the next call looks in the file again.
    return create ? db_create_table(self, k) : nb::none();
}

nb::object db_create_table(nb::handle self, nb::handle k) {
    nb::object t = table_new();
    t.attr("_flushed") = false;
    cache_of(self)[k] = t;
    return t;
}

// Skips the cache lookup and replaces any table cached under k with the one read. A missing key
// raises before the cache is touched.
nb::object db_tomemory(nb::handle self, nb::handle k) {
    require_text(k, "k");
    auto t = read_stored(self, k);
    if (!t) raise_with(PyExc_KeyError, k);
    cache_of(self)[k] = *t;
    return *t;
}

nb::object db_get_table(nb::handle self, nb::handle k, nb::handle create) {
    require_text(k, "k");
    return cached_table(self, cache_of(self), k, truthy(create));
}

void db_todisk(nb::handle self, nb::handle k) {
    require_text(k, "k");
    nb::dict cache = cache_of(self);
    PyObject* t = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_pending();
        return;
    }
    // Takes a reference of its own, since the calls below could otherwise outlive the dict's
    // entry.
    nb::object table = nb::borrow(t);
    // Returning before the writability check lets a read-only handle make this call for an
    // unchanged table.
    if (!is_changed(unwritten_of(self), k, table)) return;
    require_writable(self, "_todisk", PyExc_ValueError);
    write_tables(self, unwritten_of(self), {{nb::borrow(k), table}});
}

void db_flush_cache(nb::handle self) {
    std::vector<std::pair<nb::object, nb::object>> todo = changed_tables(self);
    if (!todo.empty()) require_writable(self, "_flush_cache", PyExc_ValueError);
    write_tables(self, unwritten_of(self), todo);
}

void db_clear_cache(nb::handle self) {
    // Must come first: if writing throws, the cache and the unwritten set keep their contents.
    db_flush_cache(self);
    cache_of(self).clear();
    if (PySet_Clear(unwritten_of(self).ptr()) != 0) raise_pending();
}

CallLock::CallLock(nb::handle self) : lock_(lock_of(self)) {
    check_process(self);  // a handle inherited through fork is refused before anything
    // If this or the process check throws, the destructor does not run, so a lock that was not
    // acquired is not released.
    steal_or_raise(PyObject_CallMethodNoArgs(lock_.ptr(), state().s_acquire));
}

CallLock::~CallLock() {
    // Runs while an exception may be unwinding.
    cleanup_keeping_error(
        [&] { return PyObject_CallMethodNoArgs(lock_.ptr(), state().s_release); });
}

nb::object CallLock::lock_of(nb::handle self) {
    if (auto lock = attr_if_any(self, state().s_lock)) return *lock;
    nb::object made = steal_or_raise(PyObject_CallNoArgs(state().rlock));
    if (PyObject_SetAttr(self.ptr(), state().s_lock, made.ptr()) != 0) raise_pending();
    return made;
}

void require_writable(nb::handle self, const char* name, PyObject* type) {
    // A handle without the attribute counts as writable.
    if (auto ro = attr_if_any(self, state().s_read_only); ro && truthy(*ro))
        raise(type, msg::read_only, name);
}

/// An h5py file keeps its identifier object in `_id`, whose number drops to 0 on closing: two
/// attribute reads, where the file's own truth test takes a lock and several Python calls.
/// Anything else is asked for its truth value.
bool file_is_closed(nb::handle file) {
    if (PyObject* id = PyObject_GetAttrString(file.ptr(), "_id")) {
        nb::object keep_id = nb::steal(id);
        if (PyObject* num = PyObject_GetAttrString(id, "id")) {
            nb::object keep_num = nb::steal(num);
            if (PyLong_CheckExact(num)) return internals::long_sign(num) == 0;
        }
    }
    // Drops the error left by a failed attribute lookup, as the truth test must not start with one
    // pending.
    PyErr_Clear();
    return !truthy(file);
}

void Reads::failed(PyObject* self) const { raise_driver_failure_of(self); }
void Unchecked::failed(PyObject* self) const { raise_driver_failure_of(self); }

void require_open(nb::handle self, const char* name) {
    // A missing or None file passes this check, whereas is_open reports None as not open.
    nb::object file = nb::getattr(self, "file", nb::none());
    if (!file.is_none() && file_is_closed(file))
        raise(PyExc_ValueError, msg::closed_database, name);
}

bool is_open(nb::handle self) {
    return truthy(self.attr("file"));
}  // h5py's files: falsy once closed

}  // namespace zizozova::bind
