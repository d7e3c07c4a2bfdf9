// The DB class: one HDF5 file of table records, the table cache, adding and searching.
#include "mnemara/db/database.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mnemara/db/memo.hpp"
#include "mnemara/db/preproc.hpp"
#include "mnemara/db/search.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

// ---- small helpers -------------------------------------------------------------------

void require_text(nb::handle v, const char* what) {
    if (!v.is_none() && !PyUnicode_Check(v.ptr()))
        raise(PyExc_TypeError, std::string(what) + msg::text_required + type_name_of(v) + ".");
}

nb::dict cache_of(nb::handle self) {
    nb::object c = self.attr("cache");
    if (!PyDict_Check(c.ptr()))
        raise(PyExc_TypeError, "DB.cache must be a dict, got " + type_name_of(c) + ".");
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

/// The DB class itself (set once it exists): its instances may keep what a read-only file
/// cannot change; subclasses may override what they read.
PyTypeObject* g_db_type = nullptr;
PyObject* g_int64 = nullptr;  // numpy.dtype("int64"), kept for the life of the process

/// The stored table of `k`, through the memo of a read-only database.
std::optional<nb::object> read_stored(nb::handle self, nb::handle k) {
    nb::object file = self.attr("file");
    nb::object keep;
    if (ReadMemo* m = memo_of(self, keep)) return memo_read_table(*m, file, k);
    return read_table(file, k);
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
        PyErr_SetObject(PyExc_KeyError, k.ptr());
        raise_pending();
    }
    cache_of(self)[k] = *t;
    return *t;
}

/// The cached table of `k`, else the stored one (now cached), else a new one when `create`
/// (cached, marked changed), else None. `created` tells the caller which case it was.
nb::object get_table(nb::handle self, nb::dict cache, nb::handle k, bool create, bool* created) {
    if (created) *created = false;
    PyObject* hit = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_pending();
    auto t = read_stored(self, k);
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
    nb::dict cache = cache_of(self);
    PyObject* t = PyDict_GetItemWithError(cache.ptr(), k.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_pending();
        return;
    }
    nb::object table = nb::borrow(t);
    if (!is_changed(unwritten_of(self), k, table)) return;
    write_tables(self.attr("file"), unwritten_of(self), {{nb::borrow(k), table}});
}

void db_flush_cache(nb::handle self) {
    nb::dict cache = cache_of(self);
    nb::object unwritten = unwritten_of(self);
    std::vector<std::pair<nb::object, nb::object>> todo;
    nb::list items = nb::list(cache.attr("items")());
    for (nb::handle item : items) {
        nb::object key = item[0], table = item[1];
        if (is_changed(unwritten, key, table)) todo.emplace_back(key, table);
    }
    write_tables(self.attr("file"), unwritten, todo);
}

void db_clear_cache(nb::handle self) {
    db_flush_cache(self);
    cache_of(self).clear();
    if (PySet_Clear(unwritten_of(self).ptr()) != 0) raise_pending();
}

// ---- construction, preprocessor, closing ---------------------------------------------

nb::object preprocessor_get(nb::handle self) {
    return self.attr("file").attr("attrs").attr("get")("preprocessor");
}

void preprocessor_set(nb::handle self, nb::handle value) {
    nb::object norm = value.attr("strip")().attr("lower")();
    bool ok = false;
    for (const char* name : {"image", "text"})
        if (PyUnicode_Check(norm.ptr()) && PyUnicode_CompareWithASCIIString(norm.ptr(), name) == 0)
            ok = true;
    if (!ok) {
        nb::str text(norm);
        raise(PyExc_ValueError,
              std::string(msg::preproc_specified_invalid) + text.c_str() + msg::preproc_available);
    }
    self.attr("file").attr("attrs")["preprocessor"] = norm;
}

void db_init(nb::handle self, nb::handle path, nb::handle mode, nb::handle preprocessor,
             nb::handle driver, nb::kwargs driver_kwargs) {
    require_text(path, "path");
    nb::object file = open_file(path, mode, driver, driver_kwargs);
    self.attr("file") = file;
    nb::object attrs = file.attr("attrs");
    if (!truthy(attrs.attr("__contains__")("version"))) {
        if (nb::str(file.attr("mode")).equal(nb::str("r"))) {
            file.attr("close")();
            raise(PyExc_Exception, msg::invalid_file);
        }
        attrs["version"] = "0.0.1";
        if (truthy(preprocessor)) self.attr("preprocessor") = preprocessor;
    }
    if (truthy(preprocessor) && !truthy(self.attr("preprocessor")))
        self.attr("preprocessor") = preprocessor;
    self.attr("cache") = nb::dict();
    self.attr("_unwritten") = steal_or_raise(PySet_New(nullptr));
    attach_memo(self, file, driver_kwargs);
}

nb::object db_path(nb::handle self) { return self.attr("file").attr("filename"); }

nb::object db_enter(nb::handle self, nb::args) { return nb::borrow(self); }

/// False once the file is closed (h5py's files are falsy then).
bool is_open(nb::handle self) { return truthy(self.attr("file")); }

void db_close(nb::handle self) {
    if (!is_open(self)) return;  // closing twice changes nothing
    db_clear_cache(self);
    self.attr("file").attr("close")();
    release_memo(self);
}

void db_exit(nb::handle self, nb::args) { self.attr("close")(); }

// ---- add and search ------------------------------------------------------------------

/// The largest first-axis length of the mapping's values, with the interpreter's errors
/// for an empty mapping or a value without a length.
Py_ssize_t batch_size(nb::handle acts) {
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object lens = builtins.attr("map")(builtins.attr("len"), acts.attr("values")());
    return nb::cast<Py_ssize_t>(builtins.attr("max")(lens));
}

nb::object stored_preprocessor(nb::handle self) {
    // A read-only file cannot change its preprocessor: a plain DB reads it once.
    nb::object keep;
    ReadMemo* memo = Py_TYPE(self.ptr()) == g_db_type ? memo_of(self, keep) : nullptr;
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
    // Anything but text is refused up front; NumPy values written by other tools would
    // otherwise fail on their truth value with a message that names nothing.
    if (!PyUnicode_Check(p.ptr()))
        raise(PyExc_TypeError, "The stored preprocessor must be str, got " + type_name_of(p) + ".");
    return p;
}

/// Every sample index must be an integer from 0 to 2**64-1; checked before anything is filed.
void check_sample_indices(nb::handle seq) {
    const Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = PyList_GET_ITEM(seq.ptr(), i);
        nb::object keep_o = nb::borrow(o);
        nb::object as_int;
        if (!PyLong_Check(o)) {
            if (!PyIndex_Check(o))
                raise(PyExc_TypeError, std::string(msg::index_not_integer) + type_name_of(o) + ".");
            as_int = steal_or_raise(PyNumber_Index(o));
        }
        PyObject* v = as_int.is_valid() ? as_int.ptr() : o;
        bool bad = _PyLong_Sign(v) < 0;
        if (!bad) {
            PyLong_AsUnsignedLongLong(v);
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_pending();
                PyErr_Clear();
                bad = true;
            }
        }
        if (bad) raise(PyExc_ValueError, std::string(msg::index_out_of_range) + repr_text(o) + ".");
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

void db_add(nb::handle self, nb::handle acts, nb::handle idx) {
    nb::object p = stored_preprocessor(self);
    const Py_ssize_t bsize = batch_size(acts);
    nb::object indices = nb::borrow(idx);
    if (PyLong_Check(idx.ptr())) {
        nb::object stop = steal_or_raise(PyNumber_Add(idx.ptr(), nb::int_(bsize).ptr()));
        indices = nb::module_::import_("builtins").attr("range")(idx, stop);
    }
    const Py_ssize_t n = PyObject_Length(indices.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();  // an index object without a length is paired as it is
    } else if (n != bsize) {
        raise(PyExc_ValueError, "Batch size of activations (" + std::to_string(bsize) +
                                    ") != length of indices (" + std::to_string(n) + ").");
    }
    nb::object seq = steal_or_raise(PySequence_List(indices.ptr()));
    check_sample_indices(seq);
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);

    // Fetch every table before appending to any, so that a table that fails to load leaves
    // the call without effect; tables this call created are dropped again then.
    nb::dict cache = cache_of(self);
    struct Target {
        nb::object table;
        PyObject* index;
        double value;
    };
    std::vector<Target> targets;
    std::vector<nb::object> created;
    try {
        for (const LayerPick& layer : layers) {
            std::unordered_map<std::int64_t, nb::object> tables;  // per unit, within this layer
            const std::size_t rows = std::min<std::size_t>(
                layer.unit.size(), static_cast<std::size_t>(PyList_GET_SIZE(seq.ptr())));
            for (std::size_t r = 0; r < rows; ++r) {
                auto it = tables.find(layer.unit[r]);
                if (it == tables.end()) {
                    nb::object key = table_key(layer.name_text, layer.unit[r]);
                    bool was_created = false;
                    nb::object t = get_table(self, cache, key, true, &was_created);
                    if (was_created) created.push_back(key);
                    it = tables.emplace(layer.unit[r], t).first;
                }
                targets.push_back({it->second,
                                   PyList_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(r)),
                                   layer.value[r]});
            }
        }
    } catch (nb::python_error&) {
        for (const nb::object& key : created)
            if (PyDict_DelItem(cache.ptr(), key.ptr()) != 0) PyErr_Clear();
        throw;
    }
    for (const Target& t : targets) table_add_double(t.table, t.index, t.value);
    db_clear_cache(self);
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
                                             const std::vector<LayerPick>& layers, nb::handle count,
                                             nb::handle k) {
    std::optional<Resolved> r = memo_tables(self, acts, layers);
    if (!r) return std::nullopt;
    // The count is converted by the first table search, so only when a table exists.
    const std::int32_t n = any_table(*r) ? to_count(count) : 0;
    clear_after_memo(self);
    const std::int32_t best = to_count(k);
    nb::list out;
    const std::size_t rows = layers.empty() ? 0 : layers[0].unit.size();
    core::ScoreMerger merger;
    for (std::size_t i = 0; i < rows; ++i) {
        merger.clear();
        merge_sample(*r, i, n, merger);
        merger.keep_best(best);
        nb::dict scores;
        for (const auto& [idx, score] : merger.entries()) {
            nb::object key = steal_or_raise(PyLong_FromUnsignedLongLong(idx));
            nb::object val = steal_or_raise(PyFloat_FromDouble(static_cast<double>(score)));
            if (PyDict_SetItem(scores.ptr(), key.ptr(), val.ptr()) != 0) raise_pending();
        }
        out.append(scores);
    }
    return out;
}

nb::object db_search(nb::handle self, nb::handle acts, nb::handle k, nb::handle postprocess) {
    const Py_ssize_t bsize = batch_size(acts);
    nb::object p = stored_preprocessor(self);
    {
        nb::list items = nb::list(acts.attr("items")());
        for (nb::handle item : items)
            if (static_cast<Py_ssize_t>(nb::len(nb::object(item[1]))) != bsize) return nb::none();
    }
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);
    const bool merge = truthy(postprocess);
    nb::object count = nb::borrow(k);
    if (merge) count = steal_or_raise(PyNumber_Multiply(k.ptr(), nb::int_(nb::len(acts)).ptr()));
    if (merge)
        if (auto fast = memo_merged_search(self, acts, layers, count, k)) return *fast;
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
            nb::object val = steal_or_raise(PyFloat_FromDouble(layer.value[r]));
            res.append(table_search(table, val, count));
        }
        ret[layer.name] = res;
    }
    db_clear_cache(self);
    if (merge) return postproc(ret, to_count(k));
    return ret;
}

// ---- array results, what is stored, repr ---------------------------------------------

/// A new C-contiguous (rows, cols) array of `dtype` and its memory.
nb::object new_matrix(PyObject* dtype, std::size_t rows, std::size_t cols, std::byte** data) {
    nb::object shape = nb::make_tuple(rows, cols);
    PyObject* args[2] = {shape.ptr(), dtype};
    nb::object arr = steal_or_raise(PyObject_Vectorcall(state().np_empty, args, 2, nullptr));
    Buffer b;
    b.acquire(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    // A new array owns its memory, which stays put for as long as `arr` lives.
    *data = static_cast<std::byte*>(b.view().buf);
    return arr;
}

/// batch_size for a plain dict of arrays, without going through Python's max(); the
/// general route (and its errors) for anything else.
Py_ssize_t dict_batch_size(nb::handle acts) {
    if (!PyDict_CheckExact(acts.ptr()) || PyDict_GET_SIZE(acts.ptr()) == 0) return batch_size(acts);
    Py_ssize_t pos = 0, best = -1;
    PyObject *key, *value;
    while (PyDict_Next(acts.ptr(), &pos, &key, &value)) {
        if (!PyObject_TypeCheck(value, state().ndarray)) return batch_size(acts);
        const Py_ssize_t n = PyObject_Length(value);
        if (n < 0) {
            PyErr_Clear();
            return batch_size(acts);
        }
        best = n > best ? n : best;
    }
    return best;
}

nb::object db_knn_query(nb::handle self, nb::handle acts, nb::handle k) {
    const Py_ssize_t bsize = dict_batch_size(acts);
    nb::object p = stored_preprocessor(self);
    {
        nb::list items = nb::list(acts.attr("items")());
        for (nb::handle item : items) {
            const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(nb::object(item[1])));
            if (n != bsize)
                raise(PyExc_ValueError, std::string(msg::knn_batch_mismatch) + repr_text(item[0]) +
                                            " has " + std::to_string(n) + ", the batch " +
                                            std::to_string(bsize) + ".");
        }
    }
    if (PyBool_Check(k.ptr()) || !PyIndex_Check(k.ptr()))
        raise(PyExc_TypeError, "k must be an integer, got " + type_name_of(k) + ".");
    const std::int32_t best = to_count(k);
    if (best < 0)
        raise(PyExc_ValueError, std::string(msg::knn_k_negative) + std::to_string(best) + ".");
    nb::object count = steal_or_raise(PyNumber_Multiply(k.ptr(), nb::int_(nb::len(acts)).ptr()));
    const std::int32_t n = to_count(count);
    std::vector<LayerPick> layers = reduce_all(acts, bsize, p);
    const std::size_t rows = layers.empty() ? 0 : layers[0].unit.size();
    const auto cols = static_cast<std::size_t>(best);

    std::optional<Resolved> r = memo_tables(self, acts, layers);
    nb::object raw;
    if (r) {
        clear_after_memo(self);
    } else {
        // Any other database answers through the specified search, unmerged, asking each
        // table for as many entries as the merged search does.
        raw = db_search(self, acts, count, nb::bool_(false));
        if (!PyDict_Check(raw.ptr()))
            raise(PyExc_ValueError, std::string(msg::knn_batch_mismatch) + "they changed.");
    }
    std::byte *pi = nullptr, *ps = nullptr;
    nb::object idx_out = new_matrix(g_int64, rows, cols, &pi);
    nb::object score_out = new_matrix(state().float32, rows, cols, &ps);
    auto* oi = reinterpret_cast<std::int64_t*>(pi);
    auto* os = reinterpret_cast<float*>(ps);
    core::ScoreMerger merger;
    std::vector<std::size_t> scratch;
    if (r) {
        for (std::size_t i = 0; i < rows; ++i) {
            merger.clear();
            merge_sample(*r, i, n, merger);
            merger.keep_best(best);
            if (!core::rank_best(merger, cols, oi + i * cols, os + i * cols, scratch))
                raise(PyExc_OverflowError, msg::knn_index_int64);
        }
    } else {
        postproc_ranked(nb::borrow<nb::dict>(raw), best, rows, oi, os);
    }
    return nb::make_tuple(idx_out, score_out);
}

/// The stored tables' keys, in the file's creation order where every group tracks it.
std::vector<std::string> stored_keys(nb::handle file) {
    nb::module_ h5o = nb::module_::import_("h5py.h5o"), h5 = nb::module_::import_("h5py.h5");
    const long dataset = nb::cast<long>(h5o.attr("TYPE_DATASET"));
    std::vector<std::string> names;
    nb::object visit = nb::cpp_function([&names, dataset](nb::bytes name, nb::handle info) {
        if (nb::cast<long>(info.attr("type")) == dataset)
            names.emplace_back(name.c_str(), name.size());
    });
    nb::object fid = file.attr("id");
    try {
        h5o.attr("visit")(fid, visit, "idx_type"_a = h5.attr("INDEX_CRT_ORDER"), "info"_a = true);
    } catch (nb::python_error& e) {
        // Some group does not track creation order: name order then.
        if (!e.matches(PyExc_Exception)) throw;
        names.clear();
        h5o.attr("visit")(fid, visit, "info"_a = true);
    }
    return names;
}

/// The layer part of a table key: "table_" + layer + "_" + unit, the unit in decimal.
std::optional<std::string_view> layer_of_key(std::string_view key) {
    constexpr std::string_view prefix = "table_";
    if (key.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = key.substr(prefix.size());
    const std::size_t cut = rest.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view unit = rest.substr(cut + 1);
    if (unit.empty() || (unit.size() > 1 && unit[0] == '0')) return std::nullopt;
    for (char c : unit)
        if (c < '0' || c > '9') return std::nullopt;
    return rest.substr(0, cut);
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
    const std::string text = "<zizozova.DB " + repr_text(file.attr("filename")) +
                             " mode=" + repr_text(file.attr("mode")) +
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
            if (PyLong_CheckExact(num)) return _PyLong_Sign(num) == 0;
        }
    }
    PyErr_Clear();
    return !truthy(file);
}

/// Raises the closed-database error for `name`; every method but these few checks first.
void require_open(nb::handle self, const char* name) {
    nb::object file = nb::getattr(self, "file", nb::none());
    if (!file.is_none() && file_is_closed(file))
        raise(PyExc_ValueError, std::string("DB.") + name + msg::closed_database);
}

bool works_closed(std::string_view name) {
    return name == "__init__" || name == "close" || name == "__exit__" || name == "__repr__";
}

template <class R, class... A>
nb::object make_method(R (*fn)(nb::handle, A...), const char* name, auto... extra) {
    if (works_closed(name)) return nb::cpp_function(fn, nb::is_method(), nb::name(name), extra...);
    return nb::cpp_function(
        [fn, name](nb::handle self, A... a) -> R {
            require_open(self, name);
            return fn(self, std::move(a)...);
        },
        nb::is_method(), nb::name(name), extra...);
}

}  // namespace

void bind_db(nb::module_& m) {
    init_store();
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object property = builtins.attr("property");
    nb::dict ns;
    ns["__module__"] = "zizozova";
    ns["__qualname__"] = "DB";
    ns["__doc__"] =
        "DB(path, mode='a', preprocessor=None, driver=None, **driver_kwargs)\n\n"
        "An activation database in one HDF5 file: one table record per (layer, unit).\n\n"
        "path: the file (str); mode, driver and further keywords go to h5py.File unchanged.\n"
        "New files get creation-order tracking and a persistent free-space manager unless\n"
        "the keywords say otherwise (they need HDF5 1.10 or newer to read).\n"
        "preprocessor: 'image' or 'text', stored when the file stores none.\n"
        "Opened with mode='r', it keeps the tables it reads between calls (read_cache_limit).\n\n"
        "Raises TypeError for a path that is not str, Exception('Invalid file.') for a\n"
        "read-only file that is not a database, and h5py's errors unchanged. Close it with\n"
        "close() or a with block; a DB dropped unclosed writes nothing of its cache.";
    ns["__init__"] = make_method(
        &db_init, "__init__",
        nb::sig("def __init__(self, path: str | None, mode: str = 'a', "
                "preprocessor: str | None = None, driver: str | None = None, "
                "**driver_kwargs) -> None"),
        nb::arg("path").none(), nb::arg("mode").none() = "a",
        nb::arg("preprocessor").none() = nb::none(), nb::arg("driver").none() = nb::none(),
        nb::arg("driver_kwargs"), "Open or create the database file.");
    ns["preprocessor"] = property(
        make_method(&preprocessor_get, "preprocessor",
                    nb::sig("def preprocessor(self) -> str | None")),
        make_method(&preprocessor_set, "preprocessor",
                    nb::sig("def preprocessor(self, value: str) -> None"), nb::arg("value").none()),
        nb::none(),
        "The stored preprocessor name ('image', 'text') or None. Setting it strips and\n"
        "lower-cases the name; other names raise ValueError.");
    ns["_create_table"] = make_method(
        &db_create_table, "_create_table", nb::sig("def _create_table(self, k: str) -> Table"),
        nb::arg("k").none(), "Cache and return a new empty table, marked changed.");
    ns["_tomemory"] =
        make_method(&db_tomemory, "_tomemory", nb::sig("def _tomemory(self, k: str) -> Table"),
                    nb::arg("k").none(),
                    "Read the table of key k from the file into the cache.\n\n"
                    "Raises KeyError when the file has no such table.");
    ns["_get_table"] =
        make_method(&db_get_table, "_get_table",
                    nb::sig("def _get_table(self, k: str, create: bool = True) -> Table | None"),
                    nb::arg("k").none(), nb::arg("create").none() = true,
                    "The table of key k: cached, else stored, else new (when\n"
                    "create is true, else None).");
    ns["_todisk"] =
        make_method(&db_todisk, "_todisk", nb::sig("def _todisk(self, k: str) -> None"),
                    nb::arg("k").none(), "Write the cached table of key k if it changed.");
    ns["_flush_cache"] = make_method(&db_flush_cache, "_flush_cache",
                                     "Write every changed cached table to the file.");
    ns["_clear_cache"] = make_method(&db_clear_cache, "_clear_cache",
                                     "Write every changed cached table, then empty the cache.");
    ns["path"] = property(make_method(&db_path, "path", nb::sig("def path(self) -> str")),
                          nb::none(), nb::none(), "The file name as HDF5 reports it.");
    ns["add"] = make_method(
        &db_add, "add",
        nb::sig("def add(self, acts: dict[str, numpy.ndarray], idx: int | list[int]) -> None"),
        nb::arg("acts").none(), nb::arg("idx").none(),
        "add(acts, idx)\n\nFile a batch: for every layer of acts (name -> numpy array, first\n"
        "axis the batch) each sample goes to the table of its strongest unit with that\n"
        "value. idx is the first sample's index or one index per sample.\n\n"
        "Raises ValueError for an index count other than the batch size, for indices outside\n"
        "0..2**64-1 and for arrays of three or more axes without a valid preprocessor;\n"
        "TypeError for values that are not numpy arrays or indices that are not integers.\n"
        "Nothing is filed when it raises before writing.");
    ns["search"] = make_method(
        &db_search, "search",
        nb::sig("def search(self, acts: dict[str, numpy.ndarray], k: int = 10, _postprocess: bool "
                "= True)"
                " -> list[dict[int, float]] | dict[str, list[tuple[numpy.ndarray, numpy.ndarray]]] "
                "| None"),
        nb::arg("acts").none(), nb::arg("k").none() = 10, nb::arg("_postprocess").none() = true,
        "search(acts, k=10, _postprocess=True)\n\nFor every query sample, the stored samples\n"
        "nearest in value in the same layer and unit. Merged (default): a list with one dict\n"
        "per query sample, stored index -> score summed over layers with weights 1, 4, 9, ...\n"
        "by position in acts, the k best kept (not sorted). Raw: a dict layer -> list of\n"
        "(indices, scores). Returns None when the arrays' batch lengths differ.");
    ns["__enter__"] =
        make_method(&db_enter, "__enter__", nb::sig("def __enter__(self, *ags) -> DB"),
                    nb::arg("ags"), "Return the database itself (for with blocks).");
    ns["__exit__"] = make_method(
        &db_exit, "__exit__", nb::sig("def __exit__(self, *args) -> None"), nb::arg("args"),
        "close() the database; an exception that ended the block propagates.");
    ns["close"] =
        make_method(&db_close, "close", "Write what is left in the cache and close the file.");
    ns["knn_query"] = make_method(
        &db_knn_query, "knn_query",
        nb::sig("def knn_query(self, acts: dict[str, numpy.ndarray], k: int = 10) -> "
                "tuple[numpy.ndarray[typing.Any, numpy.dtype[numpy.int64]], "
                "numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]]]"),
        nb::arg("acts").none(), nb::arg("k").none() = 10,
        "knn_query(acts, k=10) -> (indices, scores)\n\n"
        "The merged search of search(acts, k) as two arrays of shape (queries, k), best\n"
        "first: indices (int64) of the stored samples and their merged scores (float32).\n"
        "A query with fewer than k candidates is padded with index -1 and score -inf.\n"
        "Equal scores keep the order in which search() lists them; NaN scores, which\n"
        "search() counts as the largest, come first.\n\n"
        "Raises ValueError when the arrays of acts differ in batch length (where search\n"
        "returns None) or k is negative, TypeError when k is not an integer, OverflowError\n"
        "when k * len(acts) exceeds 2**31-1 or a stored index exceeds 2**63-1.");
    ns["layers"] = make_method(
        &db_layers, "layers", nb::sig("def layers(self) -> dict[str, int]"),
        "layers() -> dict\n\nThe layers stored in the file, each with its number of tables\n"
        "(units that hold samples), read from the names of the datasets without reading\n"
        "any record; in the file's creation order where it records one, else by name.");
    ns["read_cache_limit"] =
        property(make_method(&memo_limit_get, "read_cache_limit",
                             nb::sig("def read_cache_limit(self) -> int")),
                 make_method(&memo_limit_set, "read_cache_limit",
                             nb::sig("def read_cache_limit(self, value: int) -> None"),
                             nb::arg("value").none()),
                 nb::none(),
                 "Bytes of decoded tables a database opened with mode 'r' keeps between calls\n"
                 "(default 256 MiB), least recently used dropped first; 0 keeps none. Lowering it\n"
                 "drops tables at once. Always 0 for a writable database, where setting it raises\n"
                 "ValueError.");
    ns["read_cache_nbytes"] = property(
        make_method(&memo_nbytes_get, "read_cache_nbytes",
                    nb::sig("def read_cache_nbytes(self) -> int")),
        nb::none(), nb::none(), "Bytes of decoded tables kept now (at most read_cache_limit).");
    ns["__repr__"] = make_method(&db_repr, "__repr__", nb::sig("def __repr__(self) -> str"),
                                 "The path, mode, preprocessor and number of tables.");
    nb::object type = builtins.attr("type");
    nb::object db = type("DB", nb::make_tuple(nb::handle((PyObject*)&PyBaseObject_Type)), ns);
    m.attr("DB") = db;
    g_db_type = reinterpret_cast<PyTypeObject*>(db.inc_ref().ptr());  // kept, as the module is
    g_int64 = nb::handle(state().np).attr("dtype")("int64").release().ptr();
}

}  // namespace zizozova::bind
