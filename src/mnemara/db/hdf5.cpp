// Direct per-table calls into h5py's own HDF5 library, resolved at import.
#include "mnemara/db/hdf5.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>

#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind::hdf5 {
namespace {

// HDF5's public C types since 1.10 (hid_t 64-bit); nothing of its headers is needed.
using hid_t = std::int64_t;
using herr_t = int;
using htri_t = int;
using hsize_t = unsigned long long;
constexpr hid_t H5P_DEFAULT = 0;
constexpr hid_t H5S_ALL = 0;
constexpr hid_t H5E_DEFAULT = 0;

/// H5O_token_t, passed by value as the library declares it.
struct Token {
    unsigned char data[16];
};

struct Api {
    herr_t (*get_libversion)(unsigned*, unsigned*, unsigned*) = nullptr;
    hid_t (*dopen2)(hid_t, const char*, hid_t) = nullptr;
    hid_t (*dcreate2)(hid_t, const char*, hid_t, hid_t, hid_t, hid_t, hid_t) = nullptr;
    hid_t (*dget_space)(hid_t) = nullptr;
    hid_t (*dget_type)(hid_t) = nullptr;
    herr_t (*dread)(hid_t, hid_t, hid_t, hid_t, hid_t, void*) = nullptr;
    herr_t (*dwrite)(hid_t, hid_t, hid_t, hid_t, hid_t, const void*) = nullptr;
    herr_t (*dclose)(hid_t) = nullptr;
    int (*sget_simple_extent_ndims)(hid_t) = nullptr;
    int (*sget_simple_extent_dims)(hid_t, hsize_t*, hsize_t*) = nullptr;
    hid_t (*screate_simple)(int, const hsize_t*, const hsize_t*) = nullptr;
    herr_t (*sclose)(hid_t) = nullptr;
    htri_t (*tequal)(hid_t, hid_t) = nullptr;
    herr_t (*tclose)(hid_t) = nullptr;
    htri_t (*lexists)(hid_t, const char*, hid_t) = nullptr;
    herr_t (*ldelete)(hid_t, const char*, hid_t) = nullptr;
    herr_t (*eclear2)(hid_t) = nullptr;
    // H5Pset_dset_no_attrs_hint (1.10.5 and later): optional, smaller table headers.
    herr_t (*pset_dset_no_attrs_hint)(hid_t, unsigned) = nullptr;
    const hid_t* native_uint8 = nullptr;  // H5T_NATIVE_UINT8_g, set when h5py opened the library
    // Looking at objects before reading them (1.12 and later: tokens, the *2/*3 info calls).
    herr_t (*lget_info2)(hid_t, const char*, void*, hid_t) = nullptr;
    herr_t (*oget_info3)(hid_t, void*, unsigned) = nullptr;
    herr_t (*oget_info_by_name3)(hid_t, const char*, void*, unsigned, hid_t) = nullptr;
    herr_t (*literate2)(hid_t, int, int, hsize_t*,
                        herr_t (*)(hid_t, const char*, const void*, void*), void*) = nullptr;
    hid_t (*gopen2)(hid_t, const char*, hid_t) = nullptr;
    herr_t (*gclose)(hid_t) = nullptr;
    int (*sget_simple_extent_type)(hid_t) = nullptr;
    hid_t (*dget_create_plist)(hid_t) = nullptr;
    int (*pget_layout)(hid_t) = nullptr;
    int (*pget_external_count)(hid_t) = nullptr;
    int (*pget_nfilters)(hid_t) = nullptr;
    herr_t (*pclose)(hid_t) = nullptr;
    hsize_t (*dget_storage_size)(hid_t) = nullptr;
    std::uint64_t (*dget_offset)(hid_t) = nullptr;
    herr_t (*fget_filesize)(hid_t, hsize_t*) = nullptr;
    hid_t (*oopen_by_token)(hid_t, Token) = nullptr;
    herr_t (*oclose)(hid_t) = nullptr;
    int (*iget_type)(hid_t) = nullptr;
    // The file driver's.
    hid_t (*fdregister)(const void*) = nullptr;
    herr_t (*pset_driver)(hid_t, hid_t, const void*) = nullptr;
    const void* (*pget_driver_info)(hid_t) = nullptr;
};

Api g_api;
bool g_resolved = false;
bool g_enabled = false;
hid_t g_lcpl = -1;  // h5py's link-creation list the store uses: intermediate groups, UTF-8
hid_t g_dcpl = -1;  // h5py's dataset-creation list of records: no times, no attributes

template <class F> bool resolve(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(lib, name));
    return out != nullptr;
}

bool resolve_all(void* lib) {
    Api& a = g_api;
    return resolve(lib, "H5get_libversion", a.get_libversion) &&
           resolve(lib, "H5Dopen2", a.dopen2) && resolve(lib, "H5Dcreate2", a.dcreate2) &&
           resolve(lib, "H5Dget_space", a.dget_space) && resolve(lib, "H5Dget_type", a.dget_type) &&
           resolve(lib, "H5Dread", a.dread) && resolve(lib, "H5Dwrite", a.dwrite) &&
           resolve(lib, "H5Dclose", a.dclose) &&
           resolve(lib, "H5Sget_simple_extent_ndims", a.sget_simple_extent_ndims) &&
           resolve(lib, "H5Sget_simple_extent_dims", a.sget_simple_extent_dims) &&
           resolve(lib, "H5Screate_simple", a.screate_simple) &&
           resolve(lib, "H5Sclose", a.sclose) && resolve(lib, "H5Tequal", a.tequal) &&
           resolve(lib, "H5Tclose", a.tclose) && resolve(lib, "H5Lexists", a.lexists) &&
           resolve(lib, "H5Ldelete", a.ldelete) && resolve(lib, "H5Eclear2", a.eclear2) &&
           resolve(lib, "H5T_NATIVE_UINT8_g", a.native_uint8);
}

void resolve_optional(void* lib) {
    resolve(lib, "H5Pset_dset_no_attrs_hint", g_api.pset_dset_no_attrs_hint);
}

bool resolve_inspection(void* lib) {
    Api& a = g_api;
    return resolve(lib, "H5Lget_info2", a.lget_info2) &&
           resolve(lib, "H5Oget_info3", a.oget_info3) &&
           resolve(lib, "H5Oget_info_by_name3", a.oget_info_by_name3) &&
           resolve(lib, "H5Literate2", a.literate2) && resolve(lib, "H5Gopen2", a.gopen2) &&
           resolve(lib, "H5Gclose", a.gclose) &&
           resolve(lib, "H5Sget_simple_extent_type", a.sget_simple_extent_type) &&
           resolve(lib, "H5Dget_create_plist", a.dget_create_plist) &&
           resolve(lib, "H5Pget_layout", a.pget_layout) &&
           resolve(lib, "H5Pget_external_count", a.pget_external_count) &&
           resolve(lib, "H5Pget_nfilters", a.pget_nfilters) && resolve(lib, "H5Pclose", a.pclose) &&
           resolve(lib, "H5Dget_storage_size", a.dget_storage_size) &&
           resolve(lib, "H5Dget_offset", a.dget_offset) &&
           resolve(lib, "H5Fget_filesize", a.fget_filesize) &&
           resolve(lib, "H5Oopen_by_token", a.oopen_by_token) &&
           resolve(lib, "H5Oclose", a.oclose) && resolve(lib, "H5Iget_type", a.iget_type);
}

/// The object and link info structures below are those of 1.12 and later (H5O_info2_t,
/// H5L_info2_t), unchanged in 2.x.
bool inspection_version_supported() {
    unsigned major = 0, minor = 0, release = 0;
    if (g_api.get_libversion(&major, &minor, &release) < 0) return false;
    return (major == 1 && minor >= 12 && minor <= 14) || major == 2;
}

bool g_inspect = false;

bool resolve_driver_api(void* lib) {
    Api& a = g_api;
    return resolve(lib, "H5FDregister", a.fdregister) &&
           resolve(lib, "H5Pset_driver", a.pset_driver) &&
           resolve(lib, "H5Pget_driver_info", a.pget_driver_info);
}

/// The versions this path was tested on: 1.10 to 1.14 (hid_t 64-bit) and 2.x, whose ABI
/// HDF5 keeps within the major version.
bool version_supported() {
    unsigned major = 0, minor = 0, release = 0;
    if (g_api.get_libversion(&major, &minor, &release) < 0) return false;
    return (major == 1 && minor >= 10 && minor <= 14) || major == 2;
}

/// The driver structure below is that of 1.14 and 2.x (class version 1).
bool driver_version_supported() {
    unsigned major = 0, minor = 0, release = 0;
    if (g_api.get_libversion(&major, &minor, &release) < 0) return false;
    return (major == 1 && minor == 14) || major == 2;
}

/// An identifier closed when it goes out of scope.
class Id {
public:
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

/// A refused call: a Python error a file-object callback raised inside the library goes on
/// as it would through h5py; otherwise the library's own error stack is dropped and the
/// caller repeats the operation through h5py.
Outcome refused() {
    if (PyErr_Occurred()) raise_pending();
    g_api.eclear2(H5E_DEFAULT);
    return Outcome::fallback;
}

// ---- the file driver ---------------------------------------------------------------------

using haddr_t = std::uint64_t;
using H5FD = void;  // HDF5's per-file structure: the library's public part, then ours
constexpr unsigned H5F_ACC_TRUNC = 0x0002u;
constexpr int H5FD_MEM_SUPER = 1, H5FD_MEM_DRAW = 3;
// HDF5's own POSIX driver's four: metadata aggregated and accumulated, raw data sieved,
// small raw data aggregated. Without them every small metadata write is a call of its own.
constexpr unsigned long driver_features = 0x1UL | 0x6UL | 0x8UL | 0x10UL;
constexpr int driver_value = 480;  // in the range HDF5 leaves to drivers outside the library
constexpr const char* driver_name = "zizozova_journal";

/// H5FD_class_t as HDF5 1.14 and 2.x lay it out (class version 1).
struct DriverClass {
    unsigned version;
    int value;
    const char* name;
    haddr_t maxaddr;
    int fc_degree;
    herr_t (*terminate)();
    hsize_t (*sb_size)(H5FD*);
    herr_t (*sb_encode)(H5FD*, char*, unsigned char*);
    herr_t (*sb_decode)(H5FD*, const char*, const unsigned char*);
    std::size_t fapl_size;
    void* (*fapl_get)(H5FD*);
    void* (*fapl_copy)(const void*);
    herr_t (*fapl_free)(void*);
    std::size_t dxpl_size;
    void* (*dxpl_copy)(const void*);
    herr_t (*dxpl_free)(void*);
    H5FD* (*open)(const char*, unsigned, hid_t, haddr_t);
    herr_t (*close)(H5FD*);
    int (*cmp)(const H5FD*, const H5FD*);
    herr_t (*query)(const H5FD*, unsigned long*);
    herr_t (*get_type_map)(const H5FD*, int*);
    haddr_t (*alloc)(H5FD*, int, hid_t, hsize_t);
    herr_t (*free)(H5FD*, int, hid_t, haddr_t, hsize_t);
    haddr_t (*get_eoa)(const H5FD*, int);
    herr_t (*set_eoa)(H5FD*, int, haddr_t);
    haddr_t (*get_eof)(const H5FD*, int);
    herr_t (*get_handle)(H5FD*, hid_t, void**);
    herr_t (*read)(H5FD*, int, hid_t, haddr_t, std::size_t, void*);
    herr_t (*write)(H5FD*, int, hid_t, haddr_t, std::size_t, const void*);
    void* read_vector;  // the vector and selection calls: HDF5 falls back to read and write
    void* write_vector;
    void* read_selection;
    void* write_selection;
    herr_t (*flush)(H5FD*, hid_t, bool);
    herr_t (*truncate)(H5FD*, hid_t, bool);
    herr_t (*lock)(H5FD*, bool);
    herr_t (*unlock)(H5FD*);
    herr_t (*del)(const char*, hid_t);
    herr_t (*ctl)(H5FD*, std::uint64_t, std::uint64_t, const void*, void**);
    int fl_map[7];
};

/// The driver's settings in a file access list: which target to open. A token, not a
/// pointer, so that a list copied and used after its store is gone finds nothing.
struct FaplInfo {
    std::uint64_t token;
};

}  // namespace

struct DriverTarget {
    std::mutex mu;  // HDF5 may call in from any thread (h5py leaves the interpreter free)
    core::Pager* pager = nullptr;
    std::optional<core::IoStatus> failure;
    std::uint64_t token = 0;
};

namespace {

// Never freed: HDF5 may close files through the driver at exit, after static destructors.
std::mutex* g_targets_mu = new std::mutex();
auto* g_targets = new std::map<std::uint64_t, std::weak_ptr<DriverTarget>>();
std::uint64_t g_next_token = 1;
hid_t g_driver_id = -1;

/// One open HDF5 file over a target. HDF5 fills in the leading bytes, its public per-file
/// structure; room is kept to spare, so a library that adds fields there never reaches ours.
struct DriverFile {
    alignas(16) unsigned char library_part[512];
    std::shared_ptr<DriverTarget>* target;
    haddr_t eoa;
};
static_assert(std::is_standard_layout_v<DriverFile>);

DriverFile* file_of(H5FD* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* file_of(const H5FD* f) { return reinterpret_cast<const DriverFile*>(f); }

H5FD* drv_open(const char*, unsigned flags, hid_t fapl, haddr_t) {
    const auto* info = static_cast<const FaplInfo*>(g_api.pget_driver_info(fapl));
    if (!info) return nullptr;
    std::shared_ptr<DriverTarget> t;
    {
        const std::lock_guard<std::mutex> g(*g_targets_mu);
        auto it = g_targets->find(info->token);
        if (it != g_targets->end()) t = it->second.lock();
    }
    if (!t) return nullptr;
    {
        const std::lock_guard<std::mutex> g(t->mu);
        if (!t->pager || !t->pager->is_open()) return nullptr;
        if (flags & H5F_ACC_TRUNC) {
            const core::IoStatus st = t->pager->truncate(0);
            if (!st.ok()) {
                t->failure = st;
                return nullptr;
            }
        }
    }
    auto* f = new (std::nothrow) DriverFile{};
    if (!f) return nullptr;
    f->target = new (std::nothrow) std::shared_ptr<DriverTarget>(std::move(t));
    if (!f->target) {
        delete f;
        return nullptr;
    }
    return f;
}

herr_t drv_close(H5FD* h) {
    DriverFile* f = file_of(h);
    delete f->target;
    delete f;
    return 0;
}

int drv_cmp(const H5FD* a, const H5FD* b) {
    const DriverTarget* x = file_of(a)->target->get();
    const DriverTarget* y = file_of(b)->target->get();
    return x < y ? -1 : (x > y ? 1 : 0);
}

herr_t drv_query(const H5FD*, unsigned long* flags) {
    if (flags) *flags = driver_features;
    return 0;
}

haddr_t drv_get_eoa(const H5FD* f, int) { return file_of(f)->eoa; }

herr_t drv_set_eoa(H5FD* f, int, haddr_t addr) {
    file_of(f)->eoa = addr;
    return 0;
}

haddr_t drv_get_eof(const H5FD* h, int) {
    DriverTarget& t = **file_of(h)->target;
    const std::lock_guard<std::mutex> g(t.mu);
    return t.pager ? t.pager->size() : 0;
}

/// Runs `io` on the target's pager; a failure is kept for the store and reported to HDF5.
template <class F> herr_t on_pager(const H5FD* h, F&& io) {
    DriverTarget& t = **file_of(h)->target;
    const std::lock_guard<std::mutex> g(t.mu);
    if (!t.pager || !t.pager->is_open()) {
        t.failure = core::IoStatus{core::IoError::closed, EBADF, "write"};
        return -1;
    }
    const core::IoStatus st = io(*t.pager);
    if (st.ok()) return 0;
    t.failure = st;
    return -1;
}

herr_t drv_read(H5FD* h, int, hid_t, haddr_t addr, std::size_t size, void* buf) {
    return on_pager(h, [&](core::Pager& p) {
        std::size_t got = 0;  // past the end: zeros, as HDF5's own drivers give
        return p.read(addr, {static_cast<std::uint8_t*>(buf), size}, got);
    });
}

herr_t drv_write(H5FD* h, int, hid_t, haddr_t addr, std::size_t size, const void* buf) {
    return on_pager(h, [&](core::Pager& p) {
        return p.write(addr, {static_cast<const std::uint8_t*>(buf), size});
    });
}

herr_t drv_flush(H5FD*, hid_t, bool) { return 0; }  // the store's commit makes writes durable

herr_t drv_truncate(H5FD* h, hid_t, bool) {
    const haddr_t eoa = file_of(h)->eoa;
    return on_pager(
        h, [&](core::Pager& p) { return p.size() == eoa ? core::IoStatus{} : p.truncate(eoa); });
}

DriverClass g_class = [] {
    DriverClass c{};
    c.version = 1;
    c.value = driver_value;
    c.name = driver_name;
    c.maxaddr = (haddr_t{1} << 63) - 1;
    c.fc_degree = 1;  // H5F_CLOSE_WEAK, as HDF5's POSIX driver
    c.fapl_size = sizeof(FaplInfo);
    c.open = &drv_open;
    c.close = &drv_close;
    c.cmp = &drv_cmp;
    c.query = &drv_query;
    c.get_eoa = &drv_get_eoa;
    c.set_eoa = &drv_set_eoa;
    c.get_eof = &drv_get_eof;
    c.read = &drv_read;
    c.write = &drv_write;
    c.flush = &drv_flush;
    c.truncate = &drv_truncate;
    const int map[7] = {H5FD_MEM_SUPER, H5FD_MEM_SUPER, H5FD_MEM_SUPER, H5FD_MEM_DRAW,
                        H5FD_MEM_DRAW,  H5FD_MEM_SUPER, H5FD_MEM_SUPER};
    std::copy(std::begin(map), std::end(map), c.fl_map);
    return c;
}();

bool g_driver_enabled = false;  // registered with HDF5 and h5py
bool g_driver_on = false;       // and not switched off

/// h5py's hook for the driver: sets it on the file access list it builds.
void set_fapl(nb::handle plist, nb::kwargs kw) {
    PyObject* token = PyDict_GetItemString(kw.ptr(), "zizozova_target");  // borrowed
    if (!token) raise(PyExc_ValueError, msg::driver_no_target);
    const FaplInfo info{PyLong_AsUnsignedLongLong(token)};
    if (PyErr_Occurred()) raise_pending();
    if (g_api.pset_driver(id_of(plist), g_driver_id, &info) < 0) {
        g_api.eclear2(H5E_DEFAULT);
        raise(PyExc_ValueError, msg::driver_refused);
    }
}

void init_driver(void* lib) {
    if (!resolve_driver_api(lib) || !driver_version_supported()) return;
    nb::object register_driver =
        attr_if_any(nb::handle(state().h5py), state().s_register_driver).value_or(nb::none());
    if (register_driver.is_none()) return;  // h5py before custom drivers
    g_driver_id = g_api.fdregister(&g_class);
    if (g_driver_id < 0) {
        g_api.eclear2(H5E_DEFAULT);
        return;
    }
    register_driver(driver_name, nb::cpp_function(&set_fapl, nb::arg("plist"), nb::arg("kwargs")));
    g_driver_enabled = true;
    g_driver_on = true;
}

}  // namespace

std::shared_ptr<DriverTarget> driver_target(core::Pager& pager) {
    if (!g_driver_on) return nullptr;
    auto t = std::make_shared<DriverTarget>();
    t->pager = &pager;
    const std::lock_guard<std::mutex> g(*g_targets_mu);
    t->token = g_next_token++;
    (*g_targets)[t->token] = t;
    return t;
}

void driver_detach(DriverTarget& target) noexcept {
    {
        const std::lock_guard<std::mutex> g(target.mu);
        target.pager = nullptr;
    }
    const std::lock_guard<std::mutex> g(*g_targets_mu);
    g_targets->erase(target.token);
}

void add_driver_keywords(nb::dict kw, const DriverTarget& target) {
    kw["driver"] = driver_name;
    kw["zizozova_target"] = nb::int_(target.token);
}

std::optional<core::IoStatus> take_driver_failure(DriverTarget& target) {
    const std::lock_guard<std::mutex> g(target.mu);
    std::optional<core::IoStatus> out;
    out.swap(target.failure);
    return out;
}

bool direct_hdf5(nb::handle on) {
    if (!on.is_none()) {
        g_enabled = truthy(on) && g_resolved;
        g_driver_on = g_enabled && g_driver_enabled;
    }
    return g_enabled;
}

// The driver alone, so that the dataset calls also run over h5py's file-object driver, as
// they do with a library whose driver structure the C++ driver is not written against.
bool hdf5_file_driver(nb::handle on) {
    if (!on.is_none()) g_driver_on = truthy(on) && g_driver_enabled;
    return g_driver_on;
}

void init(nb::module_& m) {
    // h5py's extension modules are linked against its library: a lookup through one of them
    // finds that copy, whatever else the process has loaded. RTLD_NOLOAD: nothing new is
    // loaded, the module is only found.
    nb::object defs_file = nb::module_::import_("h5py.defs").attr("__file__");
    const std::string path = nb::str(defs_file).c_str();
    if (void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        g_resolved = resolve_all(lib) && version_supported();
        if (g_resolved) {
            resolve_optional(lib);
            g_inspect = resolve_inspection(lib) && inspection_version_supported();
            init_driver(lib);
        }
        dlclose(lib);  // h5py keeps the module loaded; this only drops our reference
    }
    if (g_resolved) {
        g_lcpl = id_of(state().lcpl);
        g_dcpl = id_of(state().dcpl);
        // On the list h5py's path uses too, so that both write the same headers.
        if (g_api.pset_dset_no_attrs_hint) {
            const Locked lock;
            if (g_api.pset_dset_no_attrs_hint(g_dcpl, 1) < 0) g_api.eclear2(H5E_DEFAULT);
        }
    }
    g_enabled = g_resolved;
    SignedFunction<&direct_hdf5>::add_to(
        m, "_direct_hdf5(enabled=None)",
        "Whether table I/O calls HDF5 directly (False: through h5py). With a bool, switches it\n"
        "and the C++ file driver together (on only where the library could be resolved). For\n"
        "tests and benchmarks.");
    SignedFunction<&hdf5_file_driver>::add_to(
        m, "_hdf5_file_driver(enabled=None)",
        "Whether databases opened from now on do their file I/O through the C++ file driver\n"
        "(False: h5py's file-object driver). With a bool, switches the driver alone (on only\n"
        "where it could be registered). For tests and benchmarks.");
}

bool enabled() { return g_enabled; }

Locked::Locked() { call(state().phil_acquire, {}); }

Locked::~Locked() {
    cleanup_keeping_error([] { return PyObject_CallNoArgs(state().phil_release); });
}

std::int64_t id_of(nb::handle h5py_id) {
    nb::object v = steal_or_raise(PyObject_GetAttr(h5py_id.ptr(), state().s_id));
    const long long id = PyLong_AsLongLong(v.ptr());
    if (id == -1 && PyErr_Occurred()) raise_pending();
    return id;
}

namespace {

// HDF5's enumerations as the library defines them (stable since 1.8).
constexpr int link_hard = 0, link_soft = 1, link_external = 64;
constexpr int obj_group = 0, obj_dataset = 1;
constexpr int space_scalar = 0, space_null = 2;
constexpr int layout_virtual = 3;
constexpr std::uint64_t undefined_address = ~std::uint64_t{0};  // HADDR_UNDEF
constexpr unsigned info_basic = 0x0001u;  // H5O_INFO_BASIC: file number, token, type, rc

/// H5L_info2_t begins with the link's type; the rest (creation order, a 16-byte token or a
/// value size) is room the library fills.
struct LinkInfo {
    int type;
    int corder_valid;  // a bool, padded
    std::int64_t corder;
    int cset;
    int unused;
    unsigned char token[16];  // of a hard link: the object's
    unsigned char spare[32];
};
static_assert(offsetof(LinkInfo, token) == 24);

constexpr int id_group = 2, id_dataset = 5;  // H5I_GROUP, H5I_DATASET

/// H5O_info2_t: file number, 16-byte token, type, then fields of no interest here.
struct ObjectInfo {
    alignas(8) unsigned long fileno;
    unsigned char token[16];
    int type;
    unsigned char rest[100];
};

using ObjectKey = std::array<unsigned char, sizeof(unsigned long) + 16>;

ObjectKey key_of(const ObjectInfo& i) {
    ObjectKey k{};
    std::memcpy(k.data(), &i.fileno, sizeof(unsigned long));
    std::memcpy(k.data() + sizeof(unsigned long), i.token, 16);
    return k;
}

Fault link_fault(int type) {
    if (type == link_soft) return Fault::soft_link;
    if (type == link_external) return Fault::external_link;
    return Fault::other_link;
}

LinkKind link_kind(int type) {
    if (type == link_soft) return LinkKind::soft;
    if (type == link_external) return LinkKind::external;
    return LinkKind::other;
}

enum class Step { ok, absent, refused, fallback };

/// Follows `path`'s groups from `loc` part by part, each opened from the one before (a deep
/// path costs its length, not its square), each a hard link to a group. On `ok`, `holder`
/// is the group holding the last part (or unset: `loc` itself) and `leaf` that part, which
/// exists and is a hard link.
Step follow(hid_t loc, std::string_view path, std::optional<Id>& holder, std::string& leaf,
            Refusal& why) {
    const Api& a = g_api;
    const std::vector<std::string_view> parts = path_parts(path);
    if (parts.empty()) return Step::fallback;  // the root itself: h5py says what it is
    hid_t at = loc;
    std::string part;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        part.assign(parts[i]);
        const htri_t exists = a.lexists(at, part.c_str(), H5P_DEFAULT);
        if (exists == 0) return Step::absent;
        if (exists < 0) return Step::fallback;
        LinkInfo li{};
        if (a.lget_info2(at, part.c_str(), &li, H5P_DEFAULT) < 0) return Step::fallback;
        if (li.type != link_hard) {
            why.fault = link_fault(li.type);
            why.at.assign(path.data(), static_cast<std::size_t>(parts[i].end() - path.begin()));
            return Step::refused;
        }
        if (i + 1 == parts.size()) break;
        ObjectInfo oi{};
        if (a.oget_info_by_name3(at, part.c_str(), &oi, info_basic, H5P_DEFAULT) < 0)
            return Step::fallback;
        if (oi.type != obj_group) return Step::absent;  // a table on the way: none below it
        const hid_t g = a.gopen2(at, part.c_str(), H5P_DEFAULT);
        if (g < 0) return Step::fallback;
        holder.emplace(g, a.gclose);
        at = g;
    }
    leaf = std::move(part);
    return Step::ok;
}

Outcome step_outcome(Step s) {
    if (s == Step::absent) return Outcome::absent;
    if (s == Step::refused) return Outcome::refused;
    return refused();
}

/// Whether dataset `ds`, declaring `n` bytes, is one the database writes: a simple uint8
/// dataspace of one axis, in the file itself, unfiltered, storing what it declares.
Outcome check_dataset(hid_t loc, hid_t ds, hsize_t& n, Refusal& why) {
    const Api& a = g_api;
    Id space(a.dget_space(ds), a.sclose);
    if (!space.valid()) return refused();
    const int ndims = a.sget_simple_extent_ndims(space.get());
    if (ndims < 0) return refused();
    if (ndims != 1) {
        const int cls = a.sget_simple_extent_type(space.get());
        why.fault = cls == space_null     ? Fault::null_space
                    : cls == space_scalar ? Fault::scalar_space
                                          : Fault::not_bytes;
        return Outcome::refused;
    }
    if (a.sget_simple_extent_dims(space.get(), &n, nullptr) != 1) return refused();
    Id type(a.dget_type(ds), a.tclose);
    if (!type.valid()) return refused();
    const htri_t same = a.tequal(type.get(), *a.native_uint8);
    if (same < 0) return refused();
    if (same == 0) {
        why.fault = Fault::not_bytes;
        return Outcome::refused;
    }
    // A contiguous dataset whose bytes lie in this file has an address in it (the library
    // gives none for external storage, and filters need chunks): the common case, answered
    // without copying the creation list. Its storage is its declared size, which matters
    // only when large.
    const bool contiguous = a.dget_offset(ds) != undefined_address;
    if (!contiguous) {
        Id dcpl(a.dget_create_plist(ds), a.pclose);
        if (!dcpl.valid()) return refused();
        const int layout = a.pget_layout(dcpl.get());
        const int external = a.pget_external_count(dcpl.get());
        const int filters = a.pget_nfilters(dcpl.get());
        if (layout < 0 || external < 0 || filters < 0) return refused();
        if (layout == layout_virtual || external > 0 || filters > 0) {
            why.fault = layout == layout_virtual ? Fault::virtual_layout
                        : external > 0           ? Fault::external_storage
                                                 : Fault::filtered;
            return Outcome::refused;
        }
    }
    if (!contiguous || n > large_record) {
        // Unfiltered, the file stores at least every byte it declares; less, and the rest
        // would be made up of fill values (a few bytes of file declaring a terabyte).
        const hsize_t stored = a.dget_storage_size(ds);
        if (stored < n) {
            why = {Fault::short_storage, n, stored, {}};
            return Outcome::refused;
        }
    }
    if (n > large_record) {
        hsize_t size = 0;
        if (a.fget_filesize(loc, &size) < 0) return refused();
        if (n > size) {
            why = {Fault::beyond_file, n, size, {}};
            return Outcome::refused;
        }
    }
    return Outcome::done;
}

}  // namespace

bool can_inspect() { return g_inspect; }

std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

Outcome read_record(std::int64_t loc, const char* name, nb::object& out, Refusal& why) {
    const Api& a = g_api;
    hid_t opened = -1;
    if (std::strchr(name, '/')) {
        std::optional<Id> holder;
        std::string leaf;
        const Step s = follow(loc, name, holder, leaf, why);
        if (s != Step::ok) return step_outcome(s);
        const hid_t at = holder ? holder->get() : loc;
        opened = a.dopen2(at, leaf.c_str(), H5P_DEFAULT);
        if (opened < 0) {
            if (PyErr_Occurred()) raise_pending();
            a.eclear2(H5E_DEFAULT);
            ObjectInfo oi{};
            if (a.oget_info_by_name3(at, leaf.c_str(), &oi, info_basic, H5P_DEFAULT) < 0)
                return refused();
            if (oi.type == obj_dataset) return refused();  // a dataset the library cannot open
            why.fault = oi.type == obj_group ? Fault::group : Fault::not_dataset;
            return Outcome::refused;
        }
    } else {
        // A name in the root, as most are: one lookup gives the link's type and, for a hard
        // link, the object it leads to, which is then opened without looking the name up
        // again. Absence is told apart from a failure only when there is no link.
        LinkInfo li{};
        if (a.lget_info2(loc, name, &li, H5P_DEFAULT) < 0) {
            if (PyErr_Occurred()) raise_pending();
            a.eclear2(H5E_DEFAULT);
            const htri_t exists = a.lexists(loc, name, H5P_DEFAULT);
            if (exists == 0) return Outcome::absent;
            return refused();
        }
        if (li.type != link_hard) {
            why.fault = link_fault(li.type);
            why.at = name;
            return Outcome::refused;
        }
        Token token;
        std::memcpy(token.data, li.token, sizeof token.data);
        opened = a.oopen_by_token(loc, token);
        if (opened < 0) return refused();
        const int kind = a.iget_type(opened);
        if (kind != id_dataset) {
            a.oclose(opened);
            if (kind < 0) return refused();
            why.fault = kind == id_group ? Fault::group : Fault::not_dataset;
            return Outcome::refused;
        }
    }
    Id ds(opened, a.dclose);
    hsize_t n = 0;
    if (const Outcome c = check_dataset(loc, ds.get(), n, why); c != Outcome::done) return c;
    if (n > static_cast<hsize_t>(PY_SSIZE_T_MAX)) return refused();
    std::byte* data = nullptr;
    out = new_array(state().uint8, static_cast<std::size_t>(n), &data);
    if (n == 0) return Outcome::done;
    if (a.dread(ds.get(), *a.native_uint8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        return refused();
    return Outcome::done;
}

Outcome path_kind(std::int64_t loc, const char* path, LinkKind& kind) {
    const Api& a = g_api;
    std::optional<Id> holder;
    std::string leaf;
    Refusal why;
    const Step s = follow(loc, path, holder, leaf, why);
    if (s == Step::absent) return Outcome::absent;
    if (s == Step::fallback) return refused();
    if (s == Step::refused) {
        kind = why.fault == Fault::soft_link       ? LinkKind::soft
               : why.fault == Fault::external_link ? LinkKind::external
                                                   : LinkKind::other;
        return Outcome::done;
    }
    ObjectInfo oi{};
    if (a.oget_info_by_name3(holder ? holder->get() : loc, leaf.c_str(), &oi, info_basic,
                             H5P_DEFAULT) < 0)
        return refused();
    kind = oi.type == obj_dataset ? LinkKind::dataset
           : oi.type == obj_group ? LinkKind::group
                                  : LinkKind::other;
    return Outcome::done;
}

Outcome walk_links(std::int64_t loc, bool creation_order, std::uint64_t budget,
                   const LinkVisitor& visit) {
    const Api& a = g_api;
    using Names = std::vector<std::pair<std::string, int>>;  // name, link type
    const auto list = [&](hid_t g, Names& names) {
        auto collect = [](hid_t, const char* name, const void* info, void* data) -> herr_t {
            static_cast<Names*>(data)->emplace_back(name, static_cast<const LinkInfo*>(info)->type);
            return 0;
        };
        hsize_t idx = 0;
        const int by = creation_order ? 1 : 0;  // H5_INDEX_CRT_ORDER, H5_INDEX_NAME; H5_ITER_INC
        if (a.literate2(g, by, 0, &idx, collect, &names) >= 0) return true;
        if (PyErr_Occurred()) raise_pending();
        a.eclear2(H5E_DEFAULT);
        return false;
    };
    struct Frame {
        std::shared_ptr<Id> group;
        std::string path;
        Names names;
        std::size_t next = 0;
    };
    std::set<ObjectKey> entered;
    {
        ObjectInfo root{};
        if (a.oget_info3(loc, &root, info_basic) < 0) return refused();
        entered.insert(key_of(root));
    }
    const Outcome unlisted = creation_order ? Outcome::absent : Outcome::fallback;
    std::vector<Frame> stack(1);
    if (!list(loc, stack.back().names)) return unlisted;
    std::uint64_t used = 0;  // bytes of the paths kept and of the groups on the stack
    const auto pop = [&] {
        used -= stack.back().path.size();
        stack.pop_back();
    };
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.names.size()) {
            pop();
            continue;
        }
        const std::size_t i = f.next++;
        const std::string& name = f.names[i].first;
        const int type = f.names[i].second;
        std::string path = f.path.empty() ? name : f.path + "/" + name;
        const std::size_t bytes = path.size();
        if (type != link_hard) {
            if (visit(std::move(path), link_kind(type)) && (used += bytes) > budget)
                return Outcome::refused;
            continue;
        }
        const hid_t at = f.group ? f.group->get() : loc;
        ObjectInfo oi{};
        if (a.oget_info_by_name3(at, name.c_str(), &oi, info_basic, H5P_DEFAULT) < 0)
            return refused();
        if (oi.type != obj_group) {
            const LinkKind kind = oi.type == obj_dataset ? LinkKind::dataset : LinkKind::other;
            if (visit(std::move(path), kind) && (used += bytes) > budget) return Outcome::refused;
            continue;
        }
        if (visit(std::string(path), LinkKind::group)) used += bytes;
        if (!entered.insert(key_of(oi)).second) continue;  // linked twice, or a cycle
        const hid_t g = a.gopen2(at, name.c_str(), H5P_DEFAULT);
        if (g < 0) return refused();
        Frame child;
        child.group = std::make_shared<Id>(g, a.gclose);
        child.path = std::move(path);
        if (!list(g, child.names)) return unlisted;
        // A group whose links are all taken goes before its child comes: a chain of any
        // length holds one group open at a time.
        if (f.next == f.names.size()) pop();
        if ((used += bytes) > budget) return Outcome::refused;
        stack.push_back(std::move(child));
    }
    return Outcome::done;
}

std::optional<std::uint64_t> file_size(std::int64_t loc) {
    hsize_t size = 0;
    if (g_api.fget_filesize(loc, &size) < 0) {
        if (PyErr_Occurred()) raise_pending();
        g_api.eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return size;
}

Outcome remove_if_present(std::int64_t loc, const char* name) {
    const Api& a = g_api;
    const htri_t exists = a.lexists(loc, name, H5P_DEFAULT);
    if (exists < 0) return refused();
    if (exists > 0 && a.ldelete(loc, name, H5P_DEFAULT) < 0) return refused();
    return Outcome::done;
}

std::optional<std::vector<std::string>> names_ending(std::int64_t loc, std::string_view suffix) {
    // Iterative: the library's own visit recurses once per level of nesting, which a file's
    // depth can drive past the stack.
    if (!g_inspect) return std::nullopt;
    const std::optional<std::uint64_t> size = file_size(loc);
    if (!size) return std::nullopt;
    std::vector<std::string> found;
    const Outcome o =
        walk_links(loc, false, *size + large_record, [&](std::string&& path, LinkKind) {
            const std::string_view n(path);
            if (n.size() < suffix.size() || n.substr(n.size() - suffix.size()) != suffix)
                return false;
            found.push_back(std::move(path));
            return true;
        });
    if (o != Outcome::done) return std::nullopt;
    return found;
}

Outcome replace_record(std::int64_t loc, const char* name, std::span<const std::uint8_t> bytes) {
    const Api& a = g_api;
    if (remove_if_present(loc, name) != Outcome::done) return Outcome::fallback;
    const hsize_t n = bytes.size();
    Id space(a.screate_simple(1, &n, nullptr), a.sclose);
    if (!space.valid()) return refused();
    Id ds(a.dcreate2(loc, name, *a.native_uint8, space.get(), g_lcpl, g_dcpl, H5P_DEFAULT),
          a.dclose);
    if (!ds.valid()) return refused();
    if (n && a.dwrite(ds.get(), *a.native_uint8, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0) {
        // The dataset stays in no state h5py's path would not also leave: it goes, and the
        // whole replacement is repeated there.
        const bool had_error = PyErr_Occurred() != nullptr;
        a.ldelete(loc, name, H5P_DEFAULT);
        if (had_error) raise_pending();
        return refused();
    }
    return Outcome::done;
}

}  // namespace zizozova::bind::hdf5
