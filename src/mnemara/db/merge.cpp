// zizozova.merge: the union of several databases' tables, written table by table into a
// temporary file beside the destination and committed by renaming it over the destination.
#include "mnemara/db/merge.hpp"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/journal.hpp"
#include "core/record_merge.hpp"
#include "mnemara/db/file_format.hpp"
#include "mnemara/db/h5file.hpp"
#include "mnemara/db/layer_units.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/units_per_sample.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

nb::handle os_module() { return state().os; }

/// One open source database.
struct Source {
    nb::object path;
    nb::object db;
};

/// Closes the source databases however the merge ends; errors while closing a read-only
/// handle after a failure would only hide the failure.
struct Sources {
    std::vector<Source> list;
    void close() {
        for (auto& s : list) {
            if (!s.db.is_valid()) continue;
            cleanup_keeping_error(
                [&] { return PyObject_CallMethod(s.db.ptr(), "close", nullptr); });
            s.db = nb::object();
        }
    }
    ~Sources() { close(); }
};

/// An exclusive lock on the existing destination, held while it is replaced. Every DB
/// holds a lock on its file, so one that is open anywhere (this process included) makes
/// the merge refuse: it would go on writing the file that the rename unlinks.
class DestinationLock {
public:
    explicit DestinationLock(nb::handle destination) : os_(state().os) {
        fd_ = os_.attr("open")(destination, os_.attr("O_RDONLY"));
        if (::flock(nb::cast<int>(fd_), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK)
                raise(PyExc_BlockingIOError, msg::merge_destination_open, repr_text(destination));
            raise_os(err, std::strerror(err), destination);
        }
    }
    DestinationLock(const DestinationLock&) = delete;
    DestinationLock& operator=(const DestinationLock&) = delete;
    ~DestinationLock() {
        if (!fd_.is_valid()) return;
        cleanup_keeping_error(
            [&] { return PyObject_CallMethod(os_.ptr(), "close", "O", fd_.ptr()); });
    }

private:
    nb::handle os_;
    nb::object fd_;
};

std::string key_repr(const std::string& key) {
    nb::object s = steal_or_raise(
        PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    return repr_text(s);
}

/// Paths and table keys for messages: "'shard_1.h5'".
std::string where(const Source& s) { return repr_text(s.path); }

/// A source's table as messages name it: "'table_a_0' of 'shard_1.h5'".
std::string table_of(const std::string& key, const Source& s) {
    return fmt(msg::merge_where, key_repr(key), where(s));
}

nb::object bytes_of(const std::string& key) {
    return steal_or_raise(
        PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
}

/// The sources as a list of str, refusing one str (a path is not a list of paths).
nb::list source_paths(nb::handle sources) {
    if (PyUnicode_Check(sources.ptr()) || PyBytes_Check(sources.ptr()) ||
        PyObject_CheckBuffer(sources.ptr()))
        raise(PyExc_TypeError, msg::merge_sources_type, type_name_of(sources));
    PyObject* it = PyObject_GetIter(sources.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();
        raise(PyExc_TypeError, msg::merge_sources_type, type_name_of(sources));
    }
    nb::object iterator = nb::steal(it);
    // What the iterator itself raises is the caller's and passes through.
    nb::list paths = nb::borrow<nb::list>(steal_or_raise(PySequence_List(iterator.ptr())));
    for (std::size_t i = 0; i < nb::len(paths); ++i) {
        nb::handle p = paths[i];
        if (!PyUnicode_Check(p.ptr()))
            raise(PyExc_TypeError, msg::merge_source_type, i, type_name_of(p));
    }
    if (nb::len(paths) == 0) raise(PyExc_ValueError, msg::merge_no_sources);
    return paths;
}

/// tqdm's class when a bar is wanted; ImportError saying how to get it otherwise.
nb::object progress_bar_type() {
    try {
        return nb::module_::import_("tqdm").attr("tqdm");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_chained(e, PyExc_ImportError, msg::merge_tqdm_missing);
    }
}

/// Refuses a file named twice (by any path): its pairs would count twice.
void check_distinct(const std::vector<Source>& list, bool dest_first) {
    std::vector<std::pair<nb::object, nb::object>> ids;
    for (const auto& s : list) {
        nb::object st = os_module().attr("stat")(s.path);
        ids.emplace_back(st.attr("st_dev"), st.attr("st_ino"));
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            if (!ids[i].first.equal(ids[j].first) || !ids[i].second.equal(ids[j].second)) continue;
            if (dest_first && j == 0)
                raise(PyExc_ValueError, msg::merge_source_is_destination, where(list[i]));
            raise(PyExc_ValueError, msg::merge_same_file, where(list[j]), where(list[i]));
        }
}

/// The preprocessor of the merged database: the one name every source that stores one
/// agrees on (None when none stores one). A source without one was filed only with arrays
/// of at most two axes, which every preprocessor reduces alike.
nb::object merged_preprocessor(const std::vector<Source>& list) {
    nb::object chosen = nb::none();
    std::vector<std::string> seen;  // "'file' stores 'name'", one per distinct name
    std::vector<nb::object> names;
    for (const auto& s : list) {
        nb::object p = s.db.attr("preprocessor");
        if (p.is_none()) continue;
        bool known = false;
        for (const auto& n : names) known = known || n.equal(p);
        if (known) continue;
        names.push_back(p);
        seen.push_back(where(s) + " stores " + repr_text(p));
        if (chosen.is_none()) chosen = p;
    }
    if (names.size() > 1) {
        std::string stores;
        for (std::size_t i = 0; i < seen.size(); ++i) stores += (i ? ", " : "") + seen[i];
        raise(PyExc_ValueError, msg::merge_preproc_disagree, stores);
    }
    return chosen;
}

/// The units each sample is filed under per layer, which every source must share: a table
/// merged from files of different settings would hold samples filed by two rules.
std::int64_t merged_units_per_sample(const std::vector<Source>& list) {
    std::vector<std::pair<std::int64_t, std::string>> seen;  // one per distinct setting
    for (const auto& s : list) {
        const auto m = static_cast<std::int64_t>(units_per_sample_of(s.db));
        bool known = false;
        for (const auto& [n, _] : seen) known = known || n == m;
        if (!known) seen.emplace_back(m, where(s) + " has " + std::to_string(m));
    }
    if (seen.size() > 1) {
        std::string has;
        for (std::size_t i = 0; i < seen.size(); ++i) has += (i ? ", " : "") + seen[i].second;
        raise(PyExc_ValueError, msg::merge_units_disagree, has);
    }
    return seen.empty() ? 1 : seen[0].first;
}

using KeyMap = std::map<std::string, std::vector<std::uint32_t>>;

bool is_pending(const std::string& key) { return file_format::is_staging_name(key); }

/// The tables of every source, sorted, with the sources that hold them (in source order).
/// Datasets under a "~pending" name are an interrupted writer's leftovers, not tables.
KeyMap source_keys(const std::vector<Source>& list) {
    KeyMap keys;
    for (std::uint32_t i = 0; i < list.size(); ++i)
        for (std::string& key : h5file::table_paths(list[i].db.attr("file")))
            if (!is_pending(key)) keys[std::move(key)].push_back(i);
    return keys;
}

[[noreturn]] void raise_clash(const std::string& dataset, const Source& ds_source,
                              const std::string& below, const Source& group_source) {
    raise(PyExc_ValueError, msg::merge_dataset_and_group, key_repr(dataset), where(ds_source),
          key_repr(below), where(group_source));
}

/// A key that is a dataset on the path of another cannot live beside it in one file.
void check_paths(const std::vector<Source>& list, const KeyMap& keys) {
    for (const auto& [key, holders] : keys) {
        for (std::size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            auto it = keys.find(key.substr(0, slash));
            if (it != keys.end())
                raise_clash(it->first, list[it->second.front()], key, list[holders.front()]);
        }
    }
}

[[noreturn]] void raise_damaged_source(core::RecordError e, std::span<const std::byte> record,
                                       const std::string& key, const Source& s) {
    try {
        raise_record_error(e, record);
    } catch (nb::python_error& err) {
        raise_damaged(err, table_of(key, s));
    }
}

/// Looked up per table, so that a wrapper a caller puts over it is seen.
void write_record(nb::handle out_fid, nb::handle kb, nb::handle arr, std::size_t n) {
    h5file::write_record_array(nb::handle(state().h5d).attr("create"), out_fid, kb, arr, n);
}

/// Writes the merged table of `key` from the sources holding it.
void merge_table(const std::vector<Source>& list, const std::string& key,
                 const std::vector<std::uint32_t>& holders, nb::handle out_fid) {
    nb::object kb = bytes_of(key);
    std::vector<nb::object> arrays;
    std::vector<std::uint32_t> dataset_holders;
    arrays.reserve(holders.size());
    for (std::uint32_t i : holders) {
        // Refuses, naming the table and its source, whatever is not a table the database
        // writes; nothing only when it went since the listing.
        auto arr = h5file::read_record(list[i].db.attr("file"), kb);
        if (!arr) continue;
        arrays.push_back(std::move(*arr));
        dataset_holders.push_back(i);
    }
    if (arrays.empty()) return;
    // No Python runs from here until the write: the views stay valid.
    std::vector<Buffer> views(arrays.size());
    std::vector<std::span<const std::byte>> spans;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        views[i].acquire(arrays[i], PyBUF_SIMPLE);
        spans.push_back(std::as_bytes(views[i].bytes()));
    }
    core::MergePlan plan;
    if (const auto e = core::plan_merge(spans, plan); e != core::RecordError::ok) {
        if (e == core::RecordError::index_part_too_large) raise_record_error(e, {});
        raise_damaged_source(e, spans[plan.failed_input], key,
                             list[dataset_holders[plan.failed_input]]);
    }
    if (arrays.size() == 1) {
        views.clear();
        write_record(out_fid, kb, arrays[0], plan.size);
        return;
    }
    std::byte* data = nullptr;
    nb::object merged = new_array(state().uint8, plan.size, &data);
    if (core::merge_records(spans, plan, std::span<std::byte>(data, plan.size)) !=
        core::RecordError::ok)
        raise(PyExc_AssertionError, msg::internal);
    views.clear();
    arrays.clear();
    write_record(out_fid, kb, merged, plan.size);
}

/// The merge under a held-back Ctrl-C, which it takes between tables and before the rename.
void merge_files(nb::handle destination, const nb::list& paths, nb::handle bar_type,
                 nb::handle fold_in) {
    // An existing destination is one more source, read first, when the caller asks for it:
    // merged in unasked, a re-run of a build would count every pair again. Opening it as a
    // database refuses a file that is not one and lets the store recover an interrupted write.
    Sources src;
    const bool dest_exists = truthy(nb::handle(state().path_exists)(destination));
    if (dest_exists && !truthy(fold_in))
        raise_os(EEXIST, fmt(msg::merge_destination_exists, repr_text(destination)), destination);
    std::vector<nb::object> opening;
    if (dest_exists) opening.push_back(nb::borrow(destination));
    for (nb::handle p : paths) opening.push_back(nb::borrow(p));
    for (const nb::object& p : opening) {
        Source s;
        s.path = p;
        s.db = nb::handle(reinterpret_cast<PyObject*>(state().db_type))(p, "r");
        src.list.push_back(std::move(s));
    }
    check_distinct(src.list, dest_exists);
    nb::object preprocessor = merged_preprocessor(src.list);
    const std::int64_t units_per_sample = merged_units_per_sample(src.list);
    const KeyMap keys = source_keys(src.list);
    check_paths(src.list, keys);

    // The output goes through the store's pager, never straight to disk from HDF5: a full
    // disk is the merge's OSError, and HDF5 only ever sees writes that succeeded.
    nb::object mode = nb::none();
    if (dest_exists) mode = os_module().attr("stat")(destination).attr("st_mode");
    nb::object tmp = scratch_open(destination, mode);
    std::optional<DestinationLock> dest_lock;
    nb::object out;
    nb::object bar;
    try {
        out = scratch_file(tmp);
        nb::object attrs = out.attr("attrs");
        attrs["version"] = file_format::version;
        if (!preprocessor.is_none()) attrs["preprocessor"] = preprocessor;
        if (units_per_sample > 1)
            attrs["units_per_sample"] = nb::handle(state().np).attr("int64")(units_per_sample);
        std::vector<nb::object> files;
        for (const auto& s : src.list) files.push_back(s.db.attr("file"));
        merge_unit_records(files, out);
        nb::object out_fid = out.attr("id");
        if (!bar_type.is_none())
            bar = bar_type("total"_a = keys.size(), "desc"_a = "merge", "unit"_a = "table");
        std::size_t since_update = 0;
        for (const auto& [key, holders] : keys) {
            raise_interruption();
            merge_table(src.list, key, holders, out_fid);
            scratch_spill(tmp);
            if (bar.is_valid() && ++since_update == 64) {
                bar.attr("update")(since_update);
                since_update = 0;
            }
        }
        if (bar.is_valid()) {
            bar.attr("update")(since_update);
            bar.attr("close")();
        }
        out.attr("close")();
        src.close();  // the merge's own handles on the destination are done with it
        if (dest_exists) dest_lock.emplace(destination);
        // A Ctrl-C until now, or while the rest is written and synced: nothing merged, the
        // destination stays as it was. Only the rename (and its directory's sync) follows.
        raise_interruption();
        scratch_sync(tmp);
        raise_interruption();
        scratch_publish(tmp);  // renamed over the destination
    } catch (...) {
        for (nb::handle h : {bar, out})
            if (h.is_valid())
                cleanup_keeping_error(
                    [&] { return PyObject_CallMethod(h.ptr(), "close", nullptr); });
        scratch_close(tmp);
        throw;
    }
    scratch_close(tmp);
    // A journal beside the destination belonged to the file just replaced (or to none that
    // exists): left there, the next open would refuse the merged file.
    {
        nb::object jp = os_module().attr("fsencode")(destination) +
                        nb::bytes(core::journal_suffix.data(), core::journal_suffix.size());
        PyObject* r = PyObject_CallMethod(state().os, "unlink", "O", jp.ptr());
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }
}

void merge(nb::handle destination, nb::handle sources, nb::handle progress, nb::handle fold_in) {
    if (!PyUnicode_Check(destination.ptr()))
        raise(PyExc_TypeError, msg::merge_destination_type, type_name_of(destination));
    nb::list paths = source_paths(sources);
    nb::object bar_type = truthy(progress) ? progress_bar_type() : nb::none();
    // Ctrl-C is taken between tables and before the rename, never inside h5py or while a
    // handle closes (a source left open would lock the destination against the rename), nor
    // while the merge's handles go: they are all gone before the handler is back.
    SigintDeferred sigint;
    merge_files(destination, paths, bar_type, fold_in);
    sigint.finish(true);  // a Ctrl-C after the rename: raised once the merge is whole
}

}  // namespace

void bind_merge(nb::module_& m) {
    SignedFunction<&merge>::add_to(
        m, "merge(destination, sources, *, progress=False, fold_in=False)",
        "Write one database from several: every table holds the union of the sources'\n"
        "pairs, sorted by value in the widest index type among them, exactly as if every\n"
        "source's adds had gone to one database. An existing destination is refused with\n"
        "FileExistsError unless fold_in=True, which merges it in as the first source.\n"
        "Sources that store a preprocessor must store the same one; a source that stores\n"
        "none combines with any. All sources must share units_per_sample, which the\n"
        "result keeps.\n\n"
        "Streams table by table: memory holds one table's records (all sources' and the\n"
        "merged one), the list of keys and up to 64 MiB of unwritten output. The result\n"
        "is written to a new file in the destination's directory, synced and renamed\n"
        "over the destination, so a failed, interrupted or killed merge leaves the\n"
        "destination as it was (a killed one at most a stray '<name>.*.tmp' file) or\n"
        "merged; a full disk raises OSError. No other process may write the\n"
        "destination or a source meanwhile. progress=True shows a tqdm bar (needs tqdm).\n\n"
        "Raises TypeError for paths that are not str, FileExistsError for an existing\n"
        "destination without fold_in=True, ValueError for no sources, a file\n"
        "named twice, disagreeing preprocessors or units_per_sample, damaged tables,\n"
        "Exception('Invalid file.') for a file that is not a database, ImportError for\n"
        "progress=True without tqdm, and h5py's and the OS's errors unchanged.");
}

}  // namespace zizozova::bind
