"""Several strongest units per sample (units_per_sample): the setting, filing under each row's
m strongest units, knn_query over the tables of the query's own m strongest units with the
caller's weights and layers, and the operations that must handle such files."""

import h5py
import numpy as np
import pytest

from zizozova import DB, Table, merge

LAYERS = {"a": 7, "b": 5, "c": 2}  # "c" has fewer units than some m below


def batch(seed, n):
    rng = np.random.default_rng(seed)
    return {name: rng.standard_normal((n, units)).astype(np.float32) for name, units in LAYERS.items()}


def fill(path, m, parts=((0, 120), (1, 80))):
    """Files the batches of seeds 0 and 1 (120 and 80 samples) at sample indices 0 and 120."""
    with DB(path, units_per_sample=m) as db:
        start = 0
        for seed, n in parts:
            db.add(batch(seed, n), start)
            start += n
    return path


def strongest(row, m):
    """The design's order for one row: NaN first, then larger values, ties in unit order."""
    nan_first = np.where(np.isnan(row), -np.inf, -row)
    order = np.lexsort((np.arange(len(row)), nan_first))  # stable: unit order among equals
    return order[: min(m, len(row))]


def records(path):
    with h5py.File(path, "r") as f:
        return {k: Table.frombytes(bytearray(f[k][()].tobytes())) for k in f}


def stored_pairs(path):
    """Per table key, the sorted (sample, value) pairs it holds."""
    return {k: sorted(zip(t.idxs.tolist(), t.vals.tolist(), strict=True)) for k, t in records(path).items()}


# ---- the setting ---------------------------------------------------------------------------


@pytest.mark.parametrize("m, attribute", [(None, None), (1, None), (3, 3), (np.int16(2), 2)])
def test_the_setting_is_stored_only_above_one(db_path, m, attribute):
    with DB(db_path, units_per_sample=m) as db:
        assert db.units_per_sample == (m or 1)
    with h5py.File(db_path, "r") as f:
        assert f.attrs.get("units_per_sample") == attribute
        if attribute:
            assert f.attrs["units_per_sample"].dtype == np.int64 and f.attrs["units_per_sample"].shape == ()
    for mode in ("a", "r"):
        with DB(db_path, mode) as db:
            assert db.units_per_sample == (m or 1)


def test_reopening_with_another_setting_is_refused(db_path):
    DB(db_path, units_per_sample=3).close()
    with DB(db_path, units_per_sample=3) as db:
        assert db.units_per_sample == 3
    for other in (1, 4):
        with pytest.raises(ValueError) as e:
            DB(db_path, units_per_sample=other)
        assert str(e.value) == (
            "The database files each sample under 3 unit(s) per layer (units_per_sample, chosen "
            f"when the file was created); it cannot be opened with units_per_sample={other}."
        )
    with DB(db_path, "r") as db:  # the refused opens let go of the file
        assert db.units_per_sample == 3
    DB(str(db_path) + ".one", units_per_sample=1).close()
    with pytest.raises(ValueError):
        DB(str(db_path) + ".one", units_per_sample=2)


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ("2", TypeError, "units_per_sample must be an integer or None, got str."),
        (2.0, TypeError, "units_per_sample must be an integer or None, got float."),
        (True, TypeError, "units_per_sample must be an integer or None, got bool."),
        (0, ValueError, "units_per_sample must be an integer from 1 to 9223372036854775807, got 0."),
        (-3, ValueError, "units_per_sample must be an integer from 1 to 9223372036854775807, got -3."),
        (
            2**63,
            ValueError,
            f"units_per_sample must be an integer from 1 to 9223372036854775807, got {2**63}.",
        ),
    ],
)
def test_bad_settings_are_refused_before_the_file_is_made(tmp_path, value, exc, text):
    path = tmp_path / "never.h5"
    with pytest.raises(exc) as e:
        DB(str(path), units_per_sample=value)
    assert str(e.value) == text
    assert not path.exists()


@pytest.mark.parametrize("stored", [0, "3", 2.5])
def test_a_damaged_setting_is_named(db_path, stored):
    DB(db_path).close()
    with h5py.File(db_path, "a") as f:
        f.attrs["units_per_sample"] = stored
    with pytest.raises(ValueError, match="The file's attribute 'units_per_sample' must be an integer"):
        DB(db_path)


# ---- filing ----------------------------------------------------------------------------------


@pytest.mark.parametrize("m", [1, 2, 5, 9])
def test_each_row_is_filed_under_its_m_strongest_units(db_path, m):
    fill(db_path, m)
    want = {}
    start = 0
    for seed, n in ((0, 120), (1, 80)):
        for name, arr in batch(seed, n).items():
            for r, row in enumerate(arr):
                for u in strongest(row, m):
                    want.setdefault(f"table_{name}_{u}", []).append((start + r, row[u]))
        start += n
    got = stored_pairs(db_path)
    assert set(got) == set(want)
    for key, pairs in want.items():
        values = np.array([v for _, v in pairs], np.float32)
        kept = (values.view(np.uint32) & 0xFFFF0000).view(np.float32)  # as the record keeps them
        assert got[key] == sorted(zip([i for i, _ in pairs], kept.tolist(), strict=True)), key


@pytest.mark.parametrize("order", ["<f4", ">f4", "<f2", "<i2"])
def test_nan_and_ties_pick_as_the_core_does_for_every_element_type(db_path, order):
    # ">f4" takes NumPy's path, the others the core's; the same units either way.
    rows = np.array([[np.nan, 1, 5, 5, np.nan, 0], [2, 2, 2, 7, 1, 2]])
    if order == "<i2":
        rows = np.nan_to_num(rows, nan=9)
    with DB(db_path, units_per_sample=4) as db:
        db.add({"x": rows.astype(order)}, 10)
    expected = {10: [0, 4, 2, 3], 11: [3, 0, 1, 2]}  # NaNs (or 9s) first, equal values by unit
    filed = {}
    for key, pairs in stored_pairs(db_path).items():
        for sample, _ in pairs:
            filed.setdefault(sample, set()).add(int(key.rsplit("_", 1)[1]))
    assert filed == {s: set(u) for s, u in expected.items()}


def test_one_unit_per_sample_files_as_before(tmp_path):
    # An explicit 1 is the default: the same records and attributes, and what the design files.
    paths = [fill(str(tmp_path / f"{m}.h5"), m) for m in (None, 1)]
    with h5py.File(paths[0], "r") as a, h5py.File(paths[1], "r") as b:
        assert dict(a.attrs) == dict(b.attrs) and "units_per_sample" not in a.attrs
        assert {k: a[k][()].tobytes() for k in a} == {k: b[k][()].tobytes() for k in b}
    data = np.concatenate([batch(0, 120)["a"], batch(1, 80)["a"]])
    assert (
        sorted(records(paths[0])["table_a_3"].idxs.tolist()) == np.flatnonzero(data.argmax(1) == 3).tolist()
    )


def test_transactions_indices_and_removal(tmp_path):
    plain = fill(str(tmp_path / "plain.h5"), 3)
    grouped = str(tmp_path / "grouped.h5")
    with DB(grouped, units_per_sample=3) as db, db.transaction():
        db.add(batch(0, 120), 0)
        db.add(batch(1, 80), 120)
    assert stored_pairs(grouped) == stored_pairs(plain)
    with DB(plain) as db:
        assert db.indices().tolist() == list(range(200))  # each sample once, though in 8 tables
        assert db.indices("c").tolist() == list(range(200))
        # 3 tables of a and of b, both of c's 2: 8 pairs per sample.
        assert db.remove([5, 130]) == 16
        assert 5 not in db.indices() and len(db.indices()) == 198
    kept = str(tmp_path / "kept.h5")
    with DB(kept, units_per_sample=3) as db:
        for seed, n, start in ((0, 120, 0), (1, 80, 120)):
            b = batch(seed, n)
            rows = [r for r in range(n) if start + r not in (5, 130)]
            db.add({k: v[rows] for k, v in b.items()}, [start + r for r in rows])
    q = batch(7, 9)
    with DB(plain, "r") as a, DB(kept, "r") as b:
        for x, y in zip(a.knn_query(q, 6), b.knn_query(q, 6), strict=True):
            assert np.array_equal(x, y)


def test_search_keeps_one_unit_per_query(db_path):
    fill(db_path, 4)
    q = batch(3, 5)
    tables = records(db_path)
    with DB(db_path) as db:
        raw = db.search(q, 3, _postprocess=False)
    for name, answers in raw.items():
        assert len(answers) == 5  # one answer per query sample, of its strongest unit
        for row, (idx, score) in zip(q[name], answers, strict=True):
            unit = int(row.argmax())
            want_idx, want_score = tables[f"table_{name}_{unit}"].search(row[unit : unit + 1], 3)
            assert idx.tolist() == want_idx.tolist() and score.tolist() == want_score.tolist()


# ---- knn_query -------------------------------------------------------------------------------


def reference_scores(path, q, k, m, weights, layers):
    """Per query sample, stored index -> merged score by the algorithm: per layer queried,
    the tables of the sample's m strongest units, each asked for k * (layers queried) entries
    by the table's own search, scores times the layer's weight, summed (in float64)."""
    names = [n for n in q if layers is None or n in layers]
    if weights == "position2":
        w = [(i + 1) ** 2 for i in range(len(names))]
    elif weights == "uniform":
        w = [1.0] * len(names)
    elif isinstance(weights, dict):
        w = [weights[n] for n in names]
    else:
        w = list(weights)
    tables = records(path)
    out = []
    for i in range(len(next(iter(q.values())))):
        scores = {}
        for weight, name in zip(w, names, strict=True):
            row = q[name][i]
            for u in strongest(row, m):
                t = tables.get(f"table_{name}_{u}")
                if t is None:
                    continue
                idx, s = t.search(float(row[u]), k * len(names))
                for j, sc in zip(idx.tolist(), s.tolist(), strict=True):
                    scores[j] = scores.get(j, 0.0) + weight * sc
        out.append(scores)
    return out


WEIGHTS = ["position2", "uniform", {"a": 0.5, "b": 2.0, "c": 1.0}, [3, 0, 1.5]]


@pytest.mark.parametrize("m", [1, 3])
@pytest.mark.parametrize("weights", WEIGHTS, ids=["position2", "uniform", "mapping", "sequence"])
@pytest.mark.parametrize("layers", [None, ["c", "a"]])
def test_knn_query_against_a_reference(db_path, m, weights, layers):
    fill(db_path, m)
    q = batch(5, 12)
    if layers is not None and not isinstance(weights, str):
        weights = {"a": 0.5, "c": 1.0} if isinstance(weights, dict) else [3, 1.5]
    k = 6
    want = reference_scores(db_path, q, k, m, weights, layers)
    answers = []
    for mode in ("a", "r"):  # the plain path and the read-only memo's
        with DB(db_path, mode) as db:
            answers.append(db.knn_query(q, k, weights=weights, layers=layers))
    for x, y in zip(*answers, strict=True):
        assert np.array_equal(x, y)
    indices, scores = answers[0]
    for row_i, row_s, ref in zip(indices, scores, want, strict=True):
        best = sorted(ref.values(), reverse=True)[:k]
        assert row_s.tolist() == pytest.approx(best, rel=1e-5)  # the k best merged scores
        for i, s in zip(row_i.tolist(), row_s.tolist(), strict=True):
            assert ref[i] == pytest.approx(s, rel=1e-5)  # each sample's own merged score


def test_one_unit_per_sample_answers_as_before(db_path):
    fill(db_path, 1)
    q = batch(5, 12)
    with DB(db_path) as db:
        today = db.knn_query(q, 5)
        same = [
            db.knn_query(q, 5, weights="position2", layers=None),
            db.knn_query(q, 5, weights=[1, 4, 9]),
            db.knn_query(q, 5, weights={"c": 9, "b": 4, "a": 1}, layers=("c", "a", "b")),
        ]
        merged = db.search(q, 5)
    for x in same:
        assert np.array_equal(x[0], today[0]) and np.array_equal(x[1], today[1])
    for row_i, row_s, want in zip(*today, merged, strict=True):
        assert {int(i): float(s) for i, s in zip(row_i, row_s, strict=True)} == want


def test_layers_subset_widens_by_the_layers_queried(db_path):
    # Each table is asked for k times the layers queried: one layer, k entries.
    fill(db_path, 2)
    q = batch(5, 4)
    tables = records(db_path)
    with DB(db_path) as db:
        indices, _ = db.knn_query(q, 3, layers=["a"], weights="uniform")
    for row, got in zip(q["a"], indices, strict=True):
        cands = set()
        for u in strongest(row, 2):
            cands |= set(tables[f"table_a_{u}"].search(float(row[u]), 3)[0].tolist())
        assert set(got.tolist()) <= cands


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"layers": "a"}, TypeError, "layers must be None or a sequence of layer names of acts, got str."),
        ({"layers": 3}, TypeError, "layers must be None or a sequence of layer names of acts, got int."),
        (
            {"layers": {"a": 1}},
            TypeError,
            "layers must be None or a sequence of layer names of acts, got dict.",
        ),
        ({"layers": []}, ValueError, "layers must name at least one layer of acts."),
        (
            {"layers": ["a", "z"]},
            ValueError,
            "layers names 'z', which acts does not hold; acts holds ['a', 'b', 'c'].",
        ),
        ({"layers": ["b", "b"]}, ValueError, "layers names 'b' twice."),
        (
            {"weights": 2},
            TypeError,
            "weights must be 'position2', 'uniform', a mapping of layer name to weight or a sequence of "
            "weights, got int.",
        ),
        (
            {"weights": "position"},
            ValueError,
            "weights must be 'position2' or 'uniform' when given as text, got 'position'.",
        ),
        ({"weights": [1, 2]}, ValueError, "weights holds 2 weights for the 3 layers queried."),
        (
            {"weights": [1], "layers": ["a", "b"]},
            ValueError,
            "weights holds 1 weights for the 2 layers queried.",
        ),
        ({"weights": {"a": 1, "b": 1}}, ValueError, "weights gives no weight for layer 'c'."),
        (
            {"weights": {"a": 1, "b": 1, "c": 1, "d": 1}},
            ValueError,
            "weights names 'd', which is not a layer queried; the layers queried are ['a', 'b', 'c'].",
        ),
        (
            {"weights": {"a": 1, "c": 1}, "layers": ["a"]},
            ValueError,
            "weights names 'c', which is not a layer queried; the layers queried are ['a'].",
        ),
        ({"weights": [1, "x", 1]}, TypeError, "The weight of layer 'b' must be a number, got str."),
        (
            {"weights": [1, -1, 1]},
            ValueError,
            "The weight of layer 'b' must be finite and at least 0, got -1.",
        ),
        (
            {"weights": [1, 1, float("nan")]},
            ValueError,
            "The weight of layer 'c' must be finite and at least 0, got nan.",
        ),
        (
            {"weights": [1e39, 1, 1]},
            ValueError,
            "The weight of layer 'a' must be finite and at least 0, got 1e+39.",
        ),
    ],
)
def test_weights_and_layers_errors(db_path, kw, exc, text):
    fill(db_path, 2, parts=((0, 20),))
    with DB(db_path) as db:
        with pytest.raises(exc) as e:
            db.knn_query(batch(5, 3), 2, **kw)
        assert str(e.value) == text
        assert db.cache == {}


def test_merge_refuses_sources_that_disagree(tmp_path):
    ones = fill(str(tmp_path / "ones.h5"), 1)
    threes = [fill(str(tmp_path / f"threes{i}.h5"), 3, parts=((i, 50),)) for i in range(2)]
    out = str(tmp_path / "merged.h5")
    with pytest.raises(ValueError) as e:
        merge(out, [ones, *threes])
    assert str(e.value) == (
        "Sources disagree on units_per_sample (the units each sample is filed under per layer): "
        f"'{ones}' has 1, '{threes[0]}' has 3."
    )
    merge(out, threes)
    with DB(out, "r") as db:
        assert db.units_per_sample == 3
    with pytest.raises(ValueError, match="Sources disagree on units_per_sample"):
        merge(out, [ones], fold_in=True)  # the destination is a source too


@pytest.mark.parametrize("mode", ["a", "r"])
@pytest.mark.parametrize("argument", ["weights", "layers"])
def test_arguments_that_close_the_database(db_path, mode, argument):
    fill(db_path, 2, parts=((0, 30),))
    db = DB(db_path, mode)

    class Closing(dict):
        def __getitem__(self, key):
            db.close()
            return 1.0

    class ClosingNames(list):
        def __iter__(self):
            db.close()
            return iter(["a"])

    kw = {"weights": Closing(a=1, b=1, c=1)} if argument == "weights" else {"layers": ClosingNames()}
    with pytest.raises(ValueError, match="closed"):
        db.knn_query(batch(5, 3), 2, **kw)
    with DB(db_path, mode) as again:  # nothing is left held
        assert again.knn_query(batch(5, 3), 2)[0].shape == (3, 2)
