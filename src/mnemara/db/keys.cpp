// Table keys: the rule that names a layer's unit table, and the checks that keep two
// layers' tables from colliding in the file.
#include "mnemara/db/keys.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// A table key split into the group names HDF5 sees (empty parts dropped, as HDF5 does).
std::vector<std::string> key_parts(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string::npos) end = key.size();
        if (end > start) parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

/// What the file holds at `path`: 0 nothing, 1 a dataset, 2 a group (or another object).
int stored_kind(nb::handle file, const std::string& path) {
    nb::object got = file.attr("get")(nb::str(path.c_str()), "getclass"_a = true);
    if (got.is_none()) return 0;
    return got.is(nb::handle(state().h5py_dataset)) ? 1 : 2;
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

nb::object table_key(nb::handle name_text, std::int64_t unit) {
    return steal_or_raise(
        PyUnicode_FromFormat("table_%U_%lld", name_text.ptr(), static_cast<long long>(unit)));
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
            if (tables.count(prefix) || stored_kind(file, prefix) == 1) conflict(keys[i], prefix);
        }
    }
}

/// The first table (dataset) inside the group stored at `key`, or None.
nb::object table_inside(nb::handle file, nb::handle key) {
    nb::object obj = file.attr("get")(key);
    if (obj.is_none() || !nb::isinstance(obj, nb::handle(state().h5py_group))) return nb::none();
    nb::handle dataset = state().h5py_dataset;
    nb::object first = nb::cpp_function([dataset](nb::handle name, nb::handle o) -> nb::object {
        return nb::isinstance(o, dataset) ? nb::borrow(name) : nb::none();
    });
    nb::object name = obj.attr("visititems")(first);
    if (name.is_none()) return name;
    return steal_or_raise(PyUnicode_FromFormat("%U/%U", key.ptr(), name.ptr()));
}

/// The stored tables' keys, in the file's creation order where every group tracks it.
std::vector<std::string> stored_keys(nb::handle file) {
    const State& st = state();
    const long dataset = nb::cast<long>(nb::handle(st.h5o_dataset));
    std::vector<std::string> names;
    nb::object visit = nb::cpp_function([&names, dataset](nb::bytes name, nb::handle info) {
        if (nb::cast<long>(info.attr("type")) == dataset)
            names.emplace_back(name.c_str(), name.size());
    });
    nb::object fid = file.attr("id");
    try {
        nb::handle(st.h5o_visit)(fid, visit, "idx_type"_a = nb::handle(st.index_crt_order),
                                 "info"_a = true);
    } catch (nb::python_error& e) {
        // Some group does not track creation order: name order then.
        if (!e.matches(PyExc_Exception)) throw;
        names.clear();
        nb::handle(st.h5o_visit)(fid, visit, "info"_a = true);
    }
    return names;
}

}  // namespace zizozova::bind
