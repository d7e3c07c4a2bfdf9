// The DB class: one HDF5 file of table records, the table cache, adding and searching.
#include "mnemara/db/database.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mnemara/db/preproc.hpp"
#include "mnemara/db/search.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/table.hpp"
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

// ---- file <-> cache ------------------------------------------------------------------

nb::object db_create_table(nb::handle self, nb::handle k) {
    nb::object t = table_new();
    t.attr("_flushed") = false;
    cache_of(self)[k] = t;
    return t;
}

nb::object db_tomemory(nb::handle self, nb::handle k) {
    require_text(k, "k");
    auto t = read_table(self.attr("file"), k);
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
    auto t = read_table(self.attr("file"), k);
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
    write_tables(self, unwritten_of(self), {{nb::borrow(k), table}});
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
    write_tables(self, unwritten, todo);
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
    commit_store(self);
}

void db_init(nb::handle self, nb::handle path, nb::handle mode, nb::handle preprocessor,
             nb::handle driver, nb::kwargs driver_kwargs) {
    require_text(path, "path");
    open_store(self, path, mode, driver, driver_kwargs);
    try {
        nb::object file = self.attr("file");
        nb::object attrs = file.attr("attrs");
        if (!truthy(attrs.attr("__contains__")("version"))) {
            if (nb::str(file.attr("mode")).equal(nb::str("r")))
                raise(PyExc_Exception, msg::invalid_file);
            attrs["version"] = "0.0.1";
            commit_store(self);  // creating the file is a transaction of its own
            if (truthy(preprocessor)) self.attr("preprocessor") = preprocessor;
        }
        if (truthy(preprocessor) && !truthy(self.attr("preprocessor")))
            self.attr("preprocessor") = preprocessor;
    } catch (nb::python_error&) {
        release_store(self);  // the lock and the file go with the failed constructor
        throw;
    }
    self.attr("cache") = nb::dict();
    self.attr("_unwritten") = steal_or_raise(PySet_New(nullptr));
}

nb::object db_path(nb::handle self) { return store_path(self); }

nb::object db_enter(nb::handle self, nb::args) { return nb::borrow(self); }

void db_close(nb::handle self) {
    db_clear_cache(self);
    close_store(self);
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
    nb::object p = self.attr("preprocessor");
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
    SigintDeferred sigint;  // a Ctrl-C ends the add once it is whole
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
    sigint.finish();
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

nb::object make_method(auto fn, const char* name, auto... extra) {
    return nb::cpp_function(fn, nb::is_method(), nb::name(name), extra...);
}

}  // namespace

void bind_db(nb::module_& m) {
    init_store(m);
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object property = builtins.attr("property");
    nb::dict ns;
    ns["__module__"] = "zizozova";
    ns["__qualname__"] = "DB";
    ns["__doc__"] =
        "DB(path, mode='a', preprocessor=None, driver=None, **driver_kwargs)\n\n"
        "An activation database in one HDF5 file: one table record per (layer, unit).\n\n"
        "path: the file (str); mode and further keywords go to h5py.File unchanged.\n"
        "New files get creation-order tracking and a persistent free-space manager unless\n"
        "the keywords say otherwise (they need HDF5 1.10 or newer to read).\n"
        "preprocessor: 'image' or 'text', stored when the file stores none.\n\n"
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
        "a DB dropped unclosed writes nothing of its cache.";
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
    ns["path"] =
        property(make_method(&db_path, "path", nb::sig("def path(self) -> str")), nb::none(),
                 nb::none(), "The file's path as given (as HDF5 reports it with a driver).");
    ns["synchronous"] = true;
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
    nb::object type = builtins.attr("type");
    m.attr("DB") = type("DB", nb::make_tuple(nb::handle((PyObject*)&PyBaseObject_Type)), ns);
}

}  // namespace zizozova::bind
