// Recordings into the database: DB.add_recording files a Recorder's reductions through the
// same filing as DB.add, DB.recorder makes a Recorder with the file's settings, DB.add_batches
// runs a model over batches and files them in transactions.
#include "mnemara/db/recorded.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mnemara/db/cache.hpp"
#include "mnemara/db/filing.hpp"
#include "mnemara/db/keys.hpp"
#include "mnemara/db/transaction.hpp"
#include "mnemara/db/units_per_sample.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

/// One array of an entry copied out row-major, after its type, element kind and axes are
/// checked: (rows,) or (rows, cols).
template <class T> struct Copied {
    std::vector<T> data;
    // `cols` stays 1 for a one-axis array, so (rows,) and (rows, 1) hold the same data and only
    // `ndim` tells them apart.
    Py_ssize_t rows = 0, cols = 1;
    int ndim = 0;
};

// Reads through the buffer protocol into a vector of its own, so the result stays valid after the
// buffer is released and later writes to the array cannot change values already checked.
template <class T>
Copied<T> copy_entry_array(nb::handle arr, ElemKind want, const char* what, const char* dtype,
                           nb::handle name) {
    if (!PyObject_TypeCheck(arr.ptr(), state().ndarray))
        raise(PyExc_TypeError, msg::recording_array_type, what, repr_text(name), type_name_of(arr));
    Buffer buf;
    buf.acquire(arr, PyBUF_RECORDS_RO);
    const Py_buffer& v = buf.view();
    const auto kind = elem_kind_of(v.format, v.itemsize);
    // The item size is compared as well as the kind, because the memcpy below moves exactly
    // sizeof(T) bytes per element.
    if (!kind || *kind != want || v.itemsize != static_cast<Py_ssize_t>(sizeof(T)) ||
        (v.ndim != 1 && v.ndim != 2))
        raise(PyExc_ValueError, msg::recording_array_form, what, repr_text(name), dtype,
              repr_text(arr.attr("dtype")), v.ndim);
    Copied<T> out;
    out.ndim = v.ndim;
    out.rows = v.shape[0];
    out.cols = v.ndim == 2 ? v.shape[1] : 1;
    // Strides are in bytes and may be negative or leave gaps, as in a sliced or transposed array.
    // With one axis `c` is always 0, so `cs` has no effect.
    const Py_ssize_t rs = v.strides[0], cs = v.ndim == 2 ? v.strides[1] : v.itemsize;
    out.data.resize(static_cast<std::size_t>(out.rows * out.cols));
    const auto* base = static_cast<const std::byte*>(v.buf);
    std::size_t i = 0;
    // In a C-ordered 2 x 3 int64 array rs is 24 and cs is 8, so element (1, 2) is read at byte 40
    // and lands in data[5]. memcpy also copes with unaligned elements.
    for (Py_ssize_t r = 0; r < out.rows; ++r)
        for (Py_ssize_t c = 0; c < out.cols; ++c)
            std::memcpy(&out.data[i++], base + r * rs + c * cs, sizeof(T));
    return out;
}

// The lookup returns a borrowed reference, or null both for a missing key and for a failed lookup.
// PyErr_Occurred tells the two apart: a failure is passed on, a missing entry becomes a ValueError
// naming the layer.
nb::object item_of(nb::handle dict, nb::handle name, const char* what) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (!v) {
        if (PyErr_Occurred()) raise_pending();
        raise(PyExc_ValueError, msg::recording_missing, what, repr_text(name));
    }
    return nb::borrow(v);
}

// The dict check comes first because item_of hands the object straight to the PyDict functions.
nb::object dict_attr(nb::handle rec, const char* what) {
    nb::object d = rec.attr(what);
    if (!PyDict_Check(d.ptr()))
        raise(PyExc_TypeError, msg::recording_attr_type, what, "dict", type_name_of(d));
    return d;
}

}  // namespace

// With no recording type set in the state, every object counts as not a Recording. The instance
// test can run Python code, so its -1 is raised, not read as true.
bool is_recording(nb::handle obj) {
    if (!state().recording_type) return false;
    const int r = PyObject_IsInstance(obj.ptr(), state().recording_type);
    if (r < 0) raise_pending();
    return r != 0;
}

// Turns a Recording into the LayerPicks that reduce_layer would give for raw arrays. Its
// attributes are ordinary Python objects that may have been changed, so each is checked again
// here; the first bad one raises before anything is returned, and nothing is filed from this
// function.
RecordingPicks recording_picks(nb::handle rec, std::size_t per_row) {
    if (!is_recording(rec)) raise(PyExc_TypeError, msg::recording_type, type_name_of(rec));
    RecordingPicks out;
    nb::object bsize = rec.attr("batch_size");
    // bool is a subclass of int in Python, so True would otherwise pass as a batch of 1.
    if (!PyLong_Check(bsize.ptr()) || PyBool_Check(bsize.ptr()))
        raise(PyExc_TypeError, msg::recording_attr_type, "batch_size", "int", type_name_of(bsize));
    out.batch_size = PyLong_AsSsize_t(bsize.ptr());
    // -1 is also a value the conversion can return, so only a pending exception marks a failure; a
    // real -1 is refused on the next line.
    if (out.batch_size == -1 && PyErr_Occurred()) raise_pending();
    if (out.batch_size < 0) raise(PyExc_ValueError, msg::recording_batch, out.batch_size);
    nb::object names_attr = rec.attr("names");
    if (!PyList_Check(names_attr.ptr()))
        raise(PyExc_TypeError, msg::recording_attr_type, "names", "list", type_name_of(names_attr));
    nb::list names = nb::list(names_attr);  // a copy: what is checked is what is filed
    nb::object units = dict_attr(rec, "units"), values = dict_attr(rec, "values"),
               counts = dict_attr(rec, "unit_counts");
    // Catches a name listed twice, which would otherwise yield two picks for one layer.
    nb::object seen = steal_or_raise(PySet_New(nullptr));
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr()))
            raise(PyExc_TypeError, msg::recording_name_type, type_name_of(name));
        if (PySet_Contains(seen.ptr(), name.ptr()) == 1)
            raise(PyExc_ValueError, msg::recording_name_twice, repr_text(name));
        if (PySet_Add(seen.ptr(), name.ptr()) != 0) raise_pending();
        check_layer_name(name, name);
        auto u = copy_entry_array<std::int64_t>(item_of(units, name, "units"), ElemKind::int64,
                                                "units", "int64", name);
        auto v = copy_entry_array<double>(item_of(values, name, "values"), ElemKind::float64,
                                          "values", "float64", name);
        nb::object count_obj = item_of(counts, name, "unit_counts");
        if (!PyLong_Check(count_obj.ptr()) || PyBool_Check(count_obj.ptr()))
            raise(PyExc_TypeError, msg::recording_count_type, repr_text(name),
                  type_name_of(count_obj));
        const long long count = PyLong_AsLongLong(count_obj.ptr());
        if (count == -1 && PyErr_Occurred()) raise_pending();
        if (count < 1) raise(PyExc_ValueError, msg::recording_count, repr_text(name), count);
        // Units and values are paired by position from here on, so their shapes must agree in
        // full, number of axes included.
        if (v.ndim != u.ndim || v.rows != u.rows || v.cols != u.cols)
            raise(PyExc_ValueError, msg::recording_shapes, repr_text(name),
                  repr_text(item_of(units, name, "units").attr("shape")),
                  repr_text(item_of(values, name, "values").attr("shape")));
        // An entry has a row per sample, or a single row whatever the batch size; with a batch of
        // 8, 8 or 1 rows pass and 4 do not.
        if (u.rows != out.batch_size && u.rows != 1)
            raise(PyExc_ValueError, msg::recording_rows, repr_text(name), u.rows, out.batch_size);
        // A one-axis entry has `cols` 1, so it fits only a database that keeps one unit per
        // sample.
        if (static_cast<std::size_t>(u.cols) != per_row)
            raise(PyExc_ValueError, msg::recording_per_row, repr_text(name), u.cols, per_row);
        for (std::size_t i = 0; i < u.data.size(); ++i) {
            // Units count from 0: with a count of 8, units 0 to 7 pass and 8 is refused.
            if (u.data[i] < 0 || u.data[i] >= count)
                raise(PyExc_ValueError, msg::recording_unit_range, repr_text(name), u.data[i],
                      count);
            // A row files a sample once per unit: its picks must be distinct units.
            const std::size_t row_start = i - i % per_row;
            // Compares a pick with the earlier ones of its own row only. With 3 per row, i = 7
            // gives row_start 6, so just the pick at 6 is looked at; the same unit in another row
            // is fine.
            for (std::size_t j = row_start; j < i; ++j)
                if (u.data[j] == u.data[i])
                    raise(PyExc_ValueError, msg::recording_unit_twice, repr_text(name), u.data[i]);
        }
        LayerPick pick;
        pick.name = nb::borrow(name);
        // The names were checked to be text, so key and text are the same object and need no
        // formatting.
        pick.name_text = nb::borrow(name);
        pick.unit = std::move(u.data);
        pick.value = std::move(v.data);
        // The width of the whole layer, not the number of units recorded for it.
        pick.units = static_cast<std::size_t>(count);
        pick.per_row = per_row;
        out.layers.push_back(std::move(pick));
    }
    return out;
}

// Reads a Recording for searching, under the same checks as filing. The units per row come from
// the database, so a recording made with another setting is refused here.
RecordingPicks recording_query(nb::handle self, nb::handle recording) {
    RecordingPicks r = recording_picks(recording, units_per_sample_of(self));
    if (r.layers.empty()) raise(PyExc_ValueError, msg::recording_empty);
    return r;
}

namespace {

void db_add_recording(nb::handle self, nb::handle recording, nb::handle idx) {
    RecordingPicks r = recording_picks(recording, units_per_sample_of(self));
    if (r.layers.empty()) raise(PyExc_ValueError, msg::recording_empty);
    // The recording's own batch size goes with `idx`, which may be a single first index or one
    // index per sample. Filing comes last, after the recording and its indices have been read.
    nb::object seq = sample_index_list(idx, r.batch_size);
    file_picks(self, seq, r.layers);
}

nb::object db_recorder(nb::handle self, nb::handle model, nb::handle layers, nb::kwargs kwargs) {
    // These two settings belong to the database. Taking them from the caller could produce
    // recordings that add_recording then refuses or that were reduced by another rule.
    for (const char* own : {"preprocessor", "units_per_sample"})
        if (PyDict_GetItemString(kwargs.ptr(), own))
            raise(PyExc_TypeError, msg::recorder_own_setting, own);
    // Changes go into a copy; `kwargs` stays as the caller gave it, and is asked again below
    // whether `pred` was passed.
    nb::dict kw = nb::borrow<nb::dict>(steal_or_raise(PyDict_Copy(kwargs.ptr())));
    kw["preprocessor"] = self.attr("preprocessor");
    kw["units_per_sample"] = nb::int_(units_per_sample_of(self));
    nb::object args = nb::make_tuple(model, layers);
    // This first Recorder also serves to list the model's layer names. It is returned as it is
    // unless the stored layers narrow the choice.
    nb::object rec = steal_or_raise(PyObject_Call(state().recorder_type, args.ptr(), kw.ptr()));
    if (!layers.is_none()) return rec;
    // A database that holds tables answers for those layers only: recording the model's
    // others would make every query fail on a layer never filed.
    nb::object stored = self.attr("layers")();
    if (nb::len(stored) == 0) return rec;
    nb::list names = nb::list(rec.attr("layers"));
    nb::list held;
    for (nb::handle n : names) {
        bool keep = PySequence_Contains(stored.ptr(), n.ptr()) == 1;
        // A dict or list output files under "L.key" / "L.0": its layer L is held too.
        nb::str prefix = nb::str("{}.").format(n);
        // A stored "enc.0" keeps model layer "enc", unless "enc.0" is itself a layer of the model:
        // then the table belongs to that layer and says nothing about "enc".
        for (nb::handle s : stored) {
            if (keep) break;
            keep = truthy(s.attr("startswith")(prefix)) &&
                   PySequence_Contains(names.ptr(), s.ptr()) != 1;
        }
        if (keep) held.append(n);
    }
    const bool pred_held = PySequence_Contains(stored.ptr(), state().torch.pred) == 1;
    if (held.size() == 0 && !pred_held) return rec;  // another model's tables: record all
    // An explicit `pred` from the caller wins. Otherwise it is switched off when the database has
    // no table for it, since a query would fail on that layer.
    if (!PyDict_GetItemString(kwargs.ptr(), "pred") && !pred_held) kw["pred"] = nb::bool_(false);
    // `held` may be empty here, when the stored prediction is all that the model and the database
    // share.
    nb::object chosen = nb::make_tuple(model, held);
    return steal_or_raise(PyObject_Call(state().recorder_type, chosen.ptr(), kw.ptr()));
}

/// A batch as (inputs, indices): a pair, or a loader's (x, ..., index) whose last element is
/// the index.
std::pair<nb::object, nb::object> split_batch(nb::handle batch) {
    if (!PyTuple_Check(batch.ptr()) && !PyList_Check(batch.ptr()))
        raise(PyExc_TypeError, msg::batch_form, type_name_of(batch));
    nb::list items = nb::list(batch);
    if (items.size() < 2) raise(PyExc_TypeError, msg::batch_form, type_name_of(batch));
    // Elements between the first and the last are dropped: (x, label, index) gives x and index.
    return {nb::object(items[0]), nb::object(items[items.size() - 1])};
}

/// The sample indices of a batch as a list of ints (a tensor or array through tolist()).
nb::object indices_of(nb::handle indices) {
    const nb::str attr_name("tolist");
    // Tried before the int and sequence cases, so that tensors and arrays become Python ints in
    // one call, not a list of one-element tensors.
    if (auto tolist = attr_if_any(indices, attr_name.ptr());
        tolist && PyCallable_Check(tolist->ptr())) {
        nb::object l = (*tolist)();
        if (PyList_Check(l.ptr())) return l;
        return nb::list(l);
    }
    // A plain int stays an int, which add_recording reads as the first sample's index.
    if (PyLong_Check(indices.ptr())) return nb::borrow(indices);
    return steal_or_raise(PySequence_List(indices.ptr()));
}

// Calls the Recorder in the form the inputs ask for: a mapping as keywords, a tuple or list as
// positional arguments, anything else as one argument.
nb::object record_batch(nb::handle rec, nb::handle inputs) {
    // Looking for `keys` also catches mappings that are not dict subclasses, such as a tokenizer's
    // output.
    if (PyDict_Check(inputs.ptr()) || PyObject_HasAttrString(inputs.ptr(), "keys")) {
        nb::dict kw;
        nb::list keys = nb::list(inputs.attr("keys")());
        for (nb::handle k : keys) kw[k] = inputs[k];
        nb::tuple none = nb::tuple();
        return steal_or_raise(PyObject_Call(rec.ptr(), none.ptr(), kw.ptr()));
    }
    if (PyTuple_Check(inputs.ptr()) || PyList_Check(inputs.ptr())) {
        nb::tuple args = nb::tuple(inputs);
        return steal_or_raise(PyObject_Call(rec.ptr(), args.ptr(), nullptr));
    }
    return nb::handle(rec)(inputs);
}

/// Only the rows whose sample is not stored yet (`keep` a bool array over the batch).
nb::object recording_subset(nb::handle r, nb::handle keep, nb::handle seq) {
    nb::handle np(state().np);
    // Turns the mask into row numbers: keep = [False, True, True] gives rows [1, 2], which then
    // cut units, values and indices alike.
    nb::object rows = np.attr("flatnonzero")(keep);
    nb::dict units, values, counts;
    nb::list names;
    // Reading element 0 needs a non-empty batch. The caller ensures it by coming here only when
    // some samples are kept and some are not.
    const bool first_kept = truthy(keep[nb::int_(0)]);
    nb::object ru = r.attr("units"), rv = r.attr("values"), rc = r.attr("unit_counts");
    nb::list all = nb::list(r.attr("names"));
    const auto bsize = nb::len(seq);
    for (nb::handle name : all) {
        nb::object u = ru[name], v = rv[name];
        // As many rows as the batch has samples means one row per sample, so the entry is cut down
        // to the kept rows.
        if (nb::len(u) == bsize) {
            units[name] = u[rows];
            values[name] = v[rows];
        } else if (first_kept) {  // one row: it belongs to the batch's first sample
            units[name] = u;
            values[name] = v;
        } else {
            // The first sample is already stored, so its single row is left out, and the layer
            // gets no name or count in the new Recording.
            continue;
        }
        counts[name] = rc[name];
        names.append(name);
    }
    nb::list kept;
    // The indices are cut in the same order as the rows, so row r of the new Recording still
    // belongs to kept[r].
    for (nb::handle i : nb::list(rows.attr("tolist")())) kept.append(seq[i]);
    nb::object sub = nb::handle(state().recording_type)(
        nb::int_(nb::len(rows)), names, units, values, counts, r.attr("skipped"), r.attr("output"));
    return nb::make_tuple(sub, kept);
}

/// Closes a progress bar on every way out.
class Bar {
public:
    explicit Bar(nb::object bar) : bar_(std::move(bar)) {}
    // Not copyable, as two copies would each close the same bar.
    Bar(const Bar&) = delete;
    Bar& operator=(const Bar&) = delete;
    ~Bar() {
        // The destructor may run while an error is on its way out, so closing must neither replace
        // that error nor throw.
        if (bar_.is_valid() && !bar_.is_none())
            cleanup_keeping_error(
                [&] { return PyObject_CallMethod(bar_.ptr(), "close", nullptr); });
    }
    void update(Py_ssize_t samples) {
        if (bar_.is_none()) return;
        // The bar advances by batches, the unit of its total; the sample count is only shown
        // beside it. refresh=False leaves the redrawing to tqdm's own pace.
        bar_.attr("update")(1);
        bar_.attr("set_postfix")("samples"_a = samples, "refresh"_a = false);
    }

private:
    nb::object bar_;
};

// Two nested scopes run the work: the Recorder is entered once around everything, and a
// transaction once per block. Each batch is split, optionally filtered against the stored samples,
// run through the model and filed. An error drops the open transaction, then exits the Recorder,
// then reaches the caller; the blocks already closed remain.
Py_ssize_t db_add_batches(nb::handle self, nb::handle model, nb::handle batches,
                          nb::handle transaction_batches, nb::handle progress, nb::handle resume,
                          nb::kwargs kwargs) {
    if (!PyLong_Check(transaction_batches.ptr()) || PyBool_Check(transaction_batches.ptr()))
        raise(PyExc_TypeError, msg::txn_batches_type, type_name_of(transaction_batches));
    const Py_ssize_t per_block = PyLong_AsSsize_t(transaction_batches.ptr());
    if (per_block == -1 && PyErr_Occurred()) raise_pending();
    if (per_block < 1) raise(PyExc_ValueError, msg::txn_batches_range, per_block);
    nb::object bar_obj = nb::none();
    if (truthy(progress)) {
        nb::object tqdm = nb::module_::import_("tqdm").attr("tqdm");
        nb::object total = nb::none();
        const Py_ssize_t n = PyObject_LengthHint(batches.ptr(), -1);
        if (n < 0) PyErr_Clear();
        // A length hint alone may be a mere estimate, so it becomes the total only when the
        // iterable has a real length. Without a total tqdm just counts.
        if (PyObject_HasAttrString(batches.ptr(), "__len__") && n >= 0) total = nb::int_(n);
        bar_obj = tqdm("total"_a = total, "unit"_a = "batch", "desc"_a = "filing");
    }
    // Created before the Recorder and the iterator, so the bar is closed even when making one of
    // those fails.
    Bar bar(bar_obj);
    nb::handle np(state().np);
    // Read once, before the first batch; samples filed during this run are not added to it.
    nb::object stored = truthy(resume) ? self.attr("indices")() : nb::none();
    nb::object rec = self.attr("recorder")(model, **kwargs);
    // One iterator serves all blocks, so each block goes on where the last one stopped.
    nb::object it = steal_or_raise(PyObject_GetIter(batches.ptr()));
    Py_ssize_t filed = 0;
    bool done = false;
    rec.attr("__enter__")();
    try {
        // Each turn is one transaction. 45 batches at 20 per block make blocks of 20, 20 and 5;
        // with exactly 40, a third block opens, finds the iterator at its end and closes with
        // nothing filed.
        while (!done) {
            nb::object txn = self.attr("transaction")();
            txn.attr("__enter__")();
            try {
                // `b` is advanced in the body, for skipped batches as well as filed ones, so a
                // block covers `per_block` batches read, not filed.
                for (Py_ssize_t b = 0; b < per_block;) {
                    PyObject* raw = PyIter_Next(it.ptr());
                    // Null means either the end or an exception in the iterator. The end leaves
                    // only the inner loop, so the last, shorter block is still closed normally.
                    if (!raw) {
                        if (PyErr_Occurred()) raise_pending();
                        done = true;
                        break;
                    }
                    nb::object batch = nb::steal(raw);
                    auto [inputs, index_obj] = split_batch(batch);
                    nb::object seq = indices_of(index_obj);
                    nb::object keep = nb::none();
                    if (!stored.is_none() && PyList_Check(seq.ptr())) {
                        // Both sides are made uint64 because NumPy compares mixed int64 and uint64
                        // as float64, where large indices lose digits. Stored [3, 4] and a batch
                        // of [4, 5] give keep = [False, True].
                        keep = np.attr("logical_not")(
                            np.attr("isin")(np.attr("asarray")(seq, "dtype"_a = "uint64"),
                                            stored.attr("astype")("uint64")));
                        // The whole batch is stored already: it counts on the bar, but the model
                        // is not run.
                        if (!truthy(keep.attr("any")())) {
                            bar.update(filed);
                            ++b;
                            continue;
                        }
                    }
                    nb::object r = record_batch(rec, inputs);
                    // A partly stored batch goes through the model whole, as the inputs are not
                    // cut; only its new rows are then filed.
                    if (!keep.is_none() && !truthy(keep.attr("all")())) {
                        nb::object sub = recording_subset(r, keep, seq);
                        r = sub[0];
                        seq = sub[1];
                    }
                    self.attr("add_recording")(r, seq);
                    // A single first index does not tell how many samples there are, so the
                    // Recording's own length is counted in that case.
                    filed += static_cast<Py_ssize_t>(PyLong_Check(seq.ptr()) ? nb::len(r)
                                                                             : nb::len(seq));
                    bar.update(filed);
                    ++b;
                }
            } catch (nb::python_error& e) {
                // The block's exit drops it when told of the exception.
                nb::handle tb = e.traceback().is_valid() ? e.traceback() : nb::none();
                txn.attr("__exit__")(e.type(), e.value(), tb);
                throw;
            } catch (...) {
                // A C++ exception has no Python type to hand over, so a RuntimeError is passed to
                // make the transaction see a failure; the original exception is what goes on.
                nb::object error = nb::handle(PyExc_RuntimeError)();
                txn.attr("__exit__")(nb::handle(PyExc_RuntimeError), error, nb::none());
                throw;
            }
            // Placed after the inner try, so a failure while closing the block does not call the
            // transaction's exit a second time.
            txn.attr("__exit__")(nb::none(), nb::none(), nb::none());
        }
    } catch (...) {
        // The Recorder is exited on the way out of any failure, and the error that caused it stays
        // the one the caller sees.
        cleanup_keeping_error([&] {
            return PyObject_CallMethod(rec.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        });
        throw;
    }
    // Outside the try for the same reason: an error raised by this exit goes straight to the
    // caller without a second exit.
    rec.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return filed;
}

}  // namespace

// Only add_recording files picks itself, hence its Writes tag. The recorder method just builds a
// Recorder, and add_batches files through `self.add_recording`.
void bind_recorded(nb::handle db) {
    SignedMethod<&db_add_recording, Writes>::add_to(
        db, "add_recording($self, /, recording, idx)",
        "File a Recording (what a Recorder call returns) as add files the same model's\n"
        "NumPy activations: the same tables, values and file. idx is the first sample's\n"
        "index or one index per sample, as for add; inside or outside transaction().\n\n"
        "Raises TypeError for an object that is not a Recording, ValueError for indices as\n"
        "add does, for a recording without entries and for one whose arrays are malformed\n"
        "(element types, shapes, units outside the entry's unit count, a units-per-row\n"
        "count other than the database's). Nothing is filed when it raises.");
    // recorder and add_batches need the database open; the calls they make take the lock.
    SignedMethod<&db_recorder, Open>::add_to(
        db, "recorder($self, /, model, layers=None, **kwargs)",
        "A Recorder of the model with the database's preprocessor and units per sample;\n"
        "further keywords (pred, outputs) go to Recorder.\n\n"
        "layers=None on a database that holds tables records only the model's layers it\n"
        "holds (by name; '.pred' only when it is stored, unless pred is given), so that its\n"
        "recordings can be queried; on an empty database, or one holding none of the\n"
        "model's layers, every layer. An explicit layers is used as given.");
    SignedMethod<&db_add_batches, Open>::add_to(
        db,
        "add_batches($self, /, model, batches, *, transaction_batches=20, progress=False, "
        "resume=False, **recorder_kwargs)",
        "Run the model over an iterable of batches and file them; returns the number of\n"
        "samples filed. Each batch is (inputs, indices): inputs a tensor (passed\n"
        "positionally), a tuple of them or a dict of keyword tensors (a tokenizer's output);\n"
        "indices the samples' indices (a sequence or tensor). A DataLoader whose dataset\n"
        "yields (x, ..., index) works as it is: the last element is the index. Shuffling is\n"
        "safe, as the indices come with the batch.\n\n"
        "Files in transactions of transaction_batches batches: an exception (Ctrl-C\n"
        "included) drops the open block only; the blocks before it stay filed. progress\n"
        "shows a tqdm bar (ImportError when tqdm is missing). resume skips the samples\n"
        "already stored (batches whose samples are all stored are not run). The Recorder is\n"
        "made by recorder(model, **recorder_kwargs).");
}

}  // namespace zizozova::bind
