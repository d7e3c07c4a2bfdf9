// Filing reduced layers: the sample index rules of an add, and file_picks, which every way
// of filing goes through (a plain add, a block's adds, recordings).
#include "mnemara/db/filing.hpp"

#include <optional>
#include <string>
#include <utility>

#include "mnemara/db/cache.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/transaction.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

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

/// The table of `k` for a block: cached, else from the records the last commit kept, else
/// stored (unless the block knows the file lacks it), else new.
nb::object block_table(nb::handle self, nb::dict cache, nb::handle k, Transaction& txn) {
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_pending();
    std::optional<nb::object> t;
    if (auto record = take_kept_record(self, k)) t = table_of_record(*record);
    if (!t && !txn.known_absent(k)) {
        t = read_stored(self, k);
        if (!t) txn.missed(self.attr("file"));
    }
    if (!t) return db_create_table(self, k);
    cache[k] = *t;
    return *t;
}

/// The table of `key` for an add (cached, stored or new). A key whose name a group of
/// other tables holds is refused naming one of them.
nb::object fetch_for_add(nb::handle self, nb::dict cache, nb::handle key, Transaction& txn) {
    try {
        return block_table(self, cache, key, txn);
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
                     const std::vector<nb::object>& tables) {
    nb::object unwritten = unwritten_of(self);
    std::vector<std::pair<nb::handle, std::size_t>> waiting;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const nb::object& key = keys[k];
        nb::handle table = tables[k];
        if (const auto pending = table_pending_count(table))
            waiting.emplace_back(table, *pending);
        else
            table_settle(table);
        if (PySet_Add(unwritten.ptr(), key.ptr()) != 0) raise_pending();
    }
    txn.note(waiting);
}

/// The rows a layer's picks describe; SystemError for picks whose lengths disagree (a caller's
/// fault, refused before any table is touched).
std::size_t pick_rows(const LayerPick& layer) {
    if (layer.per_row == 0 || layer.unit.size() != layer.value.size() ||
        layer.unit.size() % layer.per_row != 0)
        raise(PyExc_SystemError, msg::picks_malformed, layer.unit.size(), layer.value.size(),
              layer.per_row);
    return layer.unit.size() / layer.per_row;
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

    // The call's distinct keys in order of first use, and where each pick's key is among them.
    const std::size_t nidx = static_cast<std::size_t>(PyList_GET_SIZE(seq.ptr()));
    std::vector<std::vector<std::size_t>> pick_keys(layers.size());
    std::vector<nb::object> keys;
    const std::size_t add_no = ++txn.adds;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const LayerPick& layer = layers[l];
        Transaction::KeysByUnit own_keys;
        Transaction::KeysByUnit* by_unit = txn.keys_of(layer.name_text);
        if (!by_unit) by_unit = &own_keys;
        const std::size_t picks = std::min(rows[l], nidx) * layer.per_row;
        pick_keys[l].reserve(picks);
        for (std::size_t i = 0; i < picks; ++i) {
            Transaction::KeyUse& use = (*by_unit)[layer.unit[i]];
            if (!use.key.is_valid()) use.key = table_key(layer.name_text, layer.unit[i]);
            if (use.add != add_no) {
                use.add = add_no;
                use.pos = keys.size();
                keys.push_back(use.key);
            }
            pick_keys[l].push_back(use.pos);
        }
    }
    nb::dict cache = cache_of(self);
    check_key_paths(file, cache, keys);
    if (txn.unsettled_pairs >= unsettled_pairs_limit) txn.settle();
    txn.check_paths(file);
    drop_stale_kept_records(self);

    // Fetch every table before appending to any; on any failure from here on, memory goes
    // back to where it was before the call, and the file too.
    AddRollback rollback(self, cache, /*appends_only=*/open != nullptr);
    bool wrote_units = false, committed = false;
    try {
        std::vector<nb::object> tables;  // parallel to keys
        tables.reserve(keys.size());
        for (const nb::object& key : keys) {
            nb::object t = fetch_for_add(self, cache, key, txn);
            rollback.note(key, t);
            tables.push_back(std::move(t));
        }
        // The indices were checked when the list was made, and nothing has written to it since.
        for (std::size_t l = 0; l < layers.size(); ++l) {
            const std::size_t per_row = layers[l].per_row;
            for (std::size_t i = 0; i < pick_keys[l].size(); ++i)
                table_add_sample(tables[pick_keys[l][i]],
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
        if (own) commit_block(*own, committed, note_units);
    } catch (...) {
        if (committed) {
            // Filed: memory is as after the call, and the exception says so.
            try {
                throw;
            } catch (nb::python_error& e) {
                mark_committed(e);
                throw;
            }
        }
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
    sigint.finish(committed);  // a block's filing is final only with the block
}
}  // namespace zizozova::bind
