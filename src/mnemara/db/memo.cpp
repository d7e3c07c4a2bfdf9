// The read-only database's memo of decoded tables.
#include "mnemara/db/memo.hpp"

#include <cstring>
#include <string>
#include <unordered_map>

#include "mnemara/db/keys.hpp"
#include "mnemara/db/store.hpp"
#include "mnemara/db/writeback.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

// Keeps decoded tables in a C++ object owned by a capsule in the handle's `_memo` attribute, and
// answers reads and searches from it. A lookup tries the memo first, reads the file on a miss and
// keeps the outcome, including the fact that a table is absent. For a search, memo_resolve_layers
// turns picks into table pointers, and merge_sample then scores one sample from that resolved data
// alone. A writable handle's memo has to pass a MemoCheck in the current call before memo_of hands
// it out; a read-only one needs no check.
constexpr const char* capsule_name = "zizozova.ReadMemo";

void delete_memo(PyObject* capsule) noexcept {
    // Pure C++ teardown: no Python code runs from here.
    delete static_cast<ReadMemo*>(PyCapsule_GetPointer(capsule, capsule_name));
}

/// Whether HDF5 keeps writers out of a file this process holds open read-only.
bool writers_locked_out(nb::handle file, nb::handle driver_kwargs) {
    // SWMR mode exists to let a writer change the file while others read it, so decoded tables
    // could go stale.
    if (nb::object swmr = nb::getattr(file, "swmr_mode", nb::none()); truthy(swmr)) return false;
    nb::object locking = nb::none();
    if (PyDict_Check(driver_kwargs.ptr()))
        if (PyObject* v = PyDict_GetItemString(driver_kwargs.ptr(), "locking"))
            locking = nb::borrow(v);
    // An explicit `locking` option wins; the environment variable is consulted only when the
    // option is absent or None.
    if (locking.is_none()) {
        nb::object env =
            nb::handle(state().os).attr("environ").attr("get")("HDF5_USE_FILE_LOCKING", "");
        const std::string e = nb::str(env).c_str();
        return e != "FALSE" && e != "0";
    }
    if (PyUnicode_Check(locking.ptr())) {
        const std::string l = nb::str(locking).c_str();
        return l != "false" && l != "FALSE";
    }
    return truthy(locking);
}

// Copies into fresh arrays, so a caller that changes the returned Table cannot alter the kept one.
nb::object table_from_memo(const core::MemoTable& t) {
    auto& st = state();
    std::byte *pi = nullptr, *pv = nullptr;
    nb::object idxs = new_array(dtype_of(t.type), t.count(), &pi);
    nb::object vals = new_array(st.float32, t.count(), &pv);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    // `idxs` is already counted in bytes, while `vals` is counted in floats and needs the sizeof.
    if (!t.idxs.empty()) std::memcpy(pi, t.idxs.data(), t.idxs.size());
    if (!t.vals.empty()) std::memcpy(pv, t.vals.data(), t.vals.size() * sizeof(float));
    return call(reinterpret_cast<PyObject*>(st.table_type), {idxs.ptr(), vals.ptr()});
}

/// The decoded form of a table just read from its record (flushed, plain arrays).
core::MemoRef memo_from_table(nb::handle table) {
    nb::object idxs_obj = table.attr("idxs"), vals_obj = table.attr("vals");
    ArrayView idxs, vals;
    idxs.borrow(idxs_obj, "idxs");
    const auto type = index_type_of(idxs.elem);
    if (idxs.ndim != 1 || !type) raise(PyExc_AssertionError, msg::internal);
    borrow_exact(vals, vals_obj, "vals", ElemKind::float32);
    if (idxs.size != vals.size) raise(PyExc_AssertionError, msg::internal);
    auto t = std::make_shared<core::MemoTable>();
    t->present = true;
    t->type = *type;
    // The indices are kept as raw bytes in their stored width: three uint16 indices take 6 bytes,
    // three uint64 ones 24.
    t->idxs.assign(idxs.data, idxs.data + idxs.size * core::width_of(*type));
    const auto v = vals.as<float>();
    t->vals.assign(v.begin(), v.end());
    return t;
}

// A default MemoTable stands for "the file has no such table"; keeping it saves asking the file
// again for the same key.
core::MemoRef absent_table() { return std::make_shared<core::MemoTable>(); }

std::string utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) raise_pending();
    return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

void attach_memo(nb::handle self, nb::handle file, nb::handle driver_kwargs) {
    const bool read_only = nb::str(file.attr("mode")).equal(nb::str("r"));
    nb::object store_keep;
    const bool journaled = block_owner_of(self, store_keep) != nullptr;
    // The two kinds of handle qualify differently: a read-only one needs writers locked out, a
    // writable one needs a journaled store.
    if (read_only ? !writers_locked_out(file, driver_kwargs) : !journaled) {
        self.attr("_memo") = nb::none();
        return;
    }
    auto* memo = new ReadMemo(default_memo_limit);
    memo->writable = !read_only;
    PyObject* cap = PyCapsule_New(memo, capsule_name, &delete_memo);
    // Until the capsule exists nothing else owns the memo, so it is deleted by hand here;
    // afterwards delete_memo does it.
    if (!cap) {
        delete memo;
        raise_pending();
    }
    self.attr("_memo") = nb::steal(cap);
}

namespace {

// Looks in the instance dictionary directly, so no attribute hook of a subclass runs. The name
// check on the capsule guards the cast: a foreign object under `_memo` gives null.
ReadMemo* any_memo_of(nb::handle self, nb::object& keep) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object dict = nb::steal(d);
    PyObject* cap = PyDict_GetItemString(dict.ptr(), "_memo");  // borrowed
    if (!cap || !PyCapsule_CheckExact(cap) || !PyCapsule_IsValid(cap, capsule_name)) return nullptr;
    keep = nb::borrow(cap);
    return static_cast<ReadMemo*>(PyCapsule_GetPointer(cap, capsule_name));
}

}  // namespace

ReadMemo* unchecked_memo_of(nb::handle self, nb::object& keep) { return any_memo_of(self, keep); }

ReadMemo* memo_of(nb::handle self, nb::object& keep) {
    ReadMemo* m = any_memo_of(self, keep);
    // A writable memo counts as missing unless a MemoCheck has set `checked`, so callers fall back
    // to their no-memo path.
    return m && (!m->writable || m->checked) ? m : nullptr;
}

MemoCheck::MemoCheck(nb::handle self) : self_(self) {
    memo_ = any_memo_of(self, keep_);
    if (!memo_ || !memo_->writable) {
        memo_ = nullptr;
        return;
    }
    // Remembered so that a check nested inside another call's check gives back the outer state
    // when it ends, instead of switching the memo off for the rest of that call.
    before_ = memo_->checked;
    again();
}

MemoCheck::~MemoCheck() {
    if (memo_) memo_->checked = before_;
}

void MemoCheck::again() {
    if (!memo_) return;
    // Cleared first, so that an exception or an early return below leaves the memo refusing to
    // serve.
    memo_->checked = false;  // until the file is seen unchanged
    const auto now = store_change_stamp(self_);
    if (!now) return;  // closed meanwhile
    if (memo_->stamp != now) {
        // The first fill has no earlier stamp and does not count as emptied. Once true, the flag
        // stays true for this object's life.
        emptied_ = emptied_ || memo_->stamp.has_value();
        memo_->clear();
        // Set after clear(), which resets the stamp as well.
        memo_->stamp = now;
    }
    memo_->checked = true;
}

void release_memo(nb::handle self) {
    nb::object keep;
    // Goes past the `checked` test, so a writable memo is emptied outside a MemoCheck too. The
    // capsule itself stays in place.
    if (ReadMemo* m = any_memo_of(self, keep)) m->clear();
}

/// The stored table of `key` decoded straight from its record into the memo's form, without
/// a Table in between; a record that does not decode goes the Table's way, which raises.
core::MemoRef read_memo_table(nb::handle file, nb::handle key) {
    std::optional<nb::object> arr = read_record_of(file, key);
    if (!arr) return absent_table();
    auto t = std::make_shared<core::MemoTable>();
    {
        Buffer b;
        b.acquire(*arr, PyBUF_SIMPLE);
        const std::span<std::uint8_t> bytes = b.bytes();
        if (core::memo_table_from_record(
                {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, *t) ==
            core::RecordError::ok)
            return t;
    }
    // Reached after the buffer above is released; the partly filled `t` is dropped.
    std::optional<nb::object> table = read_table(file, key);
    return table ? memo_from_table(*table) : absent_table();
}

std::optional<nb::object> memo_read_table(ReadMemo& memo, nb::handle file, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return read_table(file, key);  // the store's TypeError
    const std::string text = utf8_of(key);
    if (core::MemoRef hit = memo.tables.find(text)) {
        if (!hit->present) return std::nullopt;
        return table_from_memo(*hit);
    }
    core::MemoRef m = read_memo_table(file, key);
    memo.tables.insert(text, m);
    // `m` is a shared reference, so it stays usable whatever the memo does with its own copy.
    if (!m->present) return std::nullopt;
    return table_from_memo(*m);
}

core::MemoRef memo_resolve(ReadMemo& memo, nb::handle file, const std::string& key_text,
                           nb::handle name_text, std::int64_t unit) {
    if (core::MemoRef hit = memo.tables.find(key_text)) return hit;
    nb::object key = table_key(name_text, unit);
    core::MemoRef m = read_memo_table(file, key);
    memo.tables.insert(key_text, m);
    return m;
}

Resolved memo_resolve_layers(ReadMemo& memo, nb::handle file,
                             const std::vector<LayerPick>& layers) {
    Resolved r;
    r.layers.resize(layers.size());
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const LayerPick& layer = layers[l];
        ResolvedLayer& out = r.layers[l];
        out.per_row = layer.per_row;
        const std::size_t rows = layer.unit.size();  // every pick of every row
        out.table.resize(rows);
        out.query.resize(rows);
        // Units repeat across rows: one key and one lookup per unit and call.
        std::unordered_map<std::int64_t, const core::MemoTable*> seen;
        const std::string name = utf8_of(layer.name_text);
        for (std::size_t i = 0; i < rows; ++i) {
            out.query[i] = static_cast<float>(layer.value[i]);
            auto it = seen.find(layer.unit[i]);
            if (it == seen.end()) {
                const std::string key = table_key_text(name, layer.unit[i]);
                core::MemoRef t = memo_resolve(memo, file, key, layer.name_text, layer.unit[i]);
                // The raw pointer is taken before `t` is moved into `keep`; the move passes on
                // ownership and leaves the table where it is. For units 5, 9, 5 there are two
                // lookups, `keep` gains two entries, and picks 0 and 2 share one pointer.
                it = seen.emplace(layer.unit[i], t->present ? t.get() : nullptr).first;
                r.keep.push_back(std::move(t));
            }
            out.table[i] = it->second;
        }
    }
    return r;
}

namespace {

template <class T>
void add_window(const core::MemoTable& t, core::Window w, float q, float weight,
                core::ScoreMerger& merger) {
    const std::byte* idx = t.idxs.data();
    for (std::size_t j = w.lo; j < w.hi; ++j) {
        T i;
        // Copied out because the indices are a plain byte array. The window is half-open: lo 3 and
        // hi 5 with uint32 read entries 3 and 4, which are bytes 12 to 19.
        std::memcpy(&i, idx + j * sizeof(T), sizeof(T));
        merger.add(i, weight * core::nearness_score(t.vals[j], q));
    }
}

}  // namespace

void merge_sample(const Resolved& r, std::size_t i, std::int32_t count, std::int32_t best,
                  core::ScoreMerger& merger) {
    // Callers with many samples can compute the weights once and use the overload below, which
    // skips this allocation.
    std::vector<float> weights(r.layers.size());
    for (std::size_t l = 0; l < weights.size(); ++l) weights[l] = core::position_weight(l);
    merge_sample(r, i, count, best, weights, merger);
}

void merge_sample(const Resolved& r, std::size_t i, std::int32_t count, std::int32_t best,
                  std::span<const float> weights, core::ScoreMerger& merger) {
    merger.clear();
    for (std::size_t l = 0; l < r.layers.size() && l < weights.size(); ++l) {
        const ResolvedLayer& layer = r.layers[l];
        // Picks are row-major: sample 2 with 3 picks per row covers entries 6, 7 and 8.
        const std::size_t from = i * layer.per_row, to = from + layer.per_row;
        if (to > layer.table.size()) continue;  // a one-row layer beside a longer first one
        for (std::size_t j = from; j < to; ++j) {
            const core::MemoTable* t = layer.table[j];
            // A unit without a table adds nothing, and the sample's other picks keep their full
            // weight.
            if (!t) continue;
            const float q = layer.query[j];
            const core::Window w = core::nearest_window(t->vals, q, count);
            // The index width is chosen once per table, so the loop over entries has no branch on
            // it.
            switch (t->type) {
            case core::IndexType::uint16:
                add_window<std::uint16_t>(*t, w, q, weights[l], merger);
                break;
            case core::IndexType::uint32:
                add_window<std::uint32_t>(*t, w, q, weights[l], merger);
                break;
            default: add_window<std::uint64_t>(*t, w, q, weights[l], merger); break;
            }
        }
    }
    // Cut only after every layer is in, since an index that is weak in one layer can still gain
    // from later ones.
    merger.keep_best(best);
}

nb::object memo_limit_get(nb::handle self) {
    nb::object keep;
    ReadMemo* m = memo_of(self, keep);
    // Reports 0 when no memo can serve, which includes a writable one outside a MemoCheck.
    return steal_or_raise(PyLong_FromSize_t(m ? m->tables.limit() : 0));
}

void memo_limit_set(nb::handle self, nb::handle value) {
    nb::object keep;
    ReadMemo* m = memo_of(self, keep);
    if (!m) raise(PyExc_ValueError, msg::read_cache_writable);
    // bool is a subclass of int and would pass the index test, so it is refused by name.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, msg::read_cache_limit_type, type_name_of(value));
    nb::object as_int = steal_or_raise(PyNumber_Index(value.ptr()));
    const unsigned long long n = PyLong_AsUnsignedLongLong(as_int.ptr());
    // The all-ones result is both the error marker and a legal value, so the pending exception
    // decides. Negative and too large numbers end up here and become a ValueError.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_ValueError, msg::read_cache_limit_range, repr_text(value));
    }
    // Re-fetched: the conversion above may have run the caller's __index__.
    m = memo_of(self, keep);
    if (!m) raise(PyExc_ValueError, msg::read_cache_writable);
    m->tables.set_limit(static_cast<std::size_t>(n));
}

nb::object memo_nbytes_get(nb::handle self) {
    nb::object keep;
    ReadMemo* m = memo_of(self, keep);
    return steal_or_raise(PyLong_FromSize_t(m ? m->tables.nbytes() : 0));
}

}  // namespace zizozova::bind
