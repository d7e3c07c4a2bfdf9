// The record of the unit counts layers were filed with: a JSON object in the root attribute
// "units", layer name -> the counts seen (one, unless a layer was filed with arrays of
// different widths). Files without it, written before it existed or by other tools, still
// open and search; their queries are checked against the stored table names alone.
#include "mnemara/db/layer_units.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "mnemara/db/keys.hpp"
#include "mnemara/db/memo.hpp"
#include "mnemara/support/convert.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

constexpr const char* attribute = "units";
/// Kept well under the 64 KiB an attribute may take in an object header; a record that would
/// grow past it is not grown (the table names still tell the lower bound).
constexpr std::size_t max_record_bytes = 60000;

using Record = std::map<std::string, std::vector<std::int64_t>>;

/// What a reader takes before parsing: the writer never stores more than max_record_bytes,
/// and a record nests two levels (an object of lists).
constexpr Py_ssize_t max_read_chars = 1 << 20;
constexpr int max_depth = 32;

/// The deepest nesting of arrays and objects in JSON `text` (outside its strings), counted
/// without parsing it.
int json_depth(nb::handle text) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

/// The record as stored: nothing when absent; `ours` false when the attribute holds
/// something else. ValueError naming the file for a text too large or too deeply nested
/// to be a record, which is not parsed (the parser would recurse once per level).
std::optional<Record> read_record(nb::handle file, bool& ours) {
    ours = true;
    nb::object text = file.attr("attrs").attr("get")(attribute);
    if (text.is_none()) return std::nullopt;
    ours = false;
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    const Py_ssize_t chars = PyUnicode_GET_LENGTH(text.ptr());
    if (chars > max_read_chars)
        raise(PyExc_ValueError, msg::units_too_large, repr_text(file.attr("filename")), chars,
              max_read_chars);
    if (json_depth(text) > max_depth)
        raise(PyExc_ValueError, msg::units_too_deep, repr_text(file.attr("filename")), max_depth);
    nb::object parsed;
    try {
        parsed = call(state().json_loads, {text.ptr()});
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (!PyDict_Check(parsed.ptr())) return std::nullopt;
    Record out;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(parsed.ptr(), &pos, &k, &v)) {
        const auto name = utf8(k);
        if (!name || !PyList_Check(v)) return std::nullopt;
        std::vector<std::int64_t> counts;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            PyObject* c = PyList_GET_ITEM(v, i);
            if (!PyLong_CheckExact(c)) return std::nullopt;
            const long long n = PyLong_AsLongLong(c);
            if (n == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
            counts.push_back(n);
        }
        out[*name] = std::move(counts);
    }
    ours = true;
    return out;
}

void write_record(nb::handle file, const Record& rec) {
    nb::dict d;
    for (const auto& [name, counts] : rec) {
        nb::list l;
        for (std::int64_t c : counts) l.append(c);
        d[steal_or_raise(
            PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr))] = l;
    }
    nb::object text = call(state().json_dumps, {d.ptr()});
    if (static_cast<std::size_t>(nb::len(text)) > max_record_bytes) return;
    file.attr("attrs")[attribute] = text;
}

std::string counts_text(const std::vector<std::int64_t>& counts) {
    std::string out;
    for (std::size_t i = 0; i < counts.size(); ++i)
        out += (i ? (i + 1 == counts.size() ? " or " : ", ") : "") + std::to_string(counts[i]);
    return out;
}

}  // namespace

void record_units(nb::handle file, const std::vector<LayerPick>& layers, UnitsRecorded* known) {
    if (known && std::all_of(layers.begin(), layers.end(), [&](const LayerPick& l) {
            if (l.unit.empty()) return true;
            const auto name = utf8(l.name_text);
            return name && known->count({*name, static_cast<std::int64_t>(l.units)}) != 0;
        }))
        return;
    bool ours = true;
    std::optional<Record> rec = read_record(file, ours);
    if (!ours) return;
    if (!rec) rec.emplace();
    bool changed = false;
    for (const LayerPick& l : layers) {
        if (l.unit.empty()) continue;
        const auto name = utf8(l.name_text);
        if (!name) continue;
        auto& counts = (*rec)[*name];
        const auto units = static_cast<std::int64_t>(l.units);
        if (std::find(counts.begin(), counts.end(), units) != counts.end()) continue;
        counts.push_back(units);
        std::sort(counts.begin(), counts.end());
        changed = true;
    }
    if (changed) write_record(file, *rec);
    if (!known) return;
    for (const auto& [name, counts] : *rec)
        for (const std::int64_t units : counts) known->emplace(name, units);
}

void forget_layers(nb::handle file, const std::unordered_set<std::string>& remaining) {
    bool ours = true;
    std::optional<Record> rec = read_record(file, ours);
    if (!rec) return;
    bool changed = false;
    for (auto it = rec->begin(); it != rec->end();) {
        if (remaining.count(it->first)) {
            ++it;
        } else {
            it = rec->erase(it);
            changed = true;
        }
    }
    if (!changed) return;
    if (rec->empty())
        file.attr("attrs").attr("__delitem__")(attribute);
    else
        write_record(file, *rec);
}

void merge_unit_records(const std::vector<nb::object>& sources, nb::handle out) {
    Record merged;
    for (const nb::object& file : sources) {
        bool ours = true;
        std::optional<Record> rec = read_record(file, ours);
        if (!rec) {
            if (!ours || !stored_layer_names(file).empty()) return;
            continue;
        }
        for (auto& [name, counts] : *rec) {
            auto& to = merged[name];
            for (std::int64_t c : counts)
                if (std::find(to.begin(), to.end(), c) == to.end()) to.push_back(c);
            std::sort(to.begin(), to.end());
        }
    }
    if (!merged.empty()) write_record(out, merged);
}

StoredLayers stored_layers(nb::handle file) {
    StoredLayers out;
    for (const std::string& key : stored_keys(file)) {
        const auto layer = layer_of_key(key);
        if (!layer) continue;
        const std::string name(*layer);
        auto [it, fresh] = out.facts.try_emplace(name);
        if (fresh) out.names.push_back(name);
        it->second.max_unit = std::max(it->second.max_unit, unit_of_key(key));
    }
    bool ours = true;
    if (auto rec = read_record(file, ours))
        for (auto& [name, counts] : *rec)
            if (auto it = out.facts.find(name); it != out.facts.end()) it->second.filed = counts;
    return out;
}

void check_query_layers(nb::handle self, const std::vector<LayerPick>& layers) {
    if (layers.empty()) return;
    nb::object file = self.attr("file");
    nb::object keep;
    std::optional<StoredLayers> fresh;
    const StoredLayers* known = nullptr;
    ReadMemo* memo = memo_of(self, keep);
    // A writable handle's memo keeps what the record told, while the file is unchanged and
    // the cache empty, for queries of layers the record holds.
    const auto recorded_in = [&layers](const StoredLayers& s) {
        for (const LayerPick& l : layers) {
            const auto name = utf8(l.name_text);
            if (!name || !s.facts.count(*name)) return false;
        }
        return true;
    };
    const bool cache_empty = [&] {
        nb::object cache = self.attr("cache");
        return PyDict_Check(cache.ptr()) && PyDict_GET_SIZE(cache.ptr()) == 0;
    }();
    if (memo && memo->writable && memo->layers && cache_empty && recorded_in(*memo->layers)) {
        known = &*memo->layers;
    } else if (memo && !memo->writable) {
        if (!memo->layers) {
            StoredLayers s = stored_layers(file);
            memo = memo_of(self, keep);  // Python ran: look again
            if (memo)
                memo->layers.emplace(std::move(s));
            else
                fresh.emplace(std::move(s));
        }
        known = memo ? &*memo->layers : &*fresh;
    } else {
        // A writable file: the record answers for the layers it holds without a walk of the
        // table names, which only a layer it lacks needs.
        bool ours = true;
        std::optional<Record> rec = read_record(file, ours);
        bool all_recorded = rec.has_value();
        if (rec)
            for (const LayerPick& l : layers) {
                const auto name = utf8(l.name_text);
                all_recorded = all_recorded && name && rec->count(*name);
            }
        if (all_recorded) {
            fresh.emplace();
            for (auto& [name, counts] : *rec) fresh->facts[name].filed = counts;
            if (cache_empty && (memo = memo_of(self, keep)) && memo->writable)  // Python ran
                memo->layers = *fresh;
        } else {
            fresh.emplace(stored_layers(file));
        }
        // Tables a transaction (or a caller) holds in the cache count as stored.
        nb::object cache = self.attr("cache");
        if (PyDict_Check(cache.ptr()))
            for (nb::handle key : nb::list(cache.attr("keys")())) {
                const auto text = utf8(key);
                const auto layer = text ? layer_of_key(*text) : std::nullopt;
                if (!layer) continue;
                auto [it, added] = fresh->facts.try_emplace(std::string(*layer));
                if (added) fresh->names.emplace_back(*layer);
                it->second.max_unit = std::max(it->second.max_unit, unit_of_key(*text));
            }
        known = &*fresh;
    }
    for (const LayerPick& l : layers) {
        const auto name = utf8(l.name_text);
        const auto it = name ? known->facts.find(*name) : known->facts.end();
        // Only a walk of the table names finds a layer missing, and it lists them all.
        if (it == known->facts.end()) raise_unknown_layer(PyExc_ValueError, l.name, known->names);
        const LayerFacts& f = it->second;
        const auto units = static_cast<std::int64_t>(l.units);
        if (!f.filed.empty()) {
            if (std::find(f.filed.begin(), f.filed.end(), units) == f.filed.end())
                raise(PyExc_ValueError, msg::query_units_filed, repr_text(l.name),
                      counts_text(f.filed), units);
        } else if (f.max_unit >= units) {
            raise(PyExc_ValueError, msg::query_units_below, repr_text(l.name), f.max_unit, units);
        }
    }
}

}  // namespace zizozova::bind
