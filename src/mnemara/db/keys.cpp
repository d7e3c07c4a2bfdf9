// Table keys: the rule that names a layer's unit table, and the checks that keep two
// layers' tables from colliding in the file.
#include "mnemara/db/keys.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "mnemara/db/h5file.hpp"
#include "mnemara/db/hdf5.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// A table key split into the group names HDF5 sees (empty parts dropped, as HDF5 does).
std::vector<std::string> key_parts(const std::string& key) {
    std::vector<std::string> parts;
    for (std::string_view p : hdf5::path_parts(key)) parts.emplace_back(p);
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

/// Whether the file holds a dataset at `path` (through hard links only: a link is never
/// followed out of the file to answer).
bool stored_dataset(nb::handle file, const std::string& path) {
    return h5file::holds(file, path) == h5file::Holds::dataset;
}

}  // namespace

void check_layer_name(nb::handle name, nb::handle name_text) {
    // HDF5 would cut the table's name at the NUL, merging layers and losing the unit.
    if (PyUnicode_FindChar(name_text.ptr(), 0, 0, PY_SSIZE_T_MAX, 1) != -1)
        raise(PyExc_ValueError, msg::layer_name_nul, repr_text(name));
}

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

std::int64_t unit_of_key(const std::string& key) {
    std::int64_t u = 0;
    for (std::size_t i = key.rfind('_') + 1; i < key.size(); ++i) {
        if (u > (INT64_MAX - 9) / 10) return INT64_MAX;
        u = u * 10 + (key[i] - '0');
    }
    return u;
}

nb::object table_key(nb::handle name_text, std::int64_t unit) {
    return steal_or_raise(
        PyUnicode_FromFormat("table_%U_%lld", name_text.ptr(), static_cast<long long>(unit)));
}

std::string table_key_text(std::string_view layer_utf8, std::int64_t unit) {
    std::string key = "table_";
    key.append(layer_utf8);
    key += '_';
    key += std::to_string(unit);
    return key;
}

/// A slash in a key makes groups: refuses, before anything is filed, keys of this call that
/// need a group where a table is stored (in the file or by this call) or a table where a
/// group of tables stands, naming both keys.
void check_key_paths(nb::handle file, nb::dict cache, const std::vector<nb::object>& keys) {
    // Most calls have no slash at all: found without building a string per key.
    const auto has_slash = [](nb::handle key) {
        if (!PyUnicode_Check(key.ptr())) return true;  // judged the long way
        const Py_ssize_t at =
            PyUnicode_FindChar(key.ptr(), '/', 0, PyUnicode_GET_LENGTH(key.ptr()), 1);
        if (at == -2) raise_pending();
        return at >= 0;
    };
    if (std::none_of(keys.begin(), keys.end(), has_slash)) return;
    std::unordered_map<std::string, std::size_t> tables;  // normalised path -> key index
    std::vector<std::vector<std::string>> parts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string k = nb::str(keys[i]).c_str();
        parts[i] = key_parts(k);
        tables.emplace(join_parts(parts[i], parts[i].size()), i);
    }
    const auto conflict = [](nb::handle key, const std::string& other) {
        raise(PyExc_ValueError, msg::key_is_table, repr_text(key),
              repr_text(nb::str(other.c_str())));
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (PyDict_Contains(cache.ptr(), keys[i].ptr()) == 1) continue;
        for (std::size_t n = 1; n < parts[i].size(); ++n) {
            const std::string prefix = join_parts(parts[i], n);
            if (tables.count(prefix) || stored_dataset(file, prefix)) conflict(keys[i], prefix);
        }
    }
}

/// The first table inside the group stored at `key`, or None.
nb::object table_inside(nb::handle file, nb::handle key) {
    const std::optional<std::string> k = utf8(key);
    if (!k || h5file::holds(file, *k) != h5file::Holds::group) return nb::none();
    const std::vector<std::string_view> parts = hdf5::path_parts(*k);
    std::string prefix;
    for (std::string_view p : parts) (prefix += p) += '/';
    for (const std::string& path : h5file::table_paths(file))
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
            return steal_or_raise(PyUnicode_FromFormat(
                "%U/%U", key.ptr(), h5file::name_text(file, path.substr(prefix.size())).ptr()));
    return nb::none();
}

/// The stored tables' keys, in the file's creation order where every group tracks it.
std::vector<std::string> stored_keys(nb::handle file) { return h5file::table_paths(file); }

nb::object stored_text(std::string_view utf8) {
    return steal_or_raise(
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape"));
}

std::vector<std::string> stored_layer_names(nb::handle file) {
    std::vector<std::string> names;
    for (const std::string& key : stored_keys(file)) {
        const auto l = layer_of_key(key);
        if (!l) continue;
        bool seen = false;
        for (const std::string& n : names) seen = seen || n == *l;
        if (!seen) names.emplace_back(*l);
    }
    return names;
}

void raise_unknown_layer(PyObject* type, nb::handle layer, const std::vector<std::string>& stored) {
    nb::list names;
    for (const std::string& n : stored) names.append(stored_text(n));
    raise(type, msg::unknown_layer, repr_text(layer), repr_text(names));
}

}  // namespace zizozova::bind
