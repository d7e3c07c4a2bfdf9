// Stored samples: the sample indices a database holds, read from the table records without
// building tables, and their removal as one transaction.
#include "mnemara/db/samples.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sample_set.hpp"
#include "mnemara/db/h5file.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/memo.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

using Indices = std::vector<std::uint64_t>;

nb::dict cache_dict(nb::handle self) {
    nb::object c = self.attr("cache");
    if (!PyDict_Check(c.ptr())) raise(PyExc_TypeError, msg::cache_not_dict, type_name_of(c));
    return nb::borrow<nb::dict>(c);
}

/// The record of the stored table `key` as a new uint8 array.
nb::object stored_record(nb::handle file, const std::string& key) {
    nb::object kb =
        steal_or_raise(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    std::optional<nb::object> arr = h5file::read_record(file, kb);
    if (!arr) raise_with(PyExc_KeyError, h5file::name_text(file, key));  // gone since listed
    return std::move(*arr);
}

[[noreturn]] void raise_damaged_record(core::RecordError e, std::span<const std::byte> record,
                                       const std::string& key) {
    try {
        raise_record_error(e, record);
    } catch (nb::python_error& err) {
        raise_damaged(err, repr_text(stored_text(key)));
    }
}

/// Appends the items of `list` (a list), each an integer from 0 to 2**64-1 as add requires.
void append_sample_indices(nb::handle list, Indices& out) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    out.reserve(out.size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object o = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
        const auto as_int = as_index(o);
        if (!as_int) raise(PyExc_TypeError, msg::index_not_integer, type_name_of(o));
        const IndexRange r = index_range(*as_int);
        if (r.kind != IndexRange::in_range)
            raise(PyExc_ValueError, msg::index_out_of_range, repr_text(o));
        out.push_back(r.value);
    }
}

/// Appends the indices of a cached table as it stands: its arrays and its buffered pairs.
void append_cached(nb::handle table, Indices& out) {
    nb::object idxs_obj = table.attr("idxs");
    ArrayView idxs;
    idxs.borrow(idxs_obj, "idxs");
    const auto type = index_type_of(idxs.elem);
    if (idxs.ndim != 1 || !type) raise(PyExc_ValueError, msg::idxs_ladder);
    core::append_indices(core::IndexView{idxs.data, *type, idxs.size}, out);
    idxs.release();
    nb::object buffer = table.attr("_idxs_buffer");
    append_sample_indices(steal_or_raise(PySequence_List(buffer.ptr())), out);
}

/// The memo's name for a listing: a NUL first, which no table key holds.
std::string listing_key(const std::optional<std::string>& layer) {
    std::string k("\0indices", 8);
    if (layer) k += std::string("\0", 1) + *layer;
    return k;
}

nb::object int64_array(const Indices& v) {
    std::byte* data = nullptr;
    nb::object arr = new_array(state().int64, v.size(), &data);
    if (!v.empty()) std::memcpy(data, v.data(), v.size() * sizeof(std::uint64_t));
    return arr;
}

/// The sample indices to remove: one index, or an iterable (a NumPy array included) of them,
/// each an integer from 0 to 2**64-1; sorted, each once.
Indices index_set(nb::handle indices) {
    nb::object items;
    if (PyLong_Check(indices.ptr())) {
        items = nb::list();
        nb::borrow<nb::list>(items).append(indices);
    } else {
        nb::object from = nb::borrow(indices);
        // An array's tolist() makes the ints in one C loop; a 0-d array gives one int.
        if (PyObject_TypeCheck(indices.ptr(), state().ndarray)) from = indices.attr("tolist")();
        if (PyLong_Check(from.ptr())) {
            items = nb::list();
            nb::borrow<nb::list>(items).append(from);
        } else {
            PyObject* seq = PySequence_List(from.ptr());
            if (seq) {
                items = nb::steal(seq);
            } else {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
                PyObject* it = PyObject_GetIter(from.ptr());
                if (it) {  // the iteration itself failed: its error stands
                    Py_DECREF(it);
                    raise_pending();
                }
                PyErr_Clear();
                // Not iterable: one index (a NumPy integer), or the wrong kind of argument.
                if (!PyIndex_Check(from.ptr()))
                    raise(PyExc_TypeError, msg::remove_indices_form, type_name_of(indices));
                items = nb::list();
                nb::borrow<nb::list>(items).append(from);
            }
        }
    }
    Indices out;
    append_sample_indices(items, out);
    core::sort_unique(out);
    return out;
}

/// A table made from a record that the core wrote, marked changed.
nb::object changed_table_of_record(const std::vector<std::byte>& record) {
    nb::object t = table_of_record(std::span<const std::byte>(record));
    t.attr("_flushed") = false;
    return t;
}

/// Unlinks the datasets of `keys` in the open transaction, and every group that this
/// leaves empty on their paths (a database that never had the tables has no such group).
void delete_tables(nb::handle file, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) h5file::remove_table(file, key);
}

/// What a removal changed in the cache, put back when it fails.
struct CacheUndo {
    nb::dict cache;
    std::vector<std::pair<nb::object, nb::object>> replaced;  // key, table before
    std::vector<TableState> saved;
    void undo() noexcept {
        try {
            for (const TableState& s : saved) table_restore(s);
            for (auto& [key, table] : replaced) cache[key] = table;
        } catch (...) {  // the failure being undone is the one to report
        }
        PyErr_Clear();
    }
};

bool matches(const std::string& key, const std::optional<std::string>& layer) {
    const auto l = layer_of_key(key);
    return l && (!layer || *l == *layer);
}

}  // namespace

nb::object db_indices(nb::handle self, nb::handle layer) {
    require_text(layer, "layer");
    std::optional<std::string> want;
    if (!layer.is_none()) want = utf8(layer).value_or(std::string("\0", 1));
    nb::object file = self.attr("file");
    nb::dict cache = cache_dict(self);
    nb::object keep;
    ReadMemo* memo = PyDict_Size(cache.ptr()) == 0 ? memo_of(self, keep) : nullptr;
    const std::string memo_key = listing_key(want);
    if (memo)
        if (core::MemoRef hit = memo->tables.find(memo_key)) {
            Indices v(hit->idxs.size() / sizeof(std::uint64_t));
            if (!v.empty()) std::memcpy(v.data(), hit->idxs.data(), hit->idxs.size());
            return int64_array(v);
        }

    Indices all;
    bool any = false;
    const std::vector<std::string> keys = stored_keys(file);
    const std::unordered_set<std::string> stored(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        if (!matches(key, want)) continue;
        any = true;
        nb::object k = h5file::name_text(file, key);
        if (PyObject* t = PyDict_GetItemWithError(cache.ptr(), k.ptr())) {
            append_cached(nb::borrow(t), all);
            continue;
        }
        if (PyErr_Occurred()) raise_pending();
        nb::object arr = stored_record(file, key);
        Buffer b;
        b.acquire(arr, PyBUF_SIMPLE);
        const auto record = std::as_bytes(b.bytes());
        if (const auto e = core::append_record_indices(record, all); e != core::RecordError::ok)
            raise_damaged_record(e, record, key);
    }
    // Tables created in the cache and not yet written.
    nb::list cached_keys = nb::list(cache.attr("keys")());
    for (nb::handle key : cached_keys) {
        if (!PyUnicode_Check(key.ptr())) continue;
        const auto text = utf8(key);
        if (!text || !matches(*text, want)) continue;
        if (stored.count(*text)) continue;  // counted above
        PyObject* table = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (!table) {
            if (PyErr_Occurred()) raise_pending();
            continue;
        }
        any = true;
        append_cached(nb::borrow(table), all);
    }
    if (want && !any) raise_unknown_layer(PyExc_KeyError, layer, stored_layer_names(file));
    core::sort_unique(all);
    if (!all.empty() && all.back() > static_cast<std::uint64_t>(INT64_MAX))
        raise(PyExc_OverflowError, msg::indices_int64);
    memo = memo ? memo_of(self, keep) : nullptr;  // Python ran: look again
    if (memo) {
        auto entry = std::make_shared<core::MemoTable>();
        entry->present = true;
        entry->type = core::IndexType::uint64;
        entry->idxs.resize(all.size() * sizeof(std::uint64_t));
        if (!all.empty()) std::memcpy(entry->idxs.data(), all.data(), entry->idxs.size());
        memo->tables.insert(memo_key, std::move(entry));
    }
    return int64_array(all);
}

nb::object db_remove(nb::handle self, nb::handle indices) {
    SigintDeferred sigint;  // a Ctrl-C before the commit takes the removal back
    const Indices drop = index_set(indices);
    std::size_t removed = 0;
    if (drop.empty()) {
        sigint.finish(true);
        return nb::int_(0);
    }
    nb::object file = self.attr("file");
    CacheUndo memory{cache_dict(self), {}, {}};
    nb::dict& cache = memory.cache;
    const std::vector<std::string> keys = stored_keys(file);
    const std::unordered_set<std::string> stored(keys.begin(), keys.end());
    std::vector<std::pair<nb::object, nb::object>> todo;  // tables to write
    std::vector<std::string> deletes;                     // stored tables left empty
    std::vector<nb::object> dropped;                      // their keys, as text
    std::vector<std::byte> out;
    core::Removal r;
    try {
        for (const std::string& key : keys) {
            if (!layer_of_key(key)) continue;
            nb::object k = h5file::name_text(file, key);
            const int cached = PyDict_Contains(cache.ptr(), k.ptr());
            if (cached < 0) raise_pending();
            if (cached) continue;  // the cached table is the live copy: below
            nb::object arr = stored_record(file, key);
            Buffer b;
            b.acquire(arr, PyBUF_SIMPLE);
            const auto record = std::as_bytes(b.bytes());
            if (const auto e = core::remove_from_record(record, drop, out, r);
                e != core::RecordError::ok)
                raise_damaged_record(e, record, key);
            b.release();
            removed += r.removed;
            if (!r.removed) continue;
            if (r.kept) {
                todo.emplace_back(k, changed_table_of_record(out));
            } else {
                deletes.push_back(key);
                dropped.push_back(k);
            }
        }
        nb::list cached_keys = nb::list(cache.attr("keys")());
        for (nb::handle key : cached_keys) {
            if (!PyUnicode_Check(key.ptr())) continue;
            const auto text = utf8(key);
            if (!text || !layer_of_key(*text)) continue;
            nb::object old = cache[key];
            memory.saved.push_back(table_save(old));
            nb::object rec = table_tobytes(old);  // flushes it; put back unless changed
            const std::span<const std::byte> record(
                reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(rec.ptr())),
                static_cast<std::size_t>(PyBytes_GET_SIZE(rec.ptr())));
            if (const auto e = core::remove_from_record(record, drop, out, r);
                e != core::RecordError::ok)
                raise_damaged_record(e, record, *text);
            removed += r.removed;
            if (!r.removed) {
                table_restore(memory.saved.back());
                memory.saved.pop_back();
                continue;
            }
            memory.replaced.emplace_back(nb::borrow(key), old);
            if (r.kept) {
                nb::object t = changed_table_of_record(out);
                cache[key] = t;
                todo.emplace_back(nb::borrow(key), t);
            } else {
                if (PyDict_DelItem(cache.ptr(), key.ptr()) != 0) raise_pending();
                if (stored.count(*text)) deletes.push_back(*text);
                dropped.push_back(nb::borrow(key));
            }
        }
    } catch (...) {
        memory.undo();
        throw;
    }
    if (todo.empty() && deletes.empty()) {
        sigint.finish(true);
        return nb::int_(removed);
    }
    nb::object unwritten = self.attr("_unwritten");
    bool own_step = true;
    try {
        delete_tables(file, deletes);
        if (!deletes.empty()) {
            // Layers left without tables leave the unit record too.
            std::unordered_set<std::string> remaining;
            const std::unordered_set<std::string> gone(deletes.begin(), deletes.end());
            for (const std::string& key : keys)
                if (const auto l = layer_of_key(key); l && !gone.count(key)) remaining.emplace(*l);
            nb::list left = nb::list(cache.attr("keys")());
            for (nb::handle key : left)
                if (const auto text = PyUnicode_Check(key.ptr()) ? utf8(key) : std::nullopt)
                    if (const auto l = layer_of_key(*text)) remaining.emplace(*l);
            forget_layers(file, remaining);
        }
        own_step = false;
        if (!todo.empty())
            write_tables(self, unwritten, todo, true);  // commits the deletions with them
        else if (!deletes.empty())
            commit_store(self);
    } catch (...) {
        if (own_step) {
            try {
                rollback_store(self);
            } catch (nb::python_error&) {  // the failure itself is the one to report
            }
        }
        memory.undo();
        throw;
    }
    for (const nb::object& k : dropped)
        if (PySet_Discard(unwritten.ptr(), k.ptr()) < 0) raise_pending();
    sigint.finish(true);
    return steal_or_raise(PyLong_FromSize_t(removed));
}

}  // namespace zizozova::bind
