// The recorder: forward hooks on the caller's model that reduce every hooked output inside the
// hook, with torch on the tensor's own device and dtype, to each row's strongest units, their
// values and the unit count. Only those small tensors outlive the hook, so nothing of the full
// activation is held, and an in-place operation after the layer cannot change what is filed.
#include "mnemara/torchutils/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "core/unit_select.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/fastcall.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"
#include "mnemara/torchutils/walk.hpp"

namespace zizozova::bind {
using namespace nb::literals;
namespace {

// The tag that tells a live call from none. run wraps its own stack-held CallState in a capsule of
// this name and CallScope stores it in `_call`. Each hook fetches it back through call_of. Making
// and reading the capsule must use the same name, or the hooks would find no call and record
// nothing.
constexpr const char* call_capsule_name = "zizozova.Recorder.call";

/// What one recording call shares with its hooks, reached through the recorder's `_call`
/// capsule while the call runs (and only then).
struct CallState {
    // Looked up once at the start of run, so that the hooks need no import of their own. `tensor`
    // is the class that the isinstance checks compare with.
    nb::object torch, tensor;  // the torch module, torch.Tensor
    nb::object recorder;
    Py_ssize_t bsize = 0;
    nb::object pad;      // None, or a bool tensor (batch, positions): true at padded positions
    nb::object preproc;  // "image", "text" or None
    std::size_t m = 1;
    // `outputs`, `warned` and `skipped_all` are the recorder's own objects, borrowed and not
    // copied. What a hook adds to `warned` or `skipped_all` therefore outlives the call and is
    // seen by the next one.
    nb::dict outputs;  // layer name -> chosen element of its output
    nb::dict warned;   // the recorder's names warned about (a dict used as an ordered set)
    nb::list skipped_all;
    // Per entry, in the order entries first completed: small tensors on the output's device.
    nb::dict units, values, counts;
    // This list belongs to the single call and travels into its Recording, unlike `skipped_all`,
    // which gathers names over the recorder's life.
    nb::list skipped;
    // Held as finished text, so that no tensor has to be kept until the warnings are given.
    std::vector<std::string> warnings;  // given after the forward
};

// Returning nb::object forces the lookup here. A bare `o.attr(name)` is only a lazy accessor.
nb::object attr(nb::handle o, const char* name) { return o.attr(name); }

Py_ssize_t as_ssize(nb::handle o) {
    // PyExc_OverflowError makes a number too large for Py_ssize_t raise; a null there would clamp
    // it silently. Since -1 is also a legal value, only the error indicator tells it from a
    // failure.
    const Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    return v;
}

std::string shape_text(nb::handle t) {
    // torch.Size is a tuple subclass that prints in its own style. A plain tuple gives messages
    // the shorter form, such as (4, 10, 768).
    nb::object shape = t.attr("shape");
    return str_text(steal_or_raise(PySequence_Tuple(shape.ptr())));
}

/// Names an entry once per recorder: the recorder's `skipped` list, and a UserWarning given
/// once the forward has returned, so that it points at the caller's line.
void skip_entry(CallState& st, nb::handle name, nb::handle t) {
    // The per-call list is filled before the early return below. A name warned about in an earlier
    // call is thus still listed in this call's Recording, though it gives no second warning.
    if (PySequence_Contains(st.skipped.ptr(), name.ptr()) == 0) st.skipped.append(name);
    if (PyDict_Contains(st.warned.ptr(), name.ptr()) == 1) return;
    // This mark does two jobs: it silences further warnings, and record_entry reads it to keep the
    // name skipped in later calls.
    st.warned[name] = nb::none();
    st.skipped_all.append(name);
    st.warnings.push_back(
        fmt(msg::rec_no_batch_axis, nb::str(name).c_str(), shape_text(t), st.bsize));
}

/// The rows the database's preprocessor makes of `x` (two axes: rows, units), with padded
/// positions left out of the "text" maximum.
nb::object rows_of(CallState& st, nb::handle name, nb::handle x, Py_ssize_t nd) {
    // A one-dimensional entry counts as one row, not as one unit per sample: with a batch of 8,
    // shape (8,) becomes (1, 8). This is why a recorded entry can have fewer rows than the batch
    // size.
    if (nd == 1) return x.attr("unsqueeze")(0);
    // Entries of one or two axes return before the preprocessor is looked at, so a recorder
    // without one fails only on three or more axes.
    if (nd == 2) return nb::borrow(x);
    nb::handle p = st.preproc;
    const bool image = !p.is_none() && PyUnicode_CompareWithASCIIString(p.ptr(), "image") == 0;
    const bool text = !p.is_none() && PyUnicode_CompareWithASCIIString(p.ptr(), "text") == 0;
    // Every axis after the batch is flattened into units: (4, 64, 7, 7) becomes (4, 3136). The
    // unit number is then the flat position in C order.
    if (image) return x.attr("reshape")(st.bsize, -1);
    if (!text) raise(PyExc_ValueError, msg::preproc_not_specified);
    nb::object y = nb::borrow(x);
    nb::object shape = nb::tuple(x.attr("shape"));
    if (!st.pad.is_none()) {
        nb::object pshape = nb::tuple(st.pad.attr("shape"));
        // Only the positions axis needs checking here. run has matched the mask's first axis with
        // the batch size, and record_entry has done the same for the tensor.
        if (!shape[1].equal(pshape[1]))
            raise(PyExc_ValueError, msg::rec_mask_shape, nb::str(name).c_str(), shape_text(x),
                  shape_text(st.pad));
        // (batch, positions, 1, ..., 1): the mask spreads over every later axis.
        nb::list view;
        // For a (4, 10, 768) output the view is (4, 10, 1), and for (4, 10, 12, 64) it is (4, 10,
        // 1, 1). Without the trailing ones, broadcasting would line the mask up with the last
        // axes.
        view.append(shape[0]);
        view.append(shape[1]);
        for (Py_ssize_t i = 2; i < nd; ++i) view.append(1);
        nb::object pad = st.pad.attr("to")(x.attr("device")).attr("reshape")(nb::tuple(view));
        // Padded positions get the lowest value the dtype holds, so they cannot beat a real one in
        // the maximum: minus infinity for floating point, the dtype's minimum for integers. A
        // sample whose positions are all padded ends up with that fill in every unit.
        nb::object fill;
        if (truthy(x.attr("is_floating_point")()))
            fill = nb::float_(-HUGE_VAL);
        else
            fill = attr(st.torch.attr("iinfo")(x.attr("dtype")), "min");
        // masked_fill without the trailing underscore makes a new tensor. That matters because `x`
        // shares memory with the output the model goes on using.
        y = x.attr("masked_fill")(pad, fill);
    }
    // All axes between the batch and the last are reduced, and the last one remains as the units.
    // For (4, 10, 768) the axes are (1), giving (4, 768); with four axes they are (1, 2).
    nb::list axes;
    for (Py_ssize_t i = 1; i < nd - 1; ++i) axes.append(i);
    return y.attr("amax")("dim"_a = nb::tuple(axes));
}

/// NumPy's argmax where the device's own may differ: the first NaN of a row wins. On the CPU
/// torch already picks as NumPy does (the lowest position among equal maxima, the first NaN).
nb::object first_nan_wins(CallState& st, nb::handle rows, nb::object unit) {
    // For a row [1, nan, 3, nan] the mask is [0, 1, 0, 1], so `first` is 1 and replaces whatever
    // the device chose. A row without NaN has `any` false and keeps its unit, so the meaningless
    // argmax of its all-zero mask is never used.
    nb::object nan = rows.attr("isnan")();
    nb::object any = nan.attr("any")("dim"_a = 1);
    // The cast to uint8 is needed because argmax does not take bool tensors.
    nb::object first = nan.attr("to")(st.torch.attr("uint8")).attr("argmax")("dim"_a = 1);
    return st.torch.attr("where")(any, first, unit);
}

/// The m strongest units of every row, strongest first (NaN counted largest), ties to the
/// lower unit. topk picks the right values but not the lowest positions among ties at its
/// cut, so rows with such ties are taken again by a stable sort of that row alone.
std::pair<nb::object, nb::object> top_m(CallState& st, nb::handle rows) {
    // Needs at least m units per row, which record_entry has checked. Only the membership of each
    // pick is settled here; the order among equal values inside it is left to order_picks.
    nb::object r = rows.attr("topk")(st.m, "dim"_a = 1, "largest"_a = true, "sorted"_a = true);
    nb::object vals = r[0], idx = r[1];
    const auto m = static_cast<Py_ssize_t>(st.m);
    // The m-th value of each row is the smallest one picked. narrow keeps it as a (rows, 1)
    // column, so that the comparisons below broadcast along the units.
    nb::object cut = vals.attr("narrow")(1, m - 1, 1);
    // The test for a tie at the cut compares two counts: how often the cut value occurs in the
    // whole row and how often among the picks. With m = 2, the row [5, 3, 3] gives 2 against 1, so
    // one 3 was left out and topk's choice between them is open. The row [5, 5, 1] gives 2 against
    // 2 and stands.
    nb::object in_row = rows.attr("eq")(cut);
    nb::object in_pick = vals.attr("eq")(cut);
    if (truthy(rows.attr("is_floating_point")())) {
        // NaN equals nothing, itself included, so a row whose cut is NaN would count zero on both
        // sides and its tie would go unnoticed. These rows count their NaNs instead. Integer
        // tensors skip the step, and so do batches in which no cut is NaN.
        nb::object cut_nan = cut.attr("isnan")();
        if (truthy(cut_nan.attr("any")())) {
            in_row = in_row.attr("logical_or")(rows.attr("isnan")().attr("logical_and")(cut_nan));
            in_pick = in_pick.attr("logical_or")(vals.attr("isnan")().attr("logical_and")(cut_nan));
        }
    }
    nb::object straddle =
        in_row.attr("sum")("dim"_a = 1).attr("gt")(in_pick.attr("sum")("dim"_a = 1));
    // tolist brings the row numbers to the CPU, which waits for the device. The loop then costs
    // one sort for each tied row only.
    nb::list bad = nb::list(straddle.attr("nonzero")().attr("flatten")().attr("tolist")());
    for (nb::handle row : bad) {
        // A stable descending sort keeps equal values in their original order, so the lower unit
        // comes first. For [5, 3, 3] the sorted units are [0, 1, 2], and the first two are written
        // over that row of the topk result.
        nb::object sorted = rows[row].attr("sort")("descending"_a = true, "stable"_a = true);
        vals[row] = nb::object(sorted[0])[nb::slice(nb::int_(0), nb::int_(m), nb::none())];
        idx[row] = nb::object(sorted[1])[nb::slice(nb::int_(0), nb::int_(m), nb::none())];
    }
    // Units come first in the pair and values second, the reverse of topk's own order;
    // record_entry unpacks it that way.
    return {idx, vals};
}

/// A new NumPy array of `dtype` and shape (rows,) when `cols` is 0, else (rows, cols), filled
/// from `data`.
template <class T>
nb::object filled_array(const std::vector<T>& data, std::size_t rows, std::size_t cols,
                        const char* dtype) {
    // `cols` of 0 marks the one-unit case and gives a flat (rows,) array, not a (rows, 1) one.
    // Callers pass 0 for m = 1.
    nb::object shape =
        cols ? nb::object(nb::make_tuple(rows, cols)) : nb::object(nb::make_tuple(rows));
    nb::object arr = nb::handle(state().np).attr("empty")(shape, "dtype"_a = dtype);
    Buffer buf;
    buf.acquire(arr, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    // Guards the copy below: the byte count matches only if `dtype` has elements as wide as T and
    // the shape holds exactly `data`.
    if (static_cast<std::size_t>(buf.view().len) != data.size() * sizeof(T))
        raise(PyExc_AssertionError, msg::internal);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(buf.view().buf, data.data(), data.size() * sizeof(T));
    return arr;
}

/// Rows of a CPU tensor whose element type NumPy shares are ranked by the database's own
/// selection, straight from the tensor's memory: the very rule (and threads) add applies to
/// NumPy arrays. False, with nothing picked, for anything else (another device, bfloat16).
bool pick_in_place(CallState& st, nb::handle rows, nb::object& unit, nb::object& value) {
    if (!nb::str(attr(rows.attr("device"), "type")).equal(nb::str("cpu"))) return false;
    // On the CPU, numpy() gives a view of the tensor's memory, not a copy. It refuses tensors that
    // require gradients, which is one reason record_entry detaches first.
    PyObject* shared = PyObject_CallMethod(rows.ptr(), "numpy", nullptr);
    if (!shared) {  // an element type NumPy lacks, or a layout it cannot view: torch ranks it
        // Just these two error types mean "let torch rank it". Any other exception, such as
        // MemoryError, goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
            raise_pending();
        PyErr_Clear();
        return false;
    }
    // The array and the buffer hold the tensor's memory while the selection reads it. The picks go
    // to vectors of their own, so the result does not refer to the activation.
    nb::object arr = nb::steal(shared);
    Buffer buf;
    buf.acquire(arr, PyBUF_RECORDS_RO);
    const Py_buffer& v = buf.view();
    const auto kind = elem_kind_of(v.format, v.itemsize);
    // A refusal here is not an error either: record_entry falls back to the torch path with `unit`
    // and `value` still unset.
    if (!kind || v.ndim != 2 || v.shape[1] < 1) return false;
    core::Strided2D a;
    a.base = static_cast<const std::byte*>(v.buf);
    a.kind = *kind;
    a.rows = static_cast<std::size_t>(v.shape[0]);
    a.cols = static_cast<std::size_t>(v.shape[1]);
    // Buffer strides are in bytes and need not be contiguous, so a transposed or sliced tensor is
    // read where it lies.
    a.row_stride = v.strides[0];
    a.col_stride = v.strides[1];
    std::vector<std::int64_t> u(a.rows * st.m);
    std::vector<double> val(a.rows * st.m);
    if (st.m == 1) {
        // An empty batch has no rows to rank, and the vectors are empty too, so the call is left
        // out.
        if (a.rows) core::argmax_rows(a, u.data(), val.data());
    } else if (!core::top_units_rows(a, st.m, u.data(), val.data())) {
        raise(PyExc_AssertionError, msg::internal);  // units were checked against m
    }
    buf.release();
    // These results are already NumPy arrays in the final dtypes. run recognises them by type and
    // moves them into the recording unchanged.
    const std::size_t cols = st.m == 1 ? 0 : st.m;
    unit = filled_array(u, a.rows, cols, "int64");
    value = filled_array(val, a.rows, cols, "float64");
    return true;
}

/// Reduces one entry of the batch and keeps its small result; anything else is skipped.
void record_entry(CallState& st, nb::handle name, nb::handle t) {
    if (!is_instance(t, st.tensor)) return;
    const Py_ssize_t nd = as_ssize(t.attr("dim")());
    // An entry once seen without a batch axis stays skipped: in a batch of one its first axis
    // of length 1 would pass for the batch, and the entry for a sample never filed.
    const int seen = PyDict_Contains(st.warned.ptr(), name.ptr());
    if (seen < 0) raise_pending();
    // The order of the tests matters: a zero-dimensional tensor has an empty shape, so `nd == 0`
    // must be settled before the first axis is read. With a batch of 4, an output of shape (1, 10,
    // 64) is skipped here and stays skipped when a later batch has size 1.
    if (seen == 1 || nd == 0 || as_ssize(nb::tuple(t.attr("shape"))[0]) != st.bsize) {
        skip_entry(st, name, t);
        return;
    }
    // Cuts the entry off from autograd but still shares memory with the output, so nothing from
    // here on may write to `x` in place.
    nb::object x = t.attr("detach")();
    // Complex numbers have no order, so there is no strongest unit to pick.
    if (truthy(x.attr("is_complex")()))
        raise(PyExc_TypeError, msg::rec_complex, nb::str(name).c_str());
    // As uint8, true ranks above false as 1 above 0, and the integer operations used later, such
    // as iinfo, accept the tensor.
    if (x.attr("dtype").equal(st.torch.attr("bool"))) x = x.attr("to")(st.torch.attr("uint8"));
    nb::object rows = rows_of(st, name, x, nd);
    nb::object rshape = nb::tuple(rows.attr("shape"));
    const Py_ssize_t nrows = as_ssize(rshape[0]), units = as_ssize(rshape[1]);
    // Rows without units have no maximum. Zero rows are let through, since nothing has to be
    // picked from them.
    if (units == 0 && nrows > 0)
        raise(PyExc_ValueError, msg::acts_no_units, repr_text(name), shape_text(rows));
    nb::object unit, value;
    // Checked before either ranking path, because both take for granted that m units exist. The
    // count is the one after rows_of: a (4, 64, 7, 7) image output has 3136 units to choose from,
    // not 64.
    if (st.m > 1 && units < static_cast<Py_ssize_t>(st.m))
        raise(PyExc_ValueError, msg::rec_fewer_units, nb::str(name).c_str(), units, st.m);
    if (pick_in_place(st, rows, unit, value)) {
        // ranked already, on the CPU
    } else if (st.m == 1) {
        unit = rows.attr("argmax")("dim"_a = 1);
        const bool cpu = nb::str(attr(x.attr("device"), "type")).equal(nb::str("cpu"));
        // The correction applies only off the CPU and to floating-point rows, since integers hold
        // no NaN.
        if (!cpu && truthy(rows.attr("is_floating_point")())) unit = first_nan_wins(st, rows, unit);
        // gather needs an index with as many axes as `rows`, so the units become a (rows, 1)
        // column and the result is squeezed back to (rows,).
        value = rows.attr("gather")(1, unit.attr("unsqueeze")(1)).attr("squeeze")(1);
    } else {
        std::tie(unit, value) = top_m(st, rows);
    }
    // A layer that runs twice in one forward overwrites its earlier result, so the last one
    // counts. Its dictionary position stays that of the first run, which fixes the order of names
    // in the recording.
    st.units[name] = unit;
    st.values[name] = value;
    st.counts[name] = nb::int_(units);
}

/// Records a layer's output: a tensor under the layer's name, the tensors inside dictionary
/// and list outputs under their dotted paths (as the embedding model names them), the chosen
/// element of a tuple or dictionary when `outputs` names one. Anything else records nothing.
void record_output(CallState& st, nb::handle name, nb::handle output, int depth) {
    if (is_instance(output, st.tensor)) {
        record_entry(st, name, output);
        return;
    }
    const bool is_dict = PyDict_Check(output.ptr());
    // Tuples fall under this return as well: a layer that returns a tuple records nothing unless
    // `outputs` picks an element of it.
    if (!is_dict && !PyList_Check(output.ptr())) return;
    // Each level of nesting adds one to `depth`, so a list that contains itself ends in
    // RecursionError and not in an exhausted C stack.
    if (depth >= Py_GetRecursionLimit()) raise(PyExc_RecursionError, msg::output_too_deep);
    if (is_dict) {
        // Iterates over a list made beforehand, as recording an entry runs Python code and a
        // dictionary must not change size while it is walked. A layer `enc` that returns {"a":
        // [t0, t1]} files `enc.a.0` and `enc.a.1`.
        nb::list items = nb::list(output.attr("items")());
        for (nb::handle item : items) {
            auto [k, v] = unpack2(item);
            nb::object key = steal_or_raise(PyObject_Str(k.ptr()));
            record_output(st, dotted(name, key), v, depth + 1);
        }
    } else {
        nb::list items = nb::list(output);  // a copy: the hook may not see it change
        for (std::size_t i = 0; i < items.size(); ++i)
            record_output(st, dotted(name, nb::str(std::to_string(i).c_str())), items[i],
                          depth + 1);
    }
}

CallState* call_of(nb::handle recorder) {
    nb::object c = recorder.attr("_call");
    // Between calls `_call` is None, which fails this test, so null means no recording is under
    // way. The pointer leads into run's stack frame and must not be kept beyond the call.
    if (!PyCapsule_IsValid(c.ptr(), call_capsule_name)) return nullptr;
    return static_cast<CallState*>(PyCapsule_GetPointer(c.ptr(), call_capsule_name));
}

[[noreturn]] void corrupt_hook() {
    raise(PyExc_SystemError, msg::corrupt_state, "a recorder hook");
}

/// hook(module, input, output). Self is (recorder, layer name).
PyObject* hook_call(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        if (!PyTuple_Check(self) || PyTuple_GET_SIZE(self) != 2) corrupt_hook();
        // torch passes exactly these three to a plain forward hook. The module and its input are
        // not used.
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3)
            raise(PyExc_TypeError, msg::rec_hook_args, PyTuple_Size(args));
        // `recorder` and `name` are borrowed from the bound tuple, so the tuple itself is kept
        // alive while the recording calls back into Python.
        nb::object captured = nb::borrow(self), output = nb::borrow(PyTuple_GET_ITEM(args, 2));
        nb::handle recorder = PyTuple_GET_ITEM(self, 0), name = PyTuple_GET_ITEM(self, 1);
        CallState* st = call_of(recorder);
        if (!st) Py_RETURN_NONE;  // the model was called outside a recording
        // This lookup reports a missing name and a failed one both as null, so the error indicator
        // has to be asked. The name is the layer's own; paths inside its output have no entry
        // here.
        PyObject* choice = PyDict_GetItemWithError(st->outputs.ptr(), name.ptr());
        if (!choice && PyErr_Occurred()) raise_pending();
        if (choice) {
            // The choice indexes the output directly, a position for a tuple or a key for a
            // dictionary. An index that does not exist raises out of the model's forward.
            nb::object chosen = output[nb::handle(choice)];
            if (!is_instance(chosen, st->tensor))
                raise(PyExc_TypeError, msg::rec_choice_not_tensor, repr_text(choice),
                      nb::str(name).c_str(), type_name_of(chosen));
            record_entry(*st, name, chosen);
        } else {
            record_output(*st, name, output, 0);
        }
        // A forward hook that returns anything but None replaces the layer's output, so None is
        // what leaves the model's result unchanged.
        Py_RETURN_NONE;
    });
}

PyMethodDef hook_def = {"hook", reinterpret_cast<PyCFunction>(&hook_call), METH_VARARGS,
                        "hook(module, input, output)\n--\n\n"
                        "Reduce the layer's output for the recording under way; nothing\n"
                        "outside a recording. Returns None: the output travels on unchanged."};

// ---- Recorder ----------------------------------------------------------------------

/// Whether `item` (a name or glob pattern, a module type, or a predicate) selects the layer.
bool selects(nb::handle item, nb::handle name, nb::handle module, nb::handle fnmatchcase) {
    // The match is case-sensitive. In fnmatch `*` also crosses dots, so `encoder.*` takes in
    // `encoder.0.attn`.
    if (PyUnicode_Check(item.ptr())) return truthy(fnmatchcase(name, item));
    // Must come before the callable test: classes are callable too, and a module type would
    // otherwise be called as a predicate with the name and the module.
    if (PyType_Check(item.ptr())) return is_instance(module, item);
    if (PyCallable_Check(item.ptr())) return truthy(nb::handle(item)(name, module));
    raise(PyExc_TypeError, msg::rec_layer_item, type_name_of(item));
}

/// The (name, module) pairs to hook, in walk order.
nb::list resolve_layers(nb::handle model, nb::handle layers) {
    nb::list all;
    walk_layers(
        model, [&](nb::handle name, nb::handle layer) { all.append(nb::make_tuple(name, layer)); });
    if (layers.is_none()) return all;
    nb::list items;
    // Decides between one item and a sequence. A string is iterable and would fall apart into
    // characters. A class such as torch.nn.Sequential defines `__iter__` for its instances, so
    // types are tested before that attribute is looked for.
    if (PyUnicode_Check(layers.ptr()) || PyType_Check(layers.ptr()) ||
        (PyCallable_Check(layers.ptr()) && !PyObject_HasAttrString(layers.ptr(), "__iter__")))
        items.append(layers);
    else
        items = nb::list(layers);
    nb::object fnmatchcase = nb::module_::import_("fnmatch").attr("fnmatchcase");
    std::vector<bool> chosen(all.size(), false), used(items.size(), false);
    for (std::size_t i = 0; i < all.size(); ++i) {
        nb::object pair = all[i];
        for (std::size_t j = 0; j < items.size(); ++j) {
            // There is no early exit once a layer is chosen: every item is tried on every layer,
            // or an item whose layers were all claimed by another would be reported as unmatched.
            // A predicate is therefore called once for each layer.
            if (!selects(items[j], pair[0], pair[1], fnmatchcase)) continue;
            chosen[i] = true;
            used[j] = true;
        }
    }
    // One item that matches nothing fails the whole call, and the message lists the names there
    // are. An empty sequence has no such item and gives an empty selection.
    for (std::size_t j = 0; j < items.size(); ++j)
        if (!used[j]) {
            nb::list names;
            for (nb::handle pair : all) names.append(pair[0]);
            raise(PyExc_ValueError, msg::rec_layer_unmatched, repr_text(items[j]),
                  repr_text(names));
        }
    // Built from the layer list, not from the items, so the result keeps walk order and
    // overlapping items do not hook a layer twice.
    nb::list out;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (chosen[i]) out.append(all[i]);
    return out;
}

nb::object check_preprocessor(nb::handle p) {
    if (p.is_none()) return nb::none();
    if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, msg::rec_preproc_type, type_name_of(p));
    // " Image " becomes "image", and a blank string counts as None. rows_of compares with the
    // exact lower-case words, so the value has to be normalised here.
    nb::object v = p.attr("strip")().attr("lower")();
    if (nb::len(v) == 0) return nb::none();
    if (!v.equal(nb::str("image")) && !v.equal(nb::str("text")))
        raise(PyExc_ValueError, msg::preproc_specified_invalid, nb::str(v).c_str());
    return v;
}

void recorder_init(nb::handle self, nb::handle model, nb::handle layers, nb::handle preprocessor,
                   nb::handle units_per_sample, nb::handle pred, nb::handle outputs) {
    nb::object torch = module_attr(torch_names().torch);
    if (!is_instance(model, torch.attr("nn").attr("Module")))
        raise(PyExc_TypeError, msg::rec_model_type, type_name_of(model));
    // In Python bool is a subclass of int, so True would otherwise be accepted as 1.
    if (PyBool_Check(units_per_sample.ptr()) || !PyLong_Check(units_per_sample.ptr()))
        raise(PyExc_TypeError, msg::rec_m_type, type_name_of(units_per_sample));
    const long m = PyLong_AsLong(units_per_sample.ptr());
    if (m == -1 && PyErr_Occurred()) raise_pending();
    if (m < 1) raise(PyExc_ValueError, msg::rec_m_range, repr_text(units_per_sample));
    // False is allowed and means no prediction, while True has no meaning and is refused. False is
    // tested by identity and the integer branch excludes bools.
    if (!(pred.is_none() || pred.ptr() == Py_False || PyUnicode_Check(pred.ptr()) ||
          (PyLong_Check(pred.ptr()) && !PyBool_Check(pred.ptr()))))
        raise(PyExc_TypeError, msg::rec_pred_type, type_name_of(pred));
    nb::object p = check_preprocessor(preprocessor);
    nb::list targets = resolve_layers(model, layers);
    nb::list names;
    for (nb::handle pair : targets) names.append(pair[0]);
    nb::dict chosen;
    if (!outputs.is_none()) {
        nb::list items = nb::list(outputs.attr("items")());
        for (nb::handle item : items) {
            auto [k, v] = unpack2(item);
            // Keys must be names among the selected layers. A layer that exists but was not chosen
            // is refused too, as no hook would ever use its entry.
            if (PySequence_Contains(names.ptr(), k.ptr()) != 1)
                raise(PyExc_ValueError, msg::rec_outputs_unknown, repr_text(k));
            if (!PyUnicode_Check(v.ptr()) && !(PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())))
                raise(PyExc_TypeError, msg::rec_outputs_type, repr_text(k), type_name_of(v));
            chosen[k] = v;
        }
    }
    // Attributes are set only after every check has passed, so a failed construction leaves no
    // half-filled recorder.
    self.attr("model") = model;
    self.attr("layers") = names;
    self.attr("preprocessor") = p;
    self.attr("units_per_sample") = nb::int_(m);
    self.attr("pred") = pred;
    self.attr("outputs") = chosen;
    self.attr("skipped") = nb::list();
    // `_targets` keeps the (name, module) pairs for attach, while the public `layers` holds the
    // names alone.
    self.attr("_targets") = targets;
    self.attr("_handles") = nb::list();
    self.attr("_depth") = nb::int_(0);
    self.attr("_call") = nb::none();
    self.attr("_warned") = nb::dict();
}

void attach(nb::handle self) {
    // This is the recorder's own list, not a copy. Handles are appended to it in place, which is
    // how detach finds them later.
    nb::list handles = nb::borrow<nb::list>(self.attr("_handles"));
    // A non-empty list means the hooks are already on, and a second set would reduce each output
    // twice.
    if (handles.size()) return;
    nb::list targets = nb::list(self.attr("_targets"));
    try {
        for (nb::handle pair : targets) {
            nb::object captured = nb::make_tuple(self, pair[0]);
            nb::object hook = steal_or_raise(
                PyCFunction_NewEx(&hook_def, captured.ptr(), torch_names().module_name));
            handles.append(nb::object(pair[1]).attr("register_forward_hook")(hook));
        }
    } catch (...) {
        // If one registration fails, those before it are undone, so the model is left either fully
        // hooked or without hooks of this recorder.
        for (nb::handle h : handles)
            cleanup_keeping_error(
                [&] { return PyObject_CallMethodNoArgs(h.ptr(), torch_names().remove); });
        // Assigning null to the whole slice empties the list in place, so the next attach starts
        // afresh.
        PyList_SetSlice(handles.ptr(), 0, PY_SSIZE_T_MAX, nullptr);
        throw;
    }
}

/// Removes every hook, keeping an error that may be on its way out.
void detach(nb::handle self) noexcept {
    PyObject *type, *value, *tb;
    // Sets a pending error aside, because Python code must not be called while one is set. It is
    // put back at the end, and failures of the removals themselves are dropped.
    PyErr_Fetch(&type, &value, &tb);
    if (PyObject* handles = PyObject_GetAttrString(self.ptr(), "_handles")) {
        if (PyList_Check(handles)) {
            const Py_ssize_t n = PyList_GET_SIZE(handles);
            for (Py_ssize_t i = 0; i < n; ++i) {
                Py_XDECREF(
                    PyObject_CallMethodNoArgs(PyList_GET_ITEM(handles, i), torch_names().remove));
                PyErr_Clear();
            }
            // Emptying the list makes a second detach do nothing and lets attach run again.
            PyList_SetSlice(handles, 0, PY_SSIZE_T_MAX, nullptr);
        }
        Py_DECREF(handles);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

nb::object recorder_enter(nb::handle self) {
    const Py_ssize_t depth = as_ssize(self.attr("_depth"));
    // Only the outermost `with` attaches. The depth rises afterwards, so a failed attach leaves it
    // at 0.
    if (depth == 0) attach(self);
    self.attr("_depth") = nb::int_(depth + 1);
    return nb::borrow(self);
}

void recorder_exit(nb::handle self, nb::args) {
    const Py_ssize_t depth = as_ssize(self.attr("_depth"));
    // With two nested blocks the inner exit takes the depth from 2 to 1 and keeps the hooks, and
    // the outer one removes them. An exit after close finds depth 0 and an empty handle list,
    // which does no harm.
    if (depth > 1) {
        self.attr("_depth") = nb::int_(depth - 1);
        return;
    }
    self.attr("_depth") = nb::int_(0);
    detach(self);
}

void recorder_close(nb::handle self) {
    // Ends every open level at once, whatever the depth. A call made afterwards, even inside the
    // same `with` block, attaches and detaches for itself.
    self.attr("_depth") = nb::int_(0);
    detach(self);
}

/// The batch size: the first axis of the first tensor positional argument, else of the
/// model input keywords transformers use, else of the first tensor keyword.
Py_ssize_t batch_of(nb::handle tensor, nb::handle args, nb::handle kwargs) {
    nb::object first;
    for (nb::handle a : nb::borrow<nb::tuple>(args))
        if (is_instance(a, tensor)) {
            first = nb::borrow(a);
            break;
        }
    if (!first.is_valid() && !kwargs.is_none()) {
        // The fixed order of these keys decides, not the order in which the caller wrote the
        // keywords. A key that is present but holds no tensor is passed over.
        for (const char* key : {"input_ids", "pixel_values", "input_values", "input_features"}) {
            PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
            if (v && is_instance(v, tensor)) {
                first = nb::borrow(v);
                break;
            }
        }
        if (!first.is_valid())
            for (auto [k, v] : nb::borrow<nb::dict>(kwargs))
                if (is_instance(v, tensor)) {
                    first = nb::borrow(v);
                    break;
                }
    }
    if (!first.is_valid()) raise(PyExc_ValueError, msg::rec_no_input);
    nb::tuple shape(first.attr("shape"));
    if (shape.size() == 0) raise(PyExc_ValueError, msg::rec_input_0d);
    // An input of shape (8, 3, 224, 224) gives 8, which record_entry then expects as the first
    // axis of each entry.
    return as_ssize(shape[0]);
}

/// The model's prediction as the recorder's `pred` chooses it, or None.
nb::object pred_of(nb::handle out, nb::handle pred, nb::handle tensor) {
    // Compared by identity because 0 equals False in Python, and 0 is a valid choice: the first
    // element.
    if (pred.ptr() == Py_False) return nb::none();
    if (pred.is_none()) {
        if (is_instance(out, tensor)) return nb::borrow(out);
        // transformers' ModelOutput is a dictionary subclass, so it comes this way as well.
        // `logits` is preferred over a value that merely comes first, such as a loss.
        if (PyDict_Check(out.ptr())) {
            PyObject* logits = PyDict_GetItemString(out.ptr(), "logits");
            if (logits && is_instance(logits, tensor)) return nb::borrow(logits);
            nb::list values = nb::list(out.attr("values")());
            for (nb::handle v : values)
                if (is_instance(v, tensor)) return nb::borrow(v);
        } else if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
            nb::list values = nb::list(out);
            for (nb::handle v : values)
                if (is_instance(v, tensor)) return nb::borrow(v);
        }
        // Not finding a tensor by default is no error, and run then files no prediction. An
        // explicit choice that is not a tensor raises below.
        return nb::none();
    }
    nb::object chosen;
    // A string names a key in a dictionary and an attribute on any other object. Integers always
    // index.
    if (PyUnicode_Check(pred.ptr()) && !PyDict_Check(out.ptr()))
        chosen = out.attr(pred);
    else
        chosen = out[pred];
    if (!is_instance(chosen, tensor))
        raise(PyExc_TypeError, msg::rec_pred_not_tensor, repr_text(pred), type_name_of(chosen));
    return chosen;
}

/// Orders the m picks of every row strongest first (NaN first), ties to the lower unit; the
/// device's topk and the rows sorted again leave the order among equal values open.
void order_picks(nb::handle units, nb::handle values, std::size_t m) {
    Buffer ub, vb;
    ub.acquire(units, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    vb.acquire(values, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const std::size_t n = static_cast<std::size_t>(ub.view().len) / sizeof(std::int64_t);
    // The raw casts below rely on this: both arrays hold 8-byte elements, equally many, in whole
    // rows of m.
    if (ub.view().itemsize != 8 || vb.view().itemsize != 8 ||
        static_cast<std::size_t>(vb.view().len) / sizeof(double) != n || n % m != 0)
        raise(PyExc_AssertionError, msg::internal);
    auto* u = static_cast<std::int64_t*>(ub.view().buf);
    auto* v = static_cast<double*>(vb.view().buf);
    std::vector<std::size_t> order(m);
    std::vector<std::int64_t> su(m);
    std::vector<double> sv(m);
    for (std::size_t r = 0; r < n / m; ++r) {
        std::int64_t* ru = u + r * m;
        double* rv = v + r * m;
        std::iota(order.begin(), order.end(), std::size_t{0});
        // NaN has to be handled before the comparison of values, as it compares false with
        // everything and would break the strict ordering std::sort requires. Units [7, 2, 5] with
        // values [1, 1, 3] come out as [5, 2, 7] with [3, 1, 1].
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const bool na = std::isnan(rv[a]), nb_ = std::isnan(rv[b]);
            if (na != nb_) return na;
            if (!na && rv[a] != rv[b]) return rv[a] > rv[b];
            return ru[a] < ru[b];
        });
        // The row goes through scratch vectors, since writing in place would overwrite picks that
        // are still to be read.
        for (std::size_t i = 0; i < m; ++i) {
            su[i] = ru[order[i]];
            sv[i] = rv[order[i]];
        }
        std::copy(su.begin(), su.end(), ru);
        std::copy(sv.begin(), sv.end(), rv);
    }
}

/// Resets the recorder after a call, whatever happened in it: no call under way, no-grad
/// left, the hooks removed when the call attached them.
class CallScope {
public:
    // Built after no_grad has been entered, because the destructor always leaves it. From here
    // until destruction the hooks see a recording under way.
    CallScope(nb::handle self, nb::handle capsule, nb::object no_grad, bool attached)
        : self_(self), no_grad_(std::move(no_grad)), attached_(attached) {
        self.attr("_call") = capsule;
    }
    // A copy would leave no_grad and remove the hooks a second time.
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() {
        // `_call` is cleared first, so no hook can reach the CallState once the teardown has
        // begun. Each step runs even if the one before it failed, and an error from the model is
        // kept.
        cleanup_keeping_error([&] {
            return PyObject_SetAttrString(self_.ptr(), "_call", Py_None) == 0 ? Py_NewRef(Py_None)
                                                                              : nullptr;
        });
        cleanup_keeping_error([&] {
            return PyObject_CallMethod(no_grad_.ptr(), "__exit__", "OOO", Py_None, Py_None,
                                       Py_None);
        });
        if (attached_) detach(self_);
    }

private:
    // A bare handle that owns nothing: the scope lives inside run, which holds its own reference
    // to the recorder in `st.recorder`.
    nb::handle self_;
    nb::object no_grad_;
    bool attached_;
};

// Declared ahead because run needs it, while the definition stands with the rest of Recording.
nb::object make_recording(nb::handle batch, nb::handle names, nb::handle units, nb::handle values,
                          nb::handle counts, nb::handle skipped, nb::handle output);

nb::object run(nb::handle self, nb::handle mask, nb::handle args, nb::handle kwargs) {
    // A model whose forward calls its own recorder would replace the outer call's state and then
    // clear it, so nested calls are refused.
    if (call_of(self)) raise(PyExc_RuntimeError, msg::rec_reentered);
    CallState st;
    st.torch = module_attr(torch_names().torch);
    st.tensor = st.torch.attr("Tensor");
    st.recorder = nb::borrow(self);
    // The batch size and the mask are checked before any hook is attached, so bad arguments leave
    // the model untouched.
    st.bsize = batch_of(st.tensor, args, kwargs);
    st.preproc = self.attr("preprocessor");
    st.m = static_cast<std::size_t>(as_ssize(self.attr("units_per_sample")));
    if (st.m < 1) raise(PyExc_ValueError, msg::rec_m_range, st.m);
    st.outputs = nb::borrow<nb::dict>(self.attr("outputs"));
    st.warned = nb::borrow<nb::dict>(self.attr("_warned"));
    st.skipped_all = nb::borrow<nb::list>(self.attr("skipped"));
    nb::object m = nb::borrow(mask);
    // An explicit mask wins over the `attention_mask` keyword, which is only read here and still
    // reaches the model. A keyword set to None counts as no mask.
    if (m.is_none() && !kwargs.is_none()) {
        if (PyObject* am = PyDict_GetItemString(kwargs.ptr(), "attention_mask")) m = nb::borrow(am);
    }
    if (!m.is_none()) {
        if (!is_instance(m, st.tensor)) raise(PyExc_TypeError, msg::rec_mask_type, type_name_of(m));
        nb::tuple ms(m.attr("shape"));
        if (ms.size() != 2 || as_ssize(ms[0]) != st.bsize)
            raise(PyExc_ValueError, msg::rec_mask_batch, st.bsize, shape_text(m));
        // Turned round from the usual convention: 0 in the mask means padded, and `pad` is true
        // exactly there.
        st.pad = m.attr("eq")(0);
    } else {
        st.pad = nb::none();
    }

    // Inside a `with` block the hooks are already on and must stay on afterwards, so the call
    // attaches and removes them only at depth 0.
    const bool attach_now = as_ssize(self.attr("_depth")) == 0;
    if (attach_now) attach(self);
    nb::object capsule;
    try {
        // The capsule has no destructor and does not own the state. `st` is declared before the
        // scope, so it outlives the moment `_call` is cleared.
        capsule = steal_or_raise(PyCapsule_New(&st, call_capsule_name, nullptr));
    } catch (...) {
        if (attach_now) detach(self);
        throw;
    }
    nb::object no_grad = st.torch.attr("no_grad")();
    // Declared outside the block because the model's output still goes into the recording after
    // the scope has ended.
    nb::object out;
    {
        no_grad.attr("__enter__")();
        const CallScope scope(self, capsule, no_grad, attach_now);
        out = steal_or_raise(PyObject_Call(self.attr("model").ptr(), args.ptr(),
                                           kwargs.is_none() ? nullptr : kwargs.ptr()));
        // Runs after the forward, so the prediction comes last among the names, but still inside
        // the scope, where gradients are off.
        nb::object pred = pred_of(out, self.attr("pred"), st.tensor);
        if (!pred.is_none()) record_entry(st, nb::handle(torch_names().pred), pred);
    }

    // By now the scope has removed what it had to. If the caller's filters turn warnings into
    // errors, the exception leaves no call open, though this recording is lost.
    for (const std::string& text : st.warnings)
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) raise_pending();

    // Only the small tensors cross to the CPU, after the forward (no sync per layer).
    nb::object f64 = st.torch.attr("float64");
    nb::dict units, values, counts;
    for (auto [name, u] : st.units) {
        if (PyObject_TypeCheck(u.ptr(), state().ndarray)) {  // picked on the CPU already
            units[name] = u;
            values[name] = st.values[name];
            counts[name] = st.counts[name];
            continue;
        }
        // order_picks asks for a C-contiguous buffer, hence contiguous() before the view as NumPy.
        nb::object cu = u.attr("cpu")().attr("contiguous")().attr("numpy")();
        // Moved to the CPU before the conversion, as not every device supports float64. Widening
        // to float64 does not change a value of a narrower floating type.
        nb::object cv =
            st.values[name].attr("cpu")().attr("to")(f64).attr("contiguous")().attr("numpy")();
        // With one unit per row there is nothing to order. Entries ranked by pick_in_place have
        // already been passed over by the `continue` above.
        if (st.m > 1) order_picks(cu, cv, st.m);
        units[name] = cu;
        values[name] = cv;
        counts[name] = st.counts[name];
    }
    // Dictionaries keep insertion order, so the names follow the order in which entries first
    // completed.
    nb::list names = nb::list(units.attr("keys")());
    return make_recording(nb::int_(st.bsize), names, units, values, counts, st.skipped, out);
}

nb::object recorder_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // A mask of None lets run fall back to an `attention_mask` keyword.
    return run(self, nb::none(), args, kwargs);
}

nb::object recorder_record(nb::handle self, nb::handle mask, nb::args args, nb::kwargs kwargs) {
    return run(self, mask, args, kwargs);
}

// `attached` is read off the handle list and not the depth, so it tells whether hooks are really
// registered now.
nb::object recorder_repr(nb::handle self) {
    nb::object model = self.attr("model");
    const std::string text =
        fmt("<zizozova.Recorder of {}: {} layers, preprocessor={}, units_per_sample={}{}>",
            type_name_of(model), nb::len(nb::object(self.attr("layers"))),
            repr_text(self.attr("preprocessor")), as_ssize(self.attr("units_per_sample")),
            nb::len(nb::object(self.attr("_handles"))) ? ", attached" : "");
    return nb::str(text.c_str());
}

// ---- Recording ---------------------------------------------------------------------

void recording_init(nb::handle self, nb::handle batch_size, nb::handle names, nb::handle units,
                    nb::handle values, nb::handle unit_counts, nb::handle skipped,
                    nb::handle output) {
    // The parts are stored as they come, without checks or conversion, so the dictionaries are
    // shared with whoever passed them in.
    self.attr("batch_size") = batch_size;
    self.attr("names") = names;
    self.attr("units") = units;
    self.attr("values") = values;
    self.attr("unit_counts") = unit_counts;
    // Always ends up as a fresh list, so later changes to the caller's sequence do not show here.
    self.attr("skipped") = skipped.is_none() ? nb::list() : nb::list(skipped);
    self.attr("output") = output;
}

nb::object make_recording(nb::handle batch, nb::handle names, nb::handle units, nb::handle values,
                          nb::handle counts, nb::handle skipped, nb::handle output) {
    // Calls the Python class kept in the module state, with the arguments in the order
    // recording_init declares them. Changing one order means changing the other.
    return nb::handle(state().recording_type)(batch, names, units, values, counts, skipped, output);
}

Py_ssize_t recording_len(nb::handle self) { return as_ssize(self.attr("batch_size")); }

nb::object recording_repr(nb::handle self) {
    const std::string text =
        fmt("<zizozova.Recording of {} samples: {} entries, skipped {}>",
            as_ssize(self.attr("batch_size")), nb::len(nb::object(self.attr("names"))),
            repr_text(self.attr("skipped")));
    return nb::str(text.c_str());
}

}  // namespace

void bind_recorder(nb::module_& m) {
    nb::dict rns = class_namespace(
        "Recording",
        "What a Recorder call returns: for every recorded entry each row's strongest units,\n"
        "their values and the entry's unit count, ready for DB.add_recording and\n"
        "DB.knn_query. Attributes:\n\n"
        "batch_size: int, the samples of the call (len() of the recording).\n"
        "names: list of entry names, in the order the layers completed, '.pred' last.\n"
        "units: dict name -> int64 array (rows,) or (rows, m): the strongest unit(s) of each\n"
        "row, strongest first (rows is batch_size, or 1 for a one-dimensional entry).\n"
        "values: dict name -> float64 array of the same shape, the value at each unit.\n"
        "unit_counts: dict name -> int, units per row of the reduced entry.\n"
        "skipped: list of names skipped in this call for want of a batch axis.\n"
        "output: what the model returned.");
    nb::object recording = make_class("Recording", rns);
    SignedMethod<&recording_init, NoChecks>::add_to(
        recording,
        "__init__($self, /, batch_size, names, units, values, unit_counts, skipped=None, "
        "output=None)",
        "A recording from its parts (as a Recorder makes them); the database checks them\n"
        "when it files or queries the recording.");
    SignedMethod<&recording_len, NoChecks>::add_to(recording, "__len__($self, /)",
                                                   "The batch size.");
    SignedMethod<&recording_repr, NoChecks>::add_to(recording, "__repr__($self, /)",
                                                    "The batch size, entries and skipped names.");
    m.attr("Recording") = recording;
    // make_recording finds the class here, so it has to be stored before a Recorder is first
    // called.
    state().recording_type = keep(recording);

    nb::dict ns = class_namespace(
        "Recorder",
        "Recorder(model, layers=None, *, preprocessor=None, units_per_sample=1, pred=None,\n"
        "         outputs=None)\n\n"
        "Records the caller's own model (no copy): forward hooks on the chosen layers reduce\n"
        "each output inside the hook, with torch on the tensor's own device and dtype, to\n"
        "each row's strongest unit(s), the value there and the unit count, exactly as\n"
        "DB.add reduces NumPy activations. Nothing of the full activation is kept, and\n"
        "in-place operations after a layer do not change what is recorded.\n\n"
        "    with zizozova.Recorder(model, preprocessor='image') as rec:\n"
        "        for x, idx in loader:\n"
        "            db.add_recording(rec(x), idx)\n\n"
        "layers: None (every name get_layer_names lists), or one or a sequence of layer\n"
        "names, glob patterns (fnmatch on the dotted name), module types, or predicates\n"
        "(name, module) -> bool; ValueError for an item that matches no layer.\n"
        "preprocessor: 'image', 'text' or None, the database's rule for outputs of three or\n"
        "more axes ('text' leaves out positions where attention_mask is 0).\n"
        "units_per_sample: how many strongest units per row (strongest first, NaN counted\n"
        "largest, ties to the lower unit).\n"
        "pred: which part of the model's return is recorded as '.pred': None (a tensor\n"
        "return; a ModelOutput or dict's 'logits', else its first tensor; a tuple or list's\n"
        "first tensor), a key or attribute name, a position, or False for none.\n"
        "outputs: layer name -> int or str, the element of that layer's tuple or dict output\n"
        "to record under the layer's name (by default a tuple output records nothing, dict\n"
        "and list outputs record 'L.key' / 'L.0' as the embedding model names them).\n\n"
        "The model runs in its own training or evaluation mode (call model.eval() first)\n"
        "under torch.no_grad(). Entries whose first axis is not the batch size (taken from\n"
        "the first tensor argument, else input_ids, pixel_values, input_values,\n"
        "input_features, else the first tensor keyword) are skipped: a UserWarning once per\n"
        "name and the list `skipped`. A name once skipped stays skipped in every later call\n"
        "of this recorder, whatever its batch size: in a batch of one, an output such as\n"
        "position embeddings' (1, T, D) would otherwise pass for a sample. Calling the\n"
        "model directly while the hooks are attached records nothing. For one thread at a\n"
        "time.");
    nb::object rec = make_class("Recorder", ns);
    SignedMethod<&recorder_init, NoChecks>::add_to(
        rec,
        "__init__($self, /, model, layers=None, *, preprocessor=None, units_per_sample=1, "
        "pred=None, outputs=None)",
        "Choose the layers to hook; nothing is attached before the first call or with block.\n\n"
        "Raises TypeError for a model that is not a torch.nn.Module and for arguments of the\n"
        "wrong type, ValueError for a layer item or outputs name that matches no layer, an\n"
        "unknown preprocessor or units_per_sample below 1.");
    SignedMethod<&recorder_enter, NoChecks>::add_to(
        rec, "__enter__($self, /)", "Attach the hooks (for the whole with block); return self.");
    SignedMethod<&recorder_exit, NoChecks>::add_to(
        rec, "__exit__($self, /, *args)",
        "Remove every hook (also when the block raised); the exception propagates.");
    SignedMethod<&recorder_close, NoChecks>::add_to(rec, "close($self, /)",
                                                    "Remove every hook the recorder attached.");
    SignedMethod<&recorder_call, NoChecks>::add_to(
        rec, "__call__($self, /, *args, **kwargs)",
        "Run model(*args, **kwargs) under torch.no_grad() and return its Recording (an\n"
        "attention_mask keyword also masks the 'text' reduction). The hooks are attached for\n"
        "the call when the recorder is not in a with block, and removed again after it,\n"
        "also when the model raises.\n\n"
        "Raises ValueError when no tensor argument gives the batch size, for a layer with\n"
        "fewer units than units_per_sample, for outputs of three or more axes without a\n"
        "preprocessor; RuntimeError when called from inside its own model's forward.");
    SignedMethod<&recorder_record, NoChecks>::add_to(
        rec, "record($self, /, *args, mask=None, **kwargs)",
        "As calling the recorder, with mask (a (batch, positions) tensor, 0 where padded)\n"
        "for the 'text' reduction instead of an attention_mask keyword; mask is not passed\n"
        "to the model.");
    SignedMethod<&recorder_repr, NoChecks>::add_to(
        rec, "__repr__($self, /)", "The model's type, the layer count and the settings.");
    m.attr("Recorder") = rec;
    state().recorder_type = keep(rec);
}

}  // namespace zizozova::bind
