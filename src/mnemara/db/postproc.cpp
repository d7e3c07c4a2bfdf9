// Merging the layers' answers of a database search.
#include "mnemara/db/postproc.hpp"

#include <vector>

#include "core/score_merge.hpp"
#include "mnemara/support/arrays.hpp"
#include "mnemara/support/errors.hpp"
#include "mnemara/support/messages.hpp"
#include "mnemara/support/state.hpp"

namespace zizozova::bind {

nb::object empty_answer() {
    auto& st = state();
    std::byte* unused = nullptr;
    nb::object i = new_array(st.index_dtype[0], 0, &unused);
    nb::object s = new_array(st.float32, 0, &unused);
    return steal_or_raise(PyTuple_Pack(2, i.ptr(), s.ptr()));
}

namespace {

/// Adds one answer, weighted, to the merger. Refuses answers whose arrays differ in length
/// with AssertionError carrying (indices as a list, scores), as the merge cannot pair them.
void merge_answer(core::ScoreMerger& merger, nb::handle answer, float weight) {
    // PyTuple_GET_SIZE does no type check of its own, so the tuple test has to come first.
    if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2)
        raise(PyExc_TypeError, msg::answer_not_pair);
    // Borrowed references: both stay alive only because `answer` holds them until this function
    // returns.
    nb::handle idx_obj = PyTuple_GET_ITEM(answer.ptr(), 0),
               score_obj = PyTuple_GET_ITEM(answer.ptr(), 1);
    ArrayView idxs, scores;
    idxs.borrow(idx_obj, "indices");
    const auto type = index_type_of(idxs.elem);
    if (idxs.ndim != 1 || !type) raise(PyExc_TypeError, msg::answer_indices);
    borrow_exact(scores, score_obj, "scores", ElemKind::float32);
    if (idxs.size != scores.size) {
        nb::object docs = idx_obj.attr("tolist")();
        raise_with(PyExc_AssertionError, nb::make_tuple(nb::make_tuple(docs, score_obj)));
    }
    const core::IndexView view{idxs.data, *type, idxs.size};
    const float* s = scores.as<float>().data();
    // Each score is scaled on its way in: 0.5 from a layer of weight 4 is added as 2.0 for its
    // index.
    for (std::size_t j = 0; j < idxs.size; ++j) merger.add(view.at(j), weight * s[j]);
}

/// Feeds query sample `i` of the raw result `lists` into `merger`.
void merge_raw_sample(nb::handle lists, Py_ssize_t i, core::ScoreMerger& merger) {
    std::size_t position = 0;
    for (nb::handle lst : lists) {
        // The position advances before the length test, so a layer too short for sample `i` still
        // uses up its place and later layers keep their weights.
        const float weight = core::position_weight(position++);
        if (static_cast<Py_ssize_t>(nb::len(lst)) <= i) continue;
        nb::object answer = lst[static_cast<std::size_t>(i)];
        merge_answer(merger, answer, weight);
    }
}

/// Feeds query sample `i` of `lists` into `merger`, layer l giving `per_row[l]` answers per
/// sample with weight `weights[l]`.
void merge_picks_sample(nb::handle lists, std::size_t i, std::span<const std::size_t> per_row,
                        std::span<const float> weights, core::ScoreMerger& merger) {
    std::size_t l = 0;
    for (nb::handle lst : lists) {
        if (l >= per_row.size() || l >= weights.size()) break;
        // With 3 answers per sample, sample 2 owns answers 6, 7 and 8 of the layer's list.
        const std::size_t from = i * per_row[l], to = from + per_row[l];
        // A layer whose list ends before `to` gives this sample nothing, not even the answers it
        // does have.
        if (nb::len(lst) >= to)
            for (std::size_t j = from; j < to; ++j)
                merge_answer(merger, nb::object(lst[j]), weights[l]);
        ++l;
    }
}

}  // namespace

void postproc_ranked(nb::dict res, std::int32_t k, std::size_t rows,
                     std::span<const std::size_t> per_row, std::span<const float> weights,
                     std::int64_t* out_idx, float* out_score) {
    // The list follows the dict's insertion order, so `per_row` and `weights` must be given in
    // that same order.
    nb::list lists = nb::list(res.values());
    // The first layer fixes the sample count: 12 answers at 3 per sample make 4. An empty result
    // or a zero count gives 0 instead of dividing, and then passes the next check only if `rows`
    // is 0 too.
    const std::size_t bsize = lists.size() == 0 || per_row.empty() || per_row[0] == 0
                                  ? 0
                                  : nb::len(nb::object(lists[0])) / per_row[0];
    if (bsize != rows || lists.size() != per_row.size()) raise(PyExc_AssertionError, msg::internal);
    const auto cols = static_cast<std::size_t>(k < 0 ? 0 : k);
    core::ScoreMerger merger;
    std::vector<std::size_t> scratch;
    for (std::size_t i = 0; i < rows; ++i) {
        // Merger and scratch are shared by all samples, so without this clear one sample's scores
        // would run into the next.
        merger.clear();
        merge_picks_sample(lists, i, per_row, weights, merger);
        merger.keep_best(k);
        // Sample i owns slots i * cols up to (i + 1) * cols. A failure here leaves the rows of
        // earlier samples already written.
        if (!core::rank_best(merger, cols, out_idx + i * cols, out_score + i * cols, scratch))
            raise(PyExc_OverflowError, msg::knn_index_int64);
    }
}

nb::dict scores_dict(const core::ScoreMerger& merger) {
    nb::dict scores;
    for (const auto& [idx, score] : merger.entries()) {
        // The unsigned conversion keeps indices above 2**63-1 intact, which the ranked form
        // refuses.
        nb::object key = steal_or_raise(PyLong_FromUnsignedLongLong(idx));
        nb::object val = steal_or_raise(PyFloat_FromDouble(static_cast<double>(score)));
        if (PyDict_SetItem(scores.ptr(), key.ptr(), val.ptr()) != 0) raise_pending();
    }
    return scores;
}

nb::object postproc(nb::dict res, std::int32_t k) {
    nb::list lists = nb::list(res.values());
    nb::list out;
    if (lists.size() == 0) return out;
    // The first layer's length decides how many dicts come out; answers a later layer has beyond
    // it are not read.
    const Py_ssize_t bsize = static_cast<Py_ssize_t>(nb::len(nb::object(lists[0])));
    core::ScoreMerger merger;
    for (Py_ssize_t i = 0; i < bsize; ++i) {
        merger.clear();
        merge_raw_sample(lists, i, merger);
        merger.keep_best(k);
        out.append(scores_dict(merger));
    }
    return out;
}

}  // namespace zizozova::bind
