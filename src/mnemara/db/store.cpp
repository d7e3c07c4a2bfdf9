// The HDF5 store beneath the database: the journaled file object HDF5 does its I/O through,
// opening (recovery, locks, one shared store per file within the process), commits and
// rollbacks, reading one table record, writing a set of records.
#include "mnemara/db/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "core/journal.hpp"
#include "mnemara/db/file_format.hpp"
#include "mnemara/db/h5file.hpp"
#include "mnemara/db/hdf5.hpp"
#include "mnemara/db/kept_records.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/sigint.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

// ---- the journaled file object --------------------------------------------------------

/// The file object h5py's "fileobj" driver does all of a database's I/O through. Its writes
/// stay in the pager's overlay until the store commits them.
struct JournalFile {
    core::Pager pager;
    std::uint64_t pos = 0;
    int handles = 0;           // DB objects holding this file open
    std::string fs_path;       // absolute, in the file system's encoding
    nb::object path;           // as the caller gave it
    nb::object reopen_kwargs;  // h5py.File keywords for opening it again after a rollback
    nb::object file_ref;       // weak reference to the h5py.File over it
    nb::object lock;           // the call lock of every DB on this file (made on first use)
    // The DB whose DB.transaction() block is open on this file (the block holds it alive).
    PyObject* block_owner = nullptr;
    // The records the last commits wrote, for the next block or add on the file to start
    // from; `commits` counts the commits tried, each of which makes them stale.
    KeptRecords kept;
    std::uint64_t commits = 0;
    // HDF5's way to the pager through the C++ file driver, while h5py has it open that way.
    std::shared_ptr<hdf5::DriverTarget> driver;
    // Staging copies an older release left are removed by one walk of the file's names at
    // the first committed write after opening (else table by table, as each is written).
    bool staging_swept = false;
    bool registered = false;
    bool create_or_open = false;  // made new for mode 'a': another creator's file is opened
    ~JournalFile();
};

/// The stores open in this process, by file identity; entries leave with their store.
using Registry = std::map<std::pair<dev_t, ino_t>, JournalFile*>;
Registry* g_open = nullptr;

void unregister(JournalFile& jf) {
    if (!jf.registered) return;
    auto it = g_open->find({jf.pager.device(), jf.pager.inode()});
    if (it != g_open->end() && it->second == &jf) g_open->erase(it);
    jf.registered = false;
}

void register_open(JournalFile& jf) {
    (*g_open)[{jf.pager.device(), jf.pager.inode()}] = &jf;
    jf.registered = true;
}

/// Cuts the file driver off the pager: an HDF5 file h5py still keeps open over it fails its
/// I/O from now on.
void detach_driver(JournalFile& jf) noexcept {
    if (jf.driver) hdf5::driver_detach(*jf.driver);
    jf.driver.reset();
}

JournalFile::~JournalFile() {
    unregister(*this);
    detach_driver(*this);
    pager.close();  // an uncommitted transaction is dropped, the lock released
}

void shut(JournalFile& jf) {
    unregister(jf);
    detach_driver(jf);
    jf.pager.close();
    jf.handles = 0;
}

/// Raises the Python exception for a failed pager call on `path`.
[[noreturn]] void raise_io(const core::IoStatus& st, nb::handle path, const std::string& fs_path) {
    using core::IoError;
    switch (st.code) {
    case IoError::locked: raise_os(EAGAIN, msg::db_locked, path);
    case IoError::journal_damaged: {
        nb::object jp =
            steal_or_raise(PyUnicode_DecodeFSDefault(core::journal_path_for(fs_path).c_str()));
        raise_os(EIO, msg::journal_damaged, jp);
    }
    case IoError::journal_foreign:
    case IoError::journal_not_regular: {
        nb::object jp =
            steal_or_raise(PyUnicode_DecodeFSDefault(core::journal_path_for(fs_path).c_str()));
        const bool foreign = st.code == IoError::journal_foreign;
        raise_os(foreign ? EIO : (st.err ? st.err : EINVAL),
                 fmt(foreign ? msg::journal_foreign : msg::journal_not_regular, repr_text(jp)),
                 path);
    }
    case IoError::recovery_needs_write:
        raise_os(st.err, fmt(msg::recovery_needs_write, std::strerror(st.err)), path);
    case IoError::name_too_long: {
        const auto slash = fs_path.rfind('/');
        const std::string name = fs_path.substr(slash == std::string::npos ? 0 : slash + 1);
        long limit = 0;
        core::journal_name_fits(fs_path, limit);
        const std::size_t need = name.size() + core::journal_suffix.size();
        const long most = limit - static_cast<long>(core::journal_suffix.size());
        nb::object shown = steal_or_raise(PyUnicode_DecodeFSDefault(name.c_str()));
        raise_os(ENAMETOOLONG, fmt(msg::journal_name_too_long, str_text(shown), need, limit, most),
                 path);
    }
    case IoError::exists: raise_os(EEXIST, std::strerror(EEXIST), path);
    case IoError::closed: raise_os(EBADF, msg::store_closed, path);
    default:
        for (const auto& [step, said] : msg::io_steps)
            if (std::strcmp(st.op, step) == 0)
                raise_os(st.err, fmt(msg::io_step_failed, said, std::strerror(st.err)), path);
        raise_os(st.err, fmt(msg::io_failed, st.op, std::strerror(st.err)), path);
    }
}

JournalFile& journal_of(nb::handle obj) { return *nb::inst_ptr<JournalFile>(obj); }

void check_io(const core::IoStatus& st, JournalFile& jf) {
    if (!st.ok()) raise_io(st, jf.path, jf.fs_path);
}

std::uint64_t jf_seek(JournalFile& jf, std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == 1)
        base = static_cast<std::int64_t>(jf.pos);
    else if (whence == 2)
        base = static_cast<std::int64_t>(jf.pager.size());
    else if (whence != 0)
        raise(PyExc_ValueError, msg::seek_whence, whence);
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
        raise(PyExc_ValueError, msg::seek_negative, base + offset);
    jf.pos = static_cast<std::uint64_t>(base + offset);
    return jf.pos;
}

nb::bytes jf_read(JournalFile& jf, nb::handle size) {
    const std::uint64_t avail = jf.pos < jf.pager.size() ? jf.pager.size() - jf.pos : 0;
    std::uint64_t n = avail;
    if (!size.is_none()) {
        const long long want = PyLong_AsLongLong(size.ptr());
        if (want == -1 && PyErr_Occurred()) raise_pending();
        if (want >= 0) n = std::min<std::uint64_t>(avail, static_cast<std::uint64_t>(want));
    }
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
        raise(PyExc_OverflowError, msg::read_too_large);
    nb::object out = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    std::size_t got = 0;
    check_io(jf.pager.read(jf.pos,
                           {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr())),
                            static_cast<std::size_t>(n)},
                           got),
             jf);
    jf.pos += got;
    return nb::borrow<nb::bytes>(out);
}

std::size_t jf_readinto(JournalFile& jf, nb::handle buffer) {
    Buffer b;
    b.acquire(buffer, PyBUF_WRITABLE);
    std::size_t got = 0;
    // Bytes past the end read as zeros, as HDF5's own drivers give them.
    check_io(jf.pager.read(jf.pos, b.bytes(), got), jf);
    jf.pos += got;
    return got;
}

std::size_t jf_write(JournalFile& jf, nb::handle buffer) {
    Buffer b;
    b.acquire(buffer, PyBUF_SIMPLE);
    const std::span<const std::uint8_t> bytes = b.bytes();
    check_io(jf.pager.write(jf.pos, bytes), jf);
    jf.pos += bytes.size();
    return bytes.size();
}

std::uint64_t jf_truncate(JournalFile& jf, nb::handle size) {
    std::uint64_t n = jf.pos;
    if (!size.is_none()) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(size.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
        n = v;
    }
    check_io(jf.pager.truncate(n), jf);
    return n;
}

/// The path itself: h5py names a file opened through a file object by its repr, so that
/// File.filename and the File's own repr keep showing the path.
nb::object jf_repr(JournalFile& jf) { return jf.path; }

void bind_journal_file(nb::module_& m) {
    nb::class_<JournalFile>(m, "_JournalFile",
                            "The file object through which h5py reads and writes a database\n"
                            "file: writes stay in memory until the database commits them behind\n"
                            "a rollback journal (the file's name + '-journal'). Made by DB only.")
        .def("seek", &jf_seek, "offset"_a, "whence"_a = 0,
             "Move the position (whence 0: from the start, 1: from here, 2: from the end).")
        .def(
            "tell", [](JournalFile& jf) { return jf.pos; }, "The position.")
        .def("read", &jf_read, "size"_a.none() = -1,
             nb::sig("def read(self, size: int | None = -1) -> bytes"),
             "Up to size bytes from the position (all to the end when negative or None).")
        .def("readinto", &jf_readinto, "buffer"_a,
             nb::sig("def readinto(self, buffer: collections.abc.Buffer) -> int"),
             "Fill a writable buffer from the position; returns the bytes before the end (the\n"
             "rest is zero-filled).")
        .def("write", &jf_write, "buffer"_a,
             nb::sig("def write(self, buffer: collections.abc.Buffer) -> int"),
             "Write the buffer's bytes at the position (held until the next commit).")
        .def("truncate", &jf_truncate, "size"_a.none() = nb::none(),
             nb::sig("def truncate(self, size: int | None = None) -> int"),
             "Set the length (to the position when size is None).")
        .def(
            "flush", [](JournalFile&) {},
            "Nothing to do: writes reach the file when the database commits.")
        .def_prop_ro(
            "name", [](JournalFile& jf) { return jf.path; }, nb::sig("def name(self) -> str"),
            "The database file's path as given.")
        .def("__repr__", &jf_repr)
        // Pickling a DB reaches its store first (the first attribute a DB gets): say what
        // cannot be pickled and what to do, rather than name this internal type.
        .def("__reduce_ex__", [](JournalFile&, nb::handle) -> nb::object {
            raise(PyExc_TypeError, msg::db_not_picklable);
        });
    // Reached through DB._store only: not a name of the module. nanobind does not own its
    // types, so the store keeps this one alive.
    state().journal_file_type = keep(nb::borrow(m.attr("_JournalFile")));
    nb::delattr(m, "_JournalFile");
}

// ---- opening ------------------------------------------------------------------------------

using file_format::add_creation_defaults;
using file_format::staging_suffix;

nb::object open_file(nb::handle path, nb::handle mode, nb::handle driver,
                     nb::kwargs driver_kwargs) {
    auto& s = state();
    nb::dict kw;
    for (auto [k, v] : driver_kwargs) kw[k] = v;
    kw["driver"] = driver;
    file_format::add_access_defaults(kw);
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

bool sync_of(nb::handle db) {
    return truthy(steal_or_raise(PyObject_GetAttr(db.ptr(), state().s_synchronous)));
}

/// The DB's store, or None for a file opened with a caller's driver.
nb::object store_of(nb::handle db) { return attr_if_any(db, state().s_store).value_or(nb::none()); }

std::string absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    // Relative to today's directory: the journal must stay beside the file after a chdir.
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return p;
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + "/" + p;
}

/// The file's one name: absolute, every symbolic link resolved (the last one too, when it
/// points to a file still to be made), so that a database reached through a link keeps its
/// journal beside the file itself. A name that cannot be resolved is kept as given.
std::string resolved(const std::string& given) {
    std::string p = absolute(given);
    for (int hops = 0; hops < 40; ++hops) {
        if (char* real = ::realpath(p.c_str(), nullptr)) {
            std::string out = real;
            std::free(real);
            return out;
        }
        // Not there (yet): resolve the directory, and follow a dangling last link.
        const auto slash = p.rfind('/');
        const std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        const std::string name = p.substr(slash + 1);
        char* real_dir = ::realpath(dir.c_str(), nullptr);
        if (!real_dir) return p;
        const std::string base = std::string(real_dir) == "/" ? "" : real_dir;
        std::free(real_dir);
        p = base;
        p += '/';
        p += name;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) return p;
        target.resize(static_cast<std::size_t>(n));
        if (target[0] == '/') {
            p = target;
        } else {
            p = base;
            p += '/';
            p += target;
        }
    }
    return p;
}

/// h5py refuses keywords it does not know when no driver is named; through the file-object
/// driver it would ignore them instead, so they are refused here with h5py's own text.
void check_keywords(nb::dict kw) {
    for (auto [k, v] : kw) {
        const int known = PySet_Contains(state().file_keywords, k.ptr());
        if (known < 0) raise_pending();
        if (!known) raise(PyExc_TypeError, msg::kwarg_invalid, nb::str(k).c_str());
    }
}

/// After an HDF5 call over the store failed: where the C++ file driver's I/O on the pager
/// failed beneath it, that failure is raised as h5py's file-object driver raises the store's
/// own (OSError with the call's errno, naming the file) in place of HDF5's less telling error.
void raise_driver_failure(JournalFile& jf) {
    if (!jf.driver) return;
    if (std::optional<core::IoStatus> st = hdf5::take_driver_failure(*jf.driver))
        raise_io(*st, jf.path, jf.fs_path);
}

/// A failure the driver kept from a call whose error went out already is not this call's.
void clear_driver_failure(JournalFile& jf) {
    if (jf.driver) hdf5::take_driver_failure(*jf.driver);
}

/// Opens HDF5 over the store's pager: through the C++ file driver where it is in use, else
/// through h5py's file-object driver calling the store's methods.
nb::object open_h5(nb::handle store, const char* mode, nb::dict kw) {
    nb::object m = nb::str(mode);
    JournalFile& jf = journal_of(store);
    detach_driver(jf);  // a target per open: one left by a file closed before is dropped
    jf.driver = hdf5::driver_target(jf.pager);
    nb::dict with_driver;
    for (auto [k, v] : kw) with_driver[k] = v;
    file_format::add_access_defaults(with_driver);
    if (!jf.driver) return nb::handle(state().h5py_file)(store, m, **with_driver);
    hdf5::add_driver_keywords(with_driver, *jf.driver);
    nb::object file;
    try {
        file = nb::handle(state().h5py_file)(jf.path, m, **with_driver);
    } catch (nb::python_error&) {
        std::optional<core::IoStatus> io = hdf5::take_driver_failure(*jf.driver);
        detach_driver(jf);
        if (io) raise_io(*io, jf.path, jf.fs_path);
        throw;
    }
    // The store lives as long as the h5py.File over it, as h5py's file-object driver keeps
    // its file object: a File kept past its DB reads on.
    nb::setattr(file, state().s_zizozova_store, store);
    return file;
}

/// The keywords for opening the file again: those that only apply to creating a file go.
nb::dict reopen_keywords(nb::dict kw) {
    nb::dict out;
    for (auto [k, v] : kw) {
        const std::string name = nb::str(k).c_str();
        if (name == "fs_strategy" || name == "fs_persist" || name == "fs_threshold" ||
            name == "fs_page_size" || name == "userblock_size")
            continue;
        out[k] = v;
    }
    return out;
}

void open_journaled(nb::handle db, nb::handle path, const std::string& m, nb::dict kw) {
    check_keywords(kw);
    nb::object fsb = steal_or_raise(PyUnicode_EncodeFSDefault(path.ptr()));
    const std::string raw(PyBytes_AS_STRING(fsb.ptr()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(fsb.ptr())));
    if (raw.find('\0') != std::string::npos) raise(PyExc_ValueError, msg::embedded_null);
    const std::string p = resolved(raw);

    struct stat st {};
    const bool exists = ::stat(p.c_str(), &st) == 0;
    if (exists) {
        auto it = g_open->find({st.st_dev, st.st_ino});
        // A store inherited through fork is the parent's: never shared with a new handle.
        if (it != g_open->end() && !it->second->pager.owned()) it = g_open->end();
        if (it != g_open->end()) {
            JournalFile& jf = *it->second;
            nb::object f = jf.file_ref.is_valid() ? jf.file_ref() : nb::none();
            if (!f.is_none() && jf.pager.is_open() && truthy(f.attr("id").attr("valid"))) {
                // The same file again in this process (a notebook cell run twice): share it.
                if (m == "w") raise_os(EBUSY, msg::db_open_here_truncate, path);
                if (m == "w-" || m == "x") raise_os(EEXIST, std::strerror(EEXIST), path);
                if (m != "r" && !jf.pager.writable())
                    raise_os(EBUSY, msg::db_open_read_only_here, path);
                ++jf.handles;
                db.attr("file") = f;
                db.attr("_store") = nb::find(&jf);
                db.attr("_holds") = true;
                return;
            }
            shut(jf);  // its h5py.File was closed or dropped behind the database's back
        }
        if (m == "w-" || m == "x") raise_os(EEXIST, std::strerror(EEXIST), path);
    }

    nb::object store = nb::cast(new JournalFile(), nb::rv_policy::take_ownership);
    JournalFile& jf = journal_of(store);
    jf.path = nb::borrow(path);
    jf.fs_path = p;
    jf.reopen_kwargs = reopen_keywords(kw);
    const char* h5mode = "r";
    bool creating = false;
    if (exists || m == "r" || m == "r+") {
        // Mode 'w' replaces the content whole: a journal of another file is dropped.
        check_io(jf.pager.open(p, m != "r", m == "w"), jf);
        if (m == "w") {
            check_io(jf.pager.truncate(0), jf);  // undone with the rest if never committed
            h5mode = "w";
            creating = true;
        } else {
            h5mode = m == "r" ? "r" : "r+";
        }
    } else {
        check_io(jf.pager.create(p), jf);
        h5mode = "w";
        creating = true;
        jf.create_or_open = m == "a";
    }
    nb::dict h5kw;
    for (auto [k, v] : kw) h5kw[k] = v;
    if (creating) add_creation_defaults(h5kw);
    nb::object file;
    try {
        // A reader writes nothing, so HDF5's own driver serves it (no Python call per read);
        // the pager has recovered the file and holds the shared lock that keeps writers out.
        if (m == "r")
            file = nb::handle(state().h5py_file)(path, nb::str("r"), **h5kw);
        else
            file = open_h5(store, h5mode, h5kw);
    } catch (nb::python_error&) {
        shut(jf);
        throw;
    }
    jf.file_ref = call(state().weakref, {file.ptr()});
    jf.handles = 1;
    register_open(jf);
    db.attr("file") = file;
    db.attr("_store") = store;
    db.attr("_holds") = true;
}

/// After a failed transaction: closes HDF5 over the overlay it knows (its writes at close
/// land there too), drops the overlay and opens the rolled-back file again. Returns false
/// when the database had to be closed instead.
bool reopen_after_rollback(nb::handle db, JournalFile& jf) {
    nb::object store = nb::find(&jf);
    try {
        db.attr("file").attr("close")();
    } catch (nb::python_error&) {  // HDF5 may refuse; the overlay is dropped either way
    }
    jf.pager.discard();
    if (jf.pager.failed() || !jf.pager.published() || jf.handles > 1) {
        shut(jf);
        db.attr("_holds") = false;
        return false;
    }
    try {
        nb::object f = open_h5(store, jf.pager.writable() ? "r+" : "r",
                               nb::borrow<nb::dict>(jf.reopen_kwargs));
        jf.file_ref = call(state().weakref, {f.ptr()});
        db.attr("file") = f;
        return true;
    } catch (nb::python_error&) {
        shut(jf);
        db.attr("_holds") = false;
        return false;
    }
}

std::string commit_failure_text(const core::IoStatus& st, const std::string& fs_path) {
    std::string cause = fmt("{}: {}", st.op, std::strerror(st.err));
    if (st.code == core::IoError::journal_not_regular) {
        nb::object jp =
            steal_or_raise(PyUnicode_DecodeFSDefault(core::journal_path_for(fs_path).c_str()));
        cause = fmt(msg::journal_not_regular, repr_text(jp));
    }
    return fmt(st.rolled_back ? msg::commit_rolled_back : msg::commit_not_rolled_back, cause);
}

[[noreturn]] void raise_commit_failure(nb::handle db, JournalFile& jf, const core::IoStatus& st) {
    const bool rolled_back = st.rolled_back;
    const bool reopened = reopen_after_rollback(db, jf);
    std::string text = commit_failure_text(st, jf.fs_path);
    if (rolled_back && !reopened) text = fmt(msg::db_closed_after_failure, text);
    raise_os(st.err, text, jf.path);
}

}  // namespace

void open_store(nb::handle db, nb::handle path, nb::handle mode, nb::handle driver,
                nb::kwargs driver_kwargs) {
    db.attr("_store") = nb::none();
    db.attr("_holds") = false;
    db.attr("_path") = path;
    std::string m;
    if (PyUnicode_Check(mode.ptr())) m = nb::str(mode).c_str();
    const bool known_mode = m == "r" || m == "r+" || m == "a" || m == "w" || m == "w-" || m == "x";
    // SWMR reading needs one of HDF5's own drivers, as does the caller's driver; h5py's
    // refusal of an unknown mode comes from h5py too. h5py then opens the path itself.
    PyObject* swmr = PyDict_GetItemString(driver_kwargs.ptr(), "swmr");  // borrowed
    if (!driver.is_none() || path.is_none() || !known_mode || (swmr && truthy(swmr))) {
        db.attr("file") = open_file(path, mode, driver, driver_kwargs);
        return;
    }
    open_journaled(db, path, m, driver_kwargs);
}

nb::object store_lock(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return nb::none();
    JournalFile& jf = journal_of(store);
    if (!jf.lock.is_valid()) jf.lock = steal_or_raise(PyObject_CallNoArgs(state().rlock));
    return jf.lock;
}

void keep_block_records(nb::handle db,
                        const std::vector<std::pair<nb::object, nb::object>>& records) {
    nb::object store = store_of(db);
    if (store.is_none()) return;
    JournalFile& jf = journal_of(store);
    jf.kept.keep(db.attr("file"), jf.pager, jf.commits, jf.fs_path, records);
}

std::optional<nb::object> take_kept_record(nb::handle db, nb::handle key) {
    nb::object store = store_of(db);
    if (store.is_none()) return std::nullopt;
    JournalFile& jf = journal_of(store);
    return jf.kept.take(key, jf.commits);
}

void drop_stale_kept_records(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return;
    JournalFile& jf = journal_of(store);
    jf.kept.drop_if_stale(db.attr("file"), jf.pager, jf.commits, jf.fs_path);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> store_change_stamp(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return std::nullopt;
    db.attr("file").attr("flush")();
    const JournalFile& jf = journal_of(store);  // the flush may have run Python code: read now
    return std::make_pair(jf.commits, jf.pager.changes());
}

PyObject** block_owner_of(nb::handle db, nb::object& keep) {
    keep = store_of(db);
    return keep.is_none() ? nullptr : &journal_of(keep).block_owner;
}

void check_process(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return;
    const core::Pager& pager = journal_of(store).pager;
    if (!pager.owned())
        raise_os(EBADF,
                 fmt(msg::db_other_process, static_cast<long>(pager.owner()),
                     static_cast<long>(::getpid())),
                 journal_of(store).path);
}

void commit_store(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return;
    check_process(db);
    JournalFile& jf = journal_of(store);
    if (!jf.pager.is_open())
        raise_io({core::IoError::closed, EBADF, "commit"}, jf.path, jf.fs_path);
    ++jf.commits;  // the records kept from a block no longer hold, whatever comes of this
    try {
        db.attr("file").attr("flush")();
    } catch (nb::python_error&) {
        std::optional<core::IoStatus> io;
        if (jf.driver) io = hdf5::take_driver_failure(*jf.driver);
        reopen_after_rollback(db, jf);
        if (io) raise_io(*io, jf.path, jf.fs_path);
        throw;
    }
    const bool sync = sync_of(db);
    // A Ctrl-C held back while this call wrote: the call is rolled back, not committed, so
    // that a KeyboardInterrupt out of it means none of it is in the file. The pager asks
    // again until the commit is final.
    const bool deferred = sigint_deferred();
    if (deferred && interrupt_arrived()) {
        reopen_after_rollback(db, jf);
        raise_interruption();
    }
    const core::IoStatus st = jf.pager.commit(sync, deferred ? &interrupt_arrived : nullptr);
    if (st.code == core::IoError::interrupted && st.rolled_back) {
        // Undone by the journal: the call is rolled back and the interrupt raised.
        reopen_after_rollback(db, jf);
        raise_interruption();
    }
    if (!st.ok()) raise_commit_failure(db, jf, st);
    if (!jf.pager.published()) {
        const core::IoStatus pub = jf.pager.publish(sync);
        if (!pub.ok()) {
            // Nothing was named: the new file goes with the store.
            try {
                db.attr("file").attr("close")();
            } catch (nb::python_error&) {
            }
            shut(jf);
            db.attr("_holds") = false;
            // Another process created the path first: mode 'a' opens what it made (or meets
            // its lock, BlockingIOError, while it writes).
            if (pub.code == core::IoError::exists && jf.create_or_open) {
                nb::object path = jf.path;
                nb::dict kw = nb::borrow<nb::dict>(jf.reopen_kwargs);
                open_journaled(db, path, "a", kw);
                return;
            }
            raise_io(pub, jf.path, jf.fs_path);
        }
    }
}

// Exposes the rollback of a failed pass for DB.remove, whose deletions precede its writes.
void rollback_store(nb::handle db) {
    nb::object store = store_of(db);
    if (!store.is_none()) reopen_after_rollback(db, journal_of(store));
}

void discard_uncommitted(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) return;
    JournalFile& jf = journal_of(store);
    if (!jf.pager.is_open()) return;
    db.attr("file").attr("flush")();  // what HDF5 still holds reaches the overlay
    if (jf.pager.dirty()) reopen_after_rollback(db, jf);
}

void close_store(nb::handle db) {
    nb::object store = store_of(db);
    if (store.is_none()) {
        db.attr("file").attr("close")();
        return;
    }
    JournalFile& jf = journal_of(store);
    if (!truthy(db.attr("_holds"))) return;
    check_process(db);
    db.attr("_holds") = false;
    if (jf.handles > 1) {  // another DB of this process still has the file open
        --jf.handles;
        return;
    }
    SigintDeferred sigint;
    try {
        db.attr("file").attr("close")();
    } catch (nb::python_error&) {
        shut(jf);
        throw;
    }
    core::IoStatus st;
    if (jf.pager.is_open() && jf.pager.writable() && jf.pager.published() && !jf.pager.failed())
        st = jf.pager.commit(sync_of(db));
    shut(jf);
    if (!st.ok()) {
        raise_os(st.err, commit_failure_text(st, jf.fs_path), jf.path);
    }
    sigint.finish(true);
}

void release_store(nb::handle db) noexcept {
    try {
        nb::object store = store_of(db);
        if (!store.is_none() && journal_of(store).handles > 1) {
            --journal_of(store).handles;
            db.attr("_holds") = false;
            return;
        }
        PyObject* f = PyObject_GetAttrString(db.ptr(), "file");
        if (f) {
            nb::object file = nb::steal(f);
            file.attr("close")();
        } else {
            PyErr_Clear();
        }
        if (!store.is_none()) {
            JournalFile& jf = journal_of(store);
            if (jf.handles > 1)
                --jf.handles;
            else
                shut(jf);
        }
        db.attr("_holds") = false;
    } catch (...) {  // the constructor's own error is the one to report
        PyErr_Clear();
    }
}

nb::object store_path(nb::handle db) {
    if (store_of(db).is_none()) return db.attr("file").attr("filename");
    return db.attr("_path");
}

/// The key as the UTF-8 name of its dataset.
nb::object key_bytes(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, msg::key_not_text, type_name_of(key));
    return steal_or_raise(PyUnicode_AsUTF8String(key.ptr()));
}

void raise_driver_failure_of(nb::handle db) {
    nb::object store = store_of(db);
    if (!store.is_none()) raise_driver_failure(journal_of(store));
}

std::optional<nb::object> read_record_of(nb::handle file, nb::handle key) {
    try {
        return h5file::read_record(file, key_bytes(key));
    } catch (nb::python_error&) {
        if (std::optional<nb::object> store = attr_if_any(file, state().s_zizozova_store))
            if (nb::isinstance<JournalFile>(*store)) raise_driver_failure(journal_of(*store));
        throw;
    }
}

std::optional<std::unordered_set<std::string>> stored_link_paths(nb::handle file) {
    std::optional<std::vector<std::string>> paths = h5file::link_paths(file);
    if (!paths) return std::nullopt;
    return std::unordered_set<std::string>(std::make_move_iterator(paths->begin()),
                                           std::make_move_iterator(paths->end()));
}

void raise_damaged(nb::python_error& e, const std::string& table) {
    raise_chained(e, e.type().ptr(), msg::record_damaged, table, str_text(e.value()));
}

/// Writes the given cached tables: each record replaces its dataset (the space of the old
/// one is reused at once), then HDF5's flush and the journal's commit make the pass one
/// transaction. A killed process leaves every table as it was or as written.
void write_records(nb::handle db, const std::vector<std::pair<nb::object, nb::object>>& records) {
    if (records.empty()) return;
    nb::object file = db.attr("file");
    nb::object store = store_of(db);
    const GcPaused gc_paused;
    JournalFile* jf = store.is_none() ? nullptr : &journal_of(store);
    bool swept = jf && jf->staging_swept;
    if (jf) clear_driver_failure(*jf);
    try {
        h5file::Writer writer(file);
        // Staging copies left by an older version's interrupted writes are garbage: swept in
        // one walk where the file can be walked directly, else looked up beside each record
        // (once the dataset's groups exist).
        if (jf && !swept && writer.remove_ending(staging_suffix)) swept = true;
        for (const auto& [key, record] : records) {
            nb::object kb = key_bytes(key);
            writer.replace_record(kb, record);
            if (!swept)
                writer.remove_if_present(steal_or_raise(
                    PyBytes_FromFormat("%s%s", PyBytes_AsString(kb.ptr()), staging_suffix)));
        }
    } catch (nb::python_error&) {
        // HDF5 holds part of the pass: roll back to the last commit.
        std::optional<core::IoStatus> io;
        if (jf && jf->driver) io = hdf5::take_driver_failure(*jf->driver);
        if (jf) reopen_after_rollback(db, *jf);
        if (io) raise_io(*io, jf->path, jf->fs_path);
        throw;
    }
    if (store.is_none())
        file.attr("flush")();
    else
        commit_store(db);
    if (jf && swept) jf->staging_swept = true;
}

// ---- the merge's scratch file ------------------------------------------------------------

namespace {

[[noreturn]] void raise_scratch(const core::IoStatus& st, JournalFile& jf) {
    if (st.code == core::IoError::os)
        raise_os(st.err, fmt(msg::merge_write_failed, st.op, std::strerror(st.err)), jf.path);
    raise_io(st, jf.path, jf.fs_path);
}

}  // namespace

nb::object scratch_open(nb::handle destination, nb::handle mode) {
    nb::object fsb = steal_or_raise(PyUnicode_EncodeFSDefault(destination.ptr()));
    const std::string raw(PyBytes_AS_STRING(fsb.ptr()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(fsb.ptr())));
    if (raw.find('\0') != std::string::npos) raise(PyExc_ValueError, msg::embedded_null);
    nb::object store = nb::cast(new JournalFile(), nb::rv_policy::take_ownership);
    JournalFile& jf = journal_of(store);
    jf.path = nb::borrow(destination);
    jf.fs_path = resolved(raw);
    check_io(jf.pager.create(jf.fs_path), jf);
    if (!mode.is_none()) check_io(jf.pager.set_mode(nb::cast<unsigned>(mode) & 07777), jf);
    return store;
}

void scratch_spill(nb::handle scratch) {
    JournalFile& jf = journal_of(scratch);
    if (jf.pager.overlay_bytes() < (std::size_t{64} << 20)) return;
    const core::IoStatus st = jf.pager.commit(false);
    if (!st.ok()) raise_scratch(st, jf);
}

void scratch_sync(nb::handle scratch) {
    JournalFile& jf = journal_of(scratch);
    if (const core::IoStatus st = jf.pager.commit(true); !st.ok()) raise_scratch(st, jf);
}

void scratch_publish(nb::handle scratch) {
    scratch_sync(scratch);  // nothing left unless a caller wrote since
    JournalFile& jf = journal_of(scratch);
    if (const core::IoStatus st = jf.pager.publish(true, true); !st.ok()) raise_scratch(st, jf);
}

nb::object scratch_file(nb::handle scratch) {
    nb::dict kw;
    add_creation_defaults(kw);
    return open_h5(scratch, "w", kw);
}

void scratch_close(nb::handle scratch) noexcept {
    JournalFile& jf = journal_of(scratch);
    detach_driver(jf);
    jf.pager.close();
}

void init_store(nb::module_& m) {
    g_open = new Registry();  // never freed: entries leave with their stores
    bind_journal_file(m);
    hdf5::init(m);
}

}  // namespace zizozova::bind
