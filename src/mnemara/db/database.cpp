// The DB class: one HDF5 file of table records, the table cache, adding and searching.
#include "mnemara/db/database.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mnemara/db/cache.hpp"
#include "mnemara/db/file_format.hpp"
#include "mnemara/db/filing.hpp"
#include "mnemara/db/h5file.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/db/knn_layers.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/memo.hpp"
#include "mnemara/db/postproc.hpp"
#include "mnemara/db/preproc.hpp"
#include "mnemara/db/recorded.hpp"
#include "mnemara/db/samples.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/db/transaction.hpp"
#include "mnemara/db/units_per_sample.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/internals.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// The end of a search: the cache is written and emptied, except inside a block, which keeps
/// its tables cached and decoded until it ends.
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
             nb::handle driver, nb::handle units_per_sample, nb::kwargs driver_kwargs) {
    require_text(path, "path");
    const std::int64_t units_requested = units_per_sample_argument(units_per_sample);
    // Held back while h5py opens the file: a KeyboardInterrupt inside it can leave HDF5 holding
    // the file over a store already shut. Opening is not taken back; the Ctrl-C comes after.
    SigintDeferred sigint(/*stops=*/false);
    open_store(self, path, mode, driver, driver_kwargs);
    // Asked for "r" is read-only in fact, also over a file this process holds writable.
    const bool read_only = (PyUnicode_Check(mode.ptr()) && nb::str(mode).equal(nb::str("r"))) ||
                           nb::str(self.attr("file").attr("mode")).equal(nb::str("r"));
    self.attr("_read_only") = read_only;
    try {
        nb::object file = self.attr("file");
        nb::object attrs = file.attr("attrs");
        const bool initialising = !truthy(attrs.attr("__contains__")("version"));
        if (initialising) {
            if (nb::str(file.attr("mode")).equal(nb::str("r")))
                raise(PyExc_Exception, msg::invalid_file);
            attrs["version"] = file_format::version;
        }
        open_units_per_sample(self, file, units_requested, initialising);
        if (initialising) commit_store(self);  // creating the file is a transaction of its own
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
    try {
        sigint.finish(true);
    } catch (nb::python_error&) {
        release_store(self);  // the caller never gets the handle: its file and lock go now
        throw;
    }
}

nb::object db_path(nb::handle self) { return store_path(self); }

nb::object db_enter(nb::handle self, nb::args) { return nb::borrow(self); }

void db_close(nb::handle self) {
    if (!is_open(self)) return;  // closing twice changes nothing
    SigintDeferred sigint;       // a Ctrl-C while the cache is written takes the write back
    db_clear_cache(self);
    close_store(self);
    release_memo(self);
    sigint.finish(true);
}

void db_exit(nb::handle self, nb::args) { self.attr("close")(); }

/// A handle collected unclosed (a notebook cell that opens the database run twice): its
/// share of the file and the lock go, its cache is not written, as closing would.
void db_del(nb::handle self) {
    drop_abandoned_block(self);  // a block entered and never exited goes with it, unwritten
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

nb::object memo_preprocessor(const ReadMemo& memo) {
    return memo.preprocessor ? nb::str(memo.preprocessor->c_str(), memo.preprocessor->size())
                             : nb::str("");
}

nb::object stored_preprocessor(nb::handle self) {
    // A read-only file cannot change its preprocessor: a plain DB reads it once (a subclass
    // may override what it reads); a writable one reads it again once the file changed.
    const MemoCheck check(self);
    nb::object keep;
    ReadMemo* memo = Py_TYPE(self.ptr()) == state().db_type ? memo_of(self, keep) : nullptr;
    if (memo && memo->preprocessor_known) return memo_preprocessor(*memo);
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

/// The preprocessor a query reduces by. A writable handle's memo gives the one it knows
/// without checking the file first (`tentative`): the query checks once, later, and reduces
/// again by the stored one when the file changed meanwhile.
nb::object query_preprocessor(nb::handle self, bool& tentative) {
    nb::object keep;
    ReadMemo* m = Py_TYPE(self.ptr()) == state().db_type ? unchecked_memo_of(self, keep) : nullptr;
    if (m && m->writable && m->stamp && m->preprocessor_known) {
        tentative = true;
        return memo_preprocessor(*m);
    }
    return stored_preprocessor(self);
}

/// The preprocessor an add reduces by. The adds of a block on a DB of our own class read it
/// once (a subclass's property may give another value each time); the setter forgets it.
nb::object add_preprocessor(nb::handle self, Transaction* txn) {
    if (!txn || Py_TYPE(self.ptr()) != state().db_type) return stored_preprocessor(self);
    if (!txn->preprocessor.is_valid()) txn->preprocessor = stored_preprocessor(self);
    return txn->preprocessor;
}

/// Reduces every entry of batch length, picking `units_per_sample` units per row; entries of
/// another length are skipped.
std::vector<LayerPick> reduce_all(nb::handle acts, Py_ssize_t bsize, nb::handle p,
                                  std::size_t units_per_sample = 1) {
    std::vector<LayerPick> layers;
    nb::list items = nb::list(acts.attr("items")());
    for (nb::handle item : items) {
        nb::object name = item[0], arr = item[1];
        if (static_cast<Py_ssize_t>(nb::len(arr)) != bsize) continue;
        layers.push_back(reduce_layer(name, arr, p, units_per_sample));
    }
    return layers;
}

void db_add(nb::handle self, nb::handle acts, nb::handle idx) {
    SigintDeferred sigint;  // a Ctrl-C ends the add once it is whole
    const GcPaused gc_paused;
    nb::object txn_keep;
    nb::object p = add_preprocessor(self, open_transaction(self, txn_keep));
    const Py_ssize_t bsize = batch_size(acts);
    nb::object seq = sample_index_list(idx, bsize);
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p, units_per_sample_of(self));
    file_picks(self, seq, layers);
    sigint.finish(!in_transaction(self));  // a block's add is final only with the block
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
            nb::object table = cached_table(self, cache, key, false);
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
    const MemoCheck check(self);  // Python ran since the preprocessor was read
    if (auto fast = memo_merged_search(self, acts, layers, count, k)) return *fast;
    nb::dict raw = search_layers(self, layers, count);
    return postproc(raw, to_count(k));
}

// ---- array results, what is stored, repr ---------------------------------------------

nb::object db_knn_query(nb::handle self, nb::handle acts, nb::handle k, nb::handle weights,
                        nb::handle layers_arg) {
    // A Recording comes reduced already: its picks stand for the reduced arrays.
    std::optional<RecordingPicks> recorded;
    if (is_recording(acts)) recorded = recording_query(self, acts);
    nb::object p;
    bool tentative = false;
    if (!recorded) {
        const Py_ssize_t bsize = batch_size(acts);
        p = query_preprocessor(self, tentative);
        if (const auto odd = odd_length(acts, bsize))
            raise(PyExc_ValueError, msg::knn_batch_mismatch, repr_text(odd->first), odd->second,
                  bsize);
    }
    if (PyBool_Check(k.ptr()) || !PyIndex_Check(k.ptr()))
        raise(PyExc_TypeError, msg::knn_k_type, type_name_of(k));
    const std::int32_t best = to_count(k);
    if (best < 0) raise(PyExc_ValueError, msg::knn_k_negative, best);
    // A recording's entries are chosen by name as a mapping's are: each by its position.
    nb::dict positions;
    if (recorded)
        for (std::size_t i = 0; i < recorded->layers.size(); ++i)
            positions[recorded->layers[i].name] = nb::int_(i);
    const QueryLayers queried = query_layers(recorded ? positions : acts, layers_arg, weights);
    // Each table is asked for k entries per layer queried, as the merged search asks.
    nb::object per_table =
        steal_or_raise(PyNumber_Multiply(k.ptr(), nb::int_(queried.items.size()).ptr()));
    Count count(per_table);
    const std::int32_t n = count.get();
    // The tables of the query's own strongest units: as many as the file files each sample
    // under.
    const std::size_t m = units_per_sample_of(self);
    std::vector<LayerPick> layers;
    const auto reduce = [&] {
        layers.clear();
        layers.reserve(queried.items.size());
        for (const auto& [name, arr] : queried.items) {
            if (recorded)
                layers.push_back(std::move(recorded->layers[nb::cast<std::size_t>(arr)]));
            else
                layers.push_back(reduce_layer(name, arr, p, m));
        }
    };
    reduce();
    // The caller's weights, names and arrays ran Python code, which may have closed it.
    if (!is_open(self)) raise(PyExc_ValueError, msg::db_closed_in_query);
    const MemoCheck check(self);  // and may have written through db.file
    if (tentative && check.emptied()) {
        p = stored_preprocessor(self);
        reduce();
    }
    check_query_layers(self, layers);
    const std::size_t rows = layers.empty() ? 0 : layers[0].rows();
    const auto cols = static_cast<std::size_t>(best);

    // The memo serves a plain mapping, which a recording's entries are.
    std::optional<Resolved> r = memo_tables(self, recorded ? nb::dict() : acts, layers);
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
            merge_sample(*r, i, n, best, queried.weights, merger);
            if (!core::rank_best(merger, cols, oi + i * cols, os + i * cols, scratch))
                raise(PyExc_OverflowError, msg::knn_index_int64);
        }
    } else {
        std::vector<std::size_t> per_row(layers.size());
        for (std::size_t l = 0; l < layers.size(); ++l) per_row[l] = layers[l].per_row;
        postproc_ranked(nb::borrow<nb::dict>(raw), best, rows, per_row, queried.weights, oi, os);
    }
    return nb::make_tuple(idx_out, score_out);
}

nb::dict db_layers(nb::handle self) {
    nb::dict out;
    for (const std::string& key : stored_keys(self.attr("file"))) {
        const auto layer = layer_of_key(key);
        if (!layer) continue;
        h5file::name_text(self.attr("file"), key);  // a key that is not text is named whole
        nb::object name = h5file::name_text(self.attr("file"), *layer);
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

void bind_db(nb::module_& m) {
    init_store(m);
    bind_transaction(m);
    nb::handle property(state().property);
    nb::dict ns = class_namespace(
        "DB",
        "DB(path, mode='a', preprocessor=None, driver=None, *, units_per_sample=None,\n"
        "   **driver_kwargs)\n\n"
        "An activation database in one HDF5 file: one table record per (layer, unit).\n\n"
        "path: the file (str); mode and further keywords go to h5py.File unchanged.\n"
        "New files get creation-order tracking and a persistent free-space manager unless\n"
        "the keywords say otherwise (they need HDF5 1.10 or newer to read); tables are\n"
        "written with HDF5 1.8 object headers (libver=('v108', 'latest') unless given).\n"
        "preprocessor: 'image' or 'text', stored when the file stores none.\n"
        "units_per_sample: under how many of its strongest units add() files each sample\n"
        "per layer, chosen when the file is created (default 1; above 1 stored in the\n"
        "file's attribute 'units_per_sample'); an existing file given another raises\n"
        "ValueError. knn_query() then looks up as many of the query's units.\n"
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
    ns["units_per_sample"] =
        property(accessor<Open>(&units_per_sample_get, "units_per_sample",
                                nb::sig("def units_per_sample(self) -> int")),
                 nb::none(), nb::none(),
                 "Under how many of its strongest units each sample is filed per layer (1 unless\n"
                 "the file was created with more).");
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
        db,
        "__init__($self, /, path, mode='a', preprocessor=None, driver=None, *, "
        "units_per_sample=None, **driver_kwargs)",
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
    // The cache methods would commit or drop a block's tables: refused inside one, and
    // beside another handle's.
    method<&db_todisk, NoBlock<NotBeside<Reads>>>(db, "_todisk($self, /, k)",
                                                  "Write the cached table of key k if it changed.");
    method<&db_flush_cache, NoBlock<NotBeside<Reads>>>(
        db, "_flush_cache($self, /)", "Write every changed cached table to the file.");
    method<&db_clear_cache, NoBlock<NotBeside<Reads>>>(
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
    method<&db_enter, Open>(db, "__enter__($self, /, *args)",
                            "Return the database itself (for with blocks).");
    method<&db_exit, Unchecked>(
        db, "__exit__($self, /, *args)",
        "close() the database; an exception that ended the block propagates.");
    method<&db_close, NoBlock<Serial>>(db, "close($self, /)",
                                       "Write what is left in the cache and close the file.");
    method<&db_knn_query, ReadsTables>(
        db, "knn_query($self, /, acts, k=10, *, weights='position2', layers=None)",
        "The merged search of search(acts, k) as two arrays of shape (queries, k), best\n"
        "first: indices (int64) of the stored samples and their merged scores (float32).\n"
        "A query with fewer than k candidates is padded with index -1 and score -inf.\n"
        "acts may also be a Recording (what a Recorder call returns): its entries are the\n"
        "layers, already reduced, and give the answers of the same model's NumPy\n"
        "activations.\n"
        "Equal scores keep the order in which search() lists them; NaN scores, which\n"
        "search() counts as the largest, come first.\n\n"
        "On a database of units_per_sample m > 1, each query sample looks up, per layer,\n"
        "the tables of its own m strongest units, each asked as search() asks one table,\n"
        "and the scores are summed. layers: None (every entry of acts) or the names of\n"
        "the entries to query (they keep acts' order; each table is then asked for k\n"
        "times their number). weights: 'position2' (1, 4, 9, ... by position among the\n"
        "layers queried, as search()), 'uniform' (all 1), a mapping from each layer\n"
        "queried to its weight, or a sequence of one weight per layer queried (finite,\n"
        "at least 0).\n\n"
        "Raises ValueError when the arrays of acts differ in batch length (where search\n"
        "returns None) or k is negative, for a layer the database holds no tables of\n"
        "(naming the stored layers), and for a layer whose unit count differs from the one\n"
        "it was filed with (recorded in the file's 'units' attribute since this version;\n"
        "older files are checked against their highest stored unit); TypeError when k is\n"
        "not an integer, OverflowError when k * len(acts) exceeds 2**31-1 or a stored index\n"
        "exceeds 2**63-1. search() answers such queries as specified, without checking.\n"
        "Raises TypeError for layers or weights of the wrong kind and ValueError for names\n"
        "acts does not hold, a layer named twice, a weight missing, extra or out of range.");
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
    method<&db_remove, NoBlock<Writes>>(  // its commit would carry the block's tables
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
        "(or a plain add) commits stay in memory (up to 64 MB) for the next block or add,\n"
        "which starts from them unless the file may have changed since (another commit, a\n"
        "write through db.file). An exception raised once the commit is final (a signal\n"
        "handler's, as the block returns) carries committed = True. A block entered and\n"
        "never exited is dropped, unwritten, when its handle is collected.\n\n"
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
