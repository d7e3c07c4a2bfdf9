// Direct per-table calls into h5py's own HDF5 library, resolved at import.
#include "mnemara/db/hdf5.hpp"

#include <dlfcn.h>

#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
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
    const hid_t* native_uint8 = nullptr;  // H5T_NATIVE_UINT8_g, set when h5py opened the library
};

Api g_api;
bool g_resolved = false;
bool g_enabled = false;
hid_t g_lcpl = -1;  // h5py's link-creation list the store uses: intermediate groups, UTF-8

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

/// The versions this path was tested on: 1.10 to 1.14 (hid_t 64-bit) and 2.x, whose ABI
/// HDF5 keeps within the major version.
bool version_supported() {
    unsigned major = 0, minor = 0, release = 0;
    if (g_api.get_libversion(&major, &minor, &release) < 0) return false;
    return (major == 1 && minor >= 10 && minor <= 14) || major == 2;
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

}  // namespace

void init(nb::module_& m) {
    // h5py's extension modules are linked against its library: a lookup through one of them
    // finds that copy, whatever else the process has loaded. RTLD_NOLOAD: nothing new is
    // loaded, the module is only found.
    nb::object defs_file = nb::module_::import_("h5py.defs").attr("__file__");
    const std::string path = nb::str(defs_file).c_str();
    if (void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        g_resolved = resolve_all(lib) && version_supported();
        dlclose(lib);  // h5py keeps the module loaded; this only drops our reference
    }
    if (g_resolved) g_lcpl = id_of(state().lcpl);
    g_enabled = g_resolved;
    m.def(
        "_direct_hdf5",
        [](nb::handle on) {
            if (!on.is_none()) g_enabled = truthy(on) && g_resolved;
            return g_enabled;
        },
        nb::arg("enabled").none() = nb::none(),
        "Whether table I/O calls HDF5 directly (False: through h5py). With a bool, switches it\n"
        "(on only where the library could be resolved). For tests and benchmarks.");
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

Outcome read_record(std::int64_t loc, const char* name, nb::object& out) {
    const Api& a = g_api;
    Id ds(a.dopen2(loc, name, H5P_DEFAULT), a.dclose);
    if (!ds.valid()) {
        const htri_t exists = a.lexists(loc, name, H5P_DEFAULT);
        if (exists == 0) {
            a.eclear2(H5E_DEFAULT);
            return Outcome::absent;
        }
        return refused();  // present but not a dataset, or the library could not tell
    }
    Id space(a.dget_space(ds.get()), a.sclose);
    if (!space.valid() || a.sget_simple_extent_ndims(space.get()) != 1) return refused();
    hsize_t n = 0;
    if (a.sget_simple_extent_dims(space.get(), &n, nullptr) != 1) return refused();
    Id type(a.dget_type(ds.get()), a.tclose);
    if (!type.valid() || a.tequal(type.get(), *a.native_uint8) <= 0) return refused();
    if (n > static_cast<hsize_t>(PY_SSIZE_T_MAX)) return refused();
    std::byte* data = nullptr;
    out = new_array(state().uint8, static_cast<std::size_t>(n), &data);
    if (n == 0) return Outcome::done;
    if (a.dread(ds.get(), *a.native_uint8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        return refused();
    return Outcome::done;
}

Outcome remove_if_present(std::int64_t loc, const char* name) {
    const Api& a = g_api;
    const htri_t exists = a.lexists(loc, name, H5P_DEFAULT);
    if (exists < 0) return refused();
    if (exists > 0 && a.ldelete(loc, name, H5P_DEFAULT) < 0) return refused();
    return Outcome::done;
}

Outcome replace_record(std::int64_t loc, const char* name, std::span<const std::uint8_t> bytes) {
    const Api& a = g_api;
    if (remove_if_present(loc, name) != Outcome::done) return Outcome::fallback;
    const hsize_t n = bytes.size();
    Id space(a.screate_simple(1, &n, nullptr), a.sclose);
    if (!space.valid()) return refused();
    Id ds(a.dcreate2(loc, name, *a.native_uint8, space.get(), g_lcpl, H5P_DEFAULT, H5P_DEFAULT),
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
