// The HDF5 store beneath the database: opening the file with its creation settings,
// reading one table record, writing a set of records.
#include "mnemara/db/store.hpp"

#include <string>

#include "mnemara/db/table.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// h5py's low-level entry points and other objects the database uses per table; strong
/// references never released (see State).
struct StoreState {
    PyObject* h5d_open = nullptr;
    PyObject* h5d_create = nullptr;
    PyObject* h5s_create_simple = nullptr;
    PyObject* h5s_all = nullptr;
    PyObject* native_uint8 = nullptr;
    PyObject* lcpl = nullptr;         // link creation: intermediate groups, UTF-8 names
    PyObject* lcpl_kwname = nullptr;  // ("lcpl",)
    PyObject* h5py_file = nullptr;
    PyObject* path_exists = nullptr;
};

StoreState* g_store = nullptr;
StoreState& dbs() { return *g_store; }

PyObject* keep(nb::object o) { return o.release().ptr(); }

void init_store_impl() {
    auto* s = new StoreState();  // never freed: see State
    nb::module_ h5d = nb::module_::import_("h5py.h5d"), h5s = nb::module_::import_("h5py.h5s"),
                h5t = nb::module_::import_("h5py.h5t"), h5p = nb::module_::import_("h5py.h5p");
    s->h5d_open = keep(h5d.attr("open"));
    s->h5d_create = keep(h5d.attr("create"));
    s->h5s_create_simple = keep(h5s.attr("create_simple"));
    s->h5s_all = keep(h5s.attr("ALL"));
    s->native_uint8 = keep(h5t.attr("NATIVE_UINT8"));
    nb::object lcpl = h5p.attr("create")(h5p.attr("LINK_CREATE"));
    lcpl.attr("set_create_intermediate_group")(true);
    lcpl.attr("set_char_encoding")(h5t.attr("CSET_UTF8"));
    s->lcpl = keep(lcpl);
    s->lcpl_kwname = keep(nb::make_tuple("lcpl"));
    s->h5py_file = keep(nb::module_::import_("h5py").attr("File"));
    s->path_exists = keep(nb::module_::import_("os.path").attr("exists"));
    g_store = s;
}


nb::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
    return steal_or_raise(
        PyObject_Vectorcall(fn, const_cast<PyObject* const*>(args.begin()), args.size(), nullptr));
}


bool error_is(const nb::python_error& e, PyObject* type) { return e.matches(type); }


/// Keeps HDF5's metadata cache from evicting entries while records are staged and swapped:
/// an evicted dirty entry is written to the file at once, so a process killed mid-call could
/// leave the group's link storage half old, half new. With evictions held, the file's
/// metadata changes reach the disk only in the two flushes. The cache's own settings come
/// back afterwards (its growth is bounded by the tables of one call).
class EvictionsPaused {
public:
    explicit EvictionsPaused(nb::handle fid) : fid_(nb::borrow(fid)) {
        saved_ = fid_.attr("get_mdc_config")();
        nb::object config = fid_.attr("get_mdc_config")();
        // Evictions can only be held with the adaptive resizing modes off (0 is "off").
        config.attr("incr_mode") = 0;
        config.attr("flash_incr_mode") = 0;
        config.attr("decr_mode") = 0;
        config.attr("evictions_enabled") = false;
        fid_.attr("set_mdc_config")(config);
    }
    EvictionsPaused(const EvictionsPaused&) = delete;
    EvictionsPaused& operator=(const EvictionsPaused&) = delete;
    ~EvictionsPaused() {
        try {
            fid_.attr("set_mdc_config")(saved_);
        } catch (nb::python_error&) {  // a closed file has no cache left to restore
        }
    }

private:
    nb::object fid_;
    nb::object saved_;
};


/// The file-creation settings new database files get unless the caller sets them: creation
/// order tracking (new-style groups, which stay flat with millions of tables), a persistent
/// free-space manager (space of replaced records is reused across sessions). The library
/// then writes the oldest formats that hold these (superblock version 2, read by HDF5 1.10
/// and later); a newer lower bound would add the superblock's write-in-progress flag, which
/// a killed writer leaves set and which then refuses every later open.
void add_creation_defaults(nb::dict kw) {
    if (!kw.contains("track_order")) kw["track_order"] = true;
    if (!kw.contains("fs_strategy")) kw["fs_strategy"] = "fsm";
    if (!kw.contains("fs_persist")) kw["fs_persist"] = true;
}

}  // namespace

/// The key as the UTF-8 name of its dataset.
nb::object key_bytes(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        raise(PyExc_TypeError, "Table keys must be str, got " + type_name_of(key) + ".");
    return steal_or_raise(PyUnicode_AsUTF8String(key.ptr()));
}


/// Reads the record of `key` into a new table. Returns nothing when the file holds no
/// object of that name; an object that is not a one-dimensional uint8 dataset is refused
/// (treating it as absent would later replace it).
std::optional<nb::object> read_table(nb::handle file, nb::handle key) {
    auto& s = dbs();
    nb::object kb = key_bytes(key);
    nb::object fid = file.attr("id");
    nb::object ds;
    try {
        ds = call(s.h5d_open, {fid.ptr(), kb.ptr()});
    } catch (nb::python_error& e) {
        if (!error_is(e, PyExc_KeyError)) throw;
        bool exists = false;
        try {
            exists = truthy(fid.attr("links").attr("exists")(kb));
        } catch (nb::python_error&) {  // a missing intermediate group: absent as well
            exists = false;
        }
        if (!exists) return std::nullopt;
        raise(PyExc_ValueError,
              "Table " + repr_text(key) + " is stored as an object that is not a dataset.");
    }
    nb::object dims = ds.attr("get_space")().attr("get_simple_extent_dims")();
    nb::object dtype = ds.attr("dtype");
    if (nb::len(dims) != 1 || !truthy(dtype.attr("__eq__")(nb::handle(state().uint8))))
        raise(PyExc_ValueError, "Table " + repr_text(key) +
                                    " is stored as a dataset that is not one-dimensional uint8.");
    nb::object arr = nb::handle(state().np).attr("empty")(dims[0], nb::handle(state().uint8));
    ds.attr("read")(nb::handle(s.h5s_all), nb::handle(s.h5s_all), arr);
    try {
        return table_frombytes(state().table_type, arr);
    } catch (nb::python_error& e) {
        // A damaged record: say which table, keeping the decoder's type and text.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError)) throw;
        const std::string text =
            "Table " + repr_text(key) + " holds a damaged record: " + nb::str(e.value()).c_str();
        nb::raise_from(e, e.type(), "%s", text.c_str());
    }
}


/// Writes the given cached tables. New records go under temporary names first and the file
/// is flushed; only then are the old datasets unlinked and the new ones renamed, and the file
/// flushed again. At every moment the last flushed state refers only to space that nothing
/// has overwritten since: a process killed at any point leaves each table either as it was
/// or as written. A failure to build or stage a record ends the pass after the tables staged
/// before it are swapped in; the failed table and those after it stay marked unwritten.
void write_tables(nb::handle file, nb::handle unwritten, const std::vector<std::pair<nb::object, nb::object>>& todo) {
    if (todo.empty()) return;
    auto& s = dbs();
    nb::object fid = file.attr("id");
    const EvictionsPaused paused(fid);
    for (const auto& [key, table] : todo)
        if (PySet_Add(unwritten.ptr(), key.ptr()) != 0) raise_pending();

    std::vector<std::pair<nb::object, nb::object>> staged;  // (key bytes, temporary bytes)
    std::optional<nb::python_error> failure;
    for (const auto& [key, table] : todo) {
        try {
            nb::object record = table_tobytes(table);  // flushes the table
            nb::object kb = key_bytes(key);
            nb::object tmp =
                steal_or_raise(PyBytes_FromFormat("%s~pending", PyBytes_AsString(kb.ptr())));
            nb::object arr =
                nb::handle(state().np).attr("frombuffer")(record, nb::handle(state().uint8));
            const Py_ssize_t n = PyBytes_GET_SIZE(record.ptr());
            nb::object space = call(s.h5s_create_simple, {nb::make_tuple(n).ptr()});
            PyObject* create_args[5] = {fid.ptr(), tmp.ptr(), s.native_uint8, space.ptr(), s.lcpl};
            nb::object ds;
            try {
                ds = steal_or_raise(
                    PyObject_Vectorcall(s.h5d_create, create_args, 4, s.lcpl_kwname));
            } catch (nb::python_error&) {
                // A temporary left by an interrupted writer is garbage: drop it and retry.
                if (!truthy(fid.attr("links").attr("exists")(tmp))) throw;
                fid.attr("unlink")(tmp);
                ds = steal_or_raise(
                    PyObject_Vectorcall(s.h5d_create, create_args, 4, s.lcpl_kwname));
            }
            if (n) ds.attr("write")(nb::handle(s.h5s_all), nb::handle(s.h5s_all), arr);
            staged.emplace_back(kb, tmp);
        } catch (nb::python_error& e) {
            failure.emplace(std::move(e));
            break;
        }
    }
    if (!staged.empty()) {
        file.attr("flush")();
        for (std::size_t i = 0; i < staged.size(); ++i) {
            const auto& [kb, tmp] = staged[i];
            try {
                fid.attr("unlink")(kb);
            } catch (nb::python_error& e) {
                if (!error_is(e, PyExc_KeyError)) throw;
            }
            fid.attr("move")(tmp, kb);
            if (PySet_Discard(unwritten.ptr(), todo[i].first.ptr()) < 0) raise_pending();
        }
        file.attr("flush")();
    }
    if (failure) throw std::move(*failure);
}


nb::object open_file(nb::handle path, nb::handle mode, nb::handle driver,
                     nb::kwargs driver_kwargs) {
    auto& s = dbs();
    nb::dict kw;
    for (auto [k, v] : driver_kwargs) kw[k] = v;
    kw["driver"] = driver;
    nb::object open_mode = nb::borrow(mode);
    bool creating = false;
    if (PyUnicode_Check(mode.ptr())) {
        const std::string m = nb::str(mode).c_str();
        if (m == "w" || m == "w-" || m == "x") {
            creating = true;
        } else if (m == "a" && PyUnicode_Check(path.ptr()) &&
                   !truthy(call(s.path_exists, {path.ptr()}))) {
            creating = true;
            open_mode = nb::str("w-");  // h5py takes file-space settings only with a creating mode
        }
    }
    if (creating) {
        nb::dict with_defaults;
        for (auto [k, v] : kw) with_defaults[k] = v;
        add_creation_defaults(with_defaults);
        try {
            return nb::handle(s.h5py_file)(path, open_mode, **with_defaults);
        } catch (nb::python_error& e) {
            // Lost a race with another creator: open as asked, without creation settings.
            if (!e.matches(PyExc_FileExistsError) || open_mode.ptr() == mode.ptr()) throw;
        }
    }
    return nb::handle(s.h5py_file)(path, mode, **kw);
}


void init_store() { init_store_impl(); }

}  // namespace zizozova::bind
