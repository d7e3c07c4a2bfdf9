// The layers a knn_query looks up and their weights in the merge.
#include "mnemara/db/knn_layers.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "core/score_merge.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {
namespace {

// Uses Python's `==`, with identity counting as equal first. A negative result means that a
// comparison raised, and that error goes to the caller.
bool equal(nb::handle a, nb::handle b) {
    const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) raise_pending();
    return eq != 0;
}

bool is_mapping(nb::handle h) {
    const int is = PyObject_IsInstance(h.ptr(), state().mapping_abc);
    if (is < 0) raise_pending();
    return is != 0;
}

/// `h` as a list, or nothing when it is not iterable (text and bytes count as not: a name
/// is not a list of names, nor a weight a list of weights).
std::optional<nb::object> as_list(nb::handle h) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return std::nullopt;
    PyObject* it = PyObject_GetIter(h.ptr());
    if (!it) {
        // Only a TypeError from asking for the iterator means "not iterable"; whatever else the
        // object raises passes through.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();
        return std::nullopt;
    }
    // Copying into a list lets a one-pass iterator, such as a generator, be counted and then
    // indexed. An error raised while it runs, even a TypeError, is not taken for "not iterable".
    nb::object iterator = nb::steal(it);
    return steal_or_raise(PySequence_List(iterator.ptr()));
}

nb::list names_of(const std::vector<std::pair<nb::object, nb::object>>& items) {
    nb::list names;
    for (const auto& item : items) names.append(item.first);
    return names;
}

float weight_value(nb::handle name, nb::handle value) {
    const double w = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a possible weight and the error marker, so the pending error decides which it
    // is.
    if (w == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
        PyErr_Clear();
        raise(PyExc_TypeError, msg::knn_weight_not_number, repr_text(name), type_name_of(value));
    }
    // Scores are summed in float32: a weight must stay finite there.
    const auto f = static_cast<float>(w);
    // Finiteness is tested on the float32: 1e39 is finite as a double but infinite there. The sign
    // is tested on the double: -1e-50 would narrow to -0.0 and pass. Writing it as `!(w >= 0.0)`
    // refuses NaN too.
    if (!std::isfinite(f) || !(w >= 0.0))
        raise(PyExc_ValueError, msg::knn_weight_value, repr_text(name), repr_text(value));
    return f;
}

// The order of the cases matters: `as_list` turns text away, and would read a mapping as its keys,
// so both are handled before it. Each path fills `out` parallel to `q.items`.
std::vector<float> weights_of(const QueryLayers& q, nb::handle weights) {
    const std::size_t n = q.items.size();
    std::vector<float> out(n);
    if (PyUnicode_Check(weights.ptr())) {
        const bool position = PyUnicode_CompareWithASCIIString(weights.ptr(), "position2") == 0;
        if (!position && PyUnicode_CompareWithASCIIString(weights.ptr(), "uniform") != 0)
            raise(PyExc_ValueError, msg::knn_weights_name, repr_text(weights));
        for (std::size_t i = 0; i < n; ++i) out[i] = position ? core::position_weight(i) : 1.0f;
        return out;
    }
    if (is_mapping(weights)) {
        for (std::size_t i = 0; i < n; ++i) {
            nb::handle name = q.items[i].first;
            // Goes through the mapping's own item lookup, so a mapping that supplies defaults,
            // like a defaultdict, answers for a name it lacks instead of giving a KeyError.
            PyObject* v = PyObject_GetItem(weights.ptr(), name.ptr());
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_pending();
                PyErr_Clear();
                raise(PyExc_ValueError, msg::knn_weight_missing, repr_text(name));
            }
            out[i] = weight_value(name, nb::steal(v));
        }
        nb::object keys = *as_list(weights);  // a mapping iterates over its keys
        for (nb::handle key : keys) {
            bool queried = false;
            // Every queried layer has a weight by now; this looks for names beyond them, such as a
            // misspelt one.
            for (std::size_t i = 0; i < n && !queried; ++i) queried = equal(key, q.items[i].first);
            if (!queried)
                raise(PyExc_ValueError, msg::knn_weight_extra, repr_text(key),
                      repr_text(names_of(q.items)));
        }
        return out;
    }
    const auto list = as_list(weights);
    if (!list) raise(PyExc_TypeError, msg::knn_weights_type, type_name_of(weights));
    const std::size_t given = nb::len(*list);
    // Checked before the loop, which indexes the list up to `n`.
    if (given != n) raise(PyExc_ValueError, msg::knn_weights_count, given, n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = weight_value(q.items[i].first, nb::handle(*list)[i]);
    return out;
}

}  // namespace

// Choices are marked as flags over a snapshot of the items, so the result follows the order of
// `acts`, not of `layers`. With `acts` holding a, b, c and `layers` ["c", "a"], the items are a,
// c: "position2" gives them 1 and 4, and a weight list [5, 2] gives a 5 and c 2.
QueryLayers query_layers(nb::handle acts, nb::handle layers, nb::handle weights) {
    nb::list items = nb::list(acts.attr("items")());
    const std::size_t n = items.size();
    std::vector<bool> chosen(n, layers.is_none());
    if (!layers.is_none()) {
        // A mapping is refused although it is iterable: its values would be silently ignored.
        const auto names = is_mapping(layers) ? std::nullopt : as_list(layers);
        if (!names) raise(PyExc_TypeError, msg::knn_layers_type, type_name_of(layers));
        if (nb::len(*names) == 0) raise(PyExc_ValueError, msg::knn_layers_empty);
        for (nb::handle name : *names) {
            // `n`, one past the last index, stands for "not found" and also keeps the search
            // going.
            std::size_t at = n;
            for (std::size_t i = 0; i < n && at == n; ++i)
                if (equal(name, nb::object(items[i])[0])) at = i;
            if (at == n) {
                nb::list keys;
                for (std::size_t i = 0; i < n; ++i) keys.append(nb::object(items[i])[0]);
                raise(PyExc_ValueError, msg::knn_layer_not_in_acts, repr_text(name),
                      repr_text(keys));
            }
            if (chosen[at]) raise(PyExc_ValueError, msg::knn_layer_twice, repr_text(name));
            chosen[at] = true;
        }
    }
    QueryLayers q;
    for (std::size_t i = 0; i < n; ++i)
        if (chosen[i]) {
            nb::object item = items[i];
            q.items.emplace_back(item[0], item[1]);
        }
    // Comes last because the weights are counted and matched against the chosen items alone.
    q.weights = weights_of(q, weights);
    return q;
}

}  // namespace zizozova::bind
