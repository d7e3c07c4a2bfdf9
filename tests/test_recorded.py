"""Recordings in the database: add_recording files what add files for the same model's NumPy
activations, byte for byte; recorder(); add_batches over batches and loaders."""

import contextlib
import os
import sys

import h5py
import numpy as np
import pytest
import torch
from test_recorder import CNN, Seq, Vec, WithPositions, inputs
from torch import nn

from zizozova import DB, Recorder, Recording, get_embedding_model, get_layer_names

MODELS = {"image": (CNN, "image"), "text": (Seq, "text"), "vector": (Vec, None)}


def numpy_acts(emb, x):
    return {k: v.detach().numpy() for k, v in emb(x).items()}


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def records(path):
    with h5py.File(path, "r") as f:
        return dict(f.attrs), {k: f[k][()].tobytes() for k in f}


def build_files(tmp_path, kind, in_txn):
    """Files by add, by add_recording and by add again, each step of the three right after
    one another: HDF5 stamps object headers with the second they were written, so the
    recording's file is compared byte for byte with adds' files stamped alike."""
    make, preproc = MODELS[kind]
    torch.manual_seed(0)
    model = make().eval()
    emb = get_embedding_model(model)
    paths = [str(tmp_path / name) for name in ("add.h5", "rec.h5", "add2.h5")]
    for _ in range(5):  # until the two adds' files agree: no second ended between them
        for path in paths:
            if os.path.exists(path):
                os.remove(path)
        with contextlib.ExitStack() as stack:
            dbs = [stack.enter_context(DB(p, preprocessor=preproc)) for p in paths]
            rec = dbs[1].recorder(model)
            if in_txn:
                for d in dbs:
                    stack.enter_context(d.transaction())
            for i in range(3):
                x = inputs(kind, 6, seed=i)
                idx = list(range(6 * i, 6 * i + 6)) if in_txn else 6 * i
                acts = numpy_acts(emb, x)
                r = rec(x)
                dbs[0].add(acts, idx)
                dbs[1].add_recording(r, idx)
                dbs[2].add(acts, idx)
        if raw(paths[0]) == raw(paths[2]):
            break
    return model, emb, paths


@pytest.mark.parametrize("in_txn", [False, True], ids=["plain", "transaction"])
@pytest.mark.parametrize("kind", list(MODELS))
def test_filing_a_recording_writes_the_file_add_writes(tmp_path, kind, in_txn):
    model, emb, (a, b, a2) = build_files(tmp_path, kind, in_txn)
    assert raw(a) == raw(a2) and raw(b) == raw(a)
    assert records(a) == records(b)
    q = inputs(kind, 6, seed=7)  # a 1-D entry's units are the batch
    with DB(a) as da, DB(b) as db:
        acts = numpy_acts(emb, q)
        assert da.search(acts, 5) == db.search(acts, 5)
        want = da.knn_query(acts, 5)
        for got in (db.knn_query(acts, 5), db.knn_query(db.recorder(model)(q), 5)):
            np.testing.assert_array_equal(got[0], want[0])
            np.testing.assert_array_equal(got[1], want[1])


def test_entries_without_batch_axis_are_never_filed(db_path):
    model = WithPositions()
    with DB(db_path, preprocessor="text") as d:
        with pytest.warns(UserWarning):
            d.add_recording(d.recorder(model)(inputs("text", 3)), 0)
        assert set(d.layers()) == {"WithPositions.tok", "WithPositions.head", ".pred"}
        assert d.indices().tolist() == [0, 1, 2]


# ---- checks before filing ----------------------------------------------------------------


def good_recording():
    return Recording(
        3,
        ["a", "b"],
        {"a": np.array([0, 2, 1]), "b": np.array([1])},
        {"a": np.array([0.5, 1.0, 2.0]), "b": np.array([3.0])},
        {"a": 3, "b": 2},
    )


def broken(change):
    r = good_recording()
    change(r)
    return r


@pytest.mark.parametrize(
    ("recording", "error", "text"),
    [
        ({"a": np.ones((3, 2))}, TypeError, "Expected a zizozova.Recording"),
        (broken(lambda r: setattr(r, "batch_size", 3.0)), TypeError, "batch_size must be a int"),
        (broken(lambda r: setattr(r, "names", ("a",))), TypeError, "names must be a list"),
        (broken(lambda r: r.names.append("a")), ValueError, "holds 'a' twice"),
        (broken(lambda r: r.names.append("c")), ValueError, "has no entry 'c'"),
        (broken(lambda r: r.names.append(4)), TypeError, "must hold str"),
        (broken(lambda r: r.units.update(a=[0, 2, 1])), TypeError, "must be a numpy.ndarray"),
        (
            broken(lambda r: r.units.update(a=np.array([0, 2, 1], np.int32))),
            ValueError,
            "must be a int64 array",
        ),
        (broken(lambda r: r.values.update(a=np.ones(3, np.float32))), ValueError, "must be a float64 array"),
        (broken(lambda r: r.units.update(a=np.zeros((3, 1, 1), np.int64))), ValueError, "of one or two axes"),
        (broken(lambda r: r.values.update(a=np.ones(2))), ValueError, "differ"),
        (
            broken(lambda r: r.units.update(a=np.array([0, 3, 1]))),
            ValueError,
            "names unit 3, outside its 3 units",
        ),
        (broken(lambda r: r.units.update(a=np.array([0, -1, 1]))), ValueError, "names unit -1"),
        (broken(lambda r: r.unit_counts.update(a=0)), ValueError, "at least 1"),
        (broken(lambda r: r.unit_counts.update(a=True)), TypeError, "must be an int"),
        (
            broken(lambda r: (r.units.update(b=np.array([1, 1])), r.values.update(b=np.ones(2)))),
            ValueError,
            "has 2 rows",
        ),
        (
            broken(
                lambda r: (
                    r.units.update(a=np.array([[0, 1], [1, 2], [2, 0]])),
                    r.values.update(a=np.ones((3, 2))),
                )
            ),
            ValueError,
            "holds 2 units per row; the database files 1",
        ),
        (broken(lambda r: r.names.clear()), ValueError, "holds no entries"),
        (broken(lambda r: r.names.__setitem__(0, "a\0b")), ValueError, "holds a NUL character"),
    ],
)
def test_malformed_recordings_file_nothing(db_path, recording, error, text):
    with DB(db_path) as d:
        d.add({"z": np.ones((1, 2))}, 0)
    before = records(db_path)
    with DB(db_path) as d:
        with pytest.raises(error, match=text.replace("(", r"\(")):
            d.add_recording(recording, 10)
        assert d.cache == {}
        if isinstance(recording, Recording):
            with pytest.raises(error, match=text.replace("(", r"\(")):
                d.knn_query(recording, 3)
    assert records(db_path) == before


def test_indices_follow_add_rules(db_path):
    with DB(db_path) as d:
        with pytest.raises(ValueError, match=r"Batch size of activations \(3\) != length of indices \(2\)\."):
            d.add_recording(good_recording(), [1, 2])
        with pytest.raises(ValueError, match="between 0 and"):
            d.add_recording(good_recording(), [1, -2, 3])
        d.add_recording(good_recording(), np.array([5, 6, 7]))
        assert d.indices().tolist() == [5, 6, 7]
        assert d.indices("b").tolist() == [5]  # a one-row entry files the first sample
    with DB(db_path, "r") as d, pytest.raises(ValueError):
        d.add_recording(good_recording(), 0)


def test_filing_inside_a_transaction_that_fails_leaves_nothing(db_path):
    with DB(db_path) as d:
        with pytest.raises(KeyError), d.transaction():
            d.add_recording(good_recording(), 0)
            raise KeyError("stop")
        assert d.indices().tolist() == []


def test_recorder_takes_the_database_settings(db_path):
    with DB(db_path, preprocessor="Text") as d:
        rec = d.recorder(Seq(), ["Seq.proj"], pred=False)
        assert isinstance(rec, Recorder)
        assert rec.preprocessor == "text" and rec.units_per_sample == 1
        assert rec.layers == ["Seq.proj"] and rec.pred is False
        with pytest.raises(TypeError, match="database's own preprocessor"):
            d.recorder(Seq(), preprocessor="image")


def test_a_query_of_one_sample_answers_as_inside_a_batch(db_path):
    model = WithPositions().eval()
    ids = inputs("text", 12)
    with DB(db_path, preprocessor="text") as d:
        with pytest.warns(UserWarning):
            d.add_batches(model, [(ids[:4], range(4)), (ids[4:8], range(4, 8))])
        assert "WithPositions.pos" not in d.layers()
        one = d.knn_query(d.recorder(model)(ids[9:10]), k=3)  # a fresh recorder
        four = d.knn_query(d.recorder(model)(ids[8:12]), k=3)  # hooks only the layers held
    np.testing.assert_array_equal(one[0], four[0][1:2])
    np.testing.assert_array_equal(one[1], four[1][1:2])


class Two(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(4, 3)
        self.fc2 = nn.Linear(3, 3)

    def forward(self, x):
        return self.fc2(self.fc1(x))


@pytest.mark.parametrize(
    ("filed", "pred", "want_layers", "want_pred"),
    [
        (["Two.fc1"], None, ["Two.fc1"], False),
        (["Two.fc1", "Two.fc2"], None, ["Two.fc1", "Two.fc2"], False),
        (["Two.fc2", ".pred"], None, ["Two.fc2"], None),
        (["Two.fc1"], "given", ["Two.fc1"], None),
        (["Other.fc"], None, "all", None),  # none of this model's layers: every layer
    ],
)
def test_recorder_of_a_filled_database_records_the_layers_it_holds(
    db_path, filed, pred, want_layers, want_pred
):
    acts = {name: np.arange(6.0).reshape(2, 3) for name in filed}
    with DB(db_path) as d:
        d.add(acts, 0)
        kw = {"pred": None} if pred == "given" else {}
        rec = d.recorder(Two(), **kw)
        want = get_layer_names(Two()) if want_layers == "all" else want_layers
        assert sorted(rec.layers) == sorted(want) and rec.pred is want_pred
        assert d.recorder(Two(), ["Two.fc2"]).layers == ["Two.fc2"]  # as given
        if want_layers != "all" and pred is None:
            d.add_recording(rec(inputs("vector", 2)), 2)  # the recording files where they are
            assert set(d.layers()) == set(filed)


def test_recorder_of_an_empty_database_records_every_layer(db_path):
    with DB(db_path) as d:
        rec = d.recorder(Two())
        assert rec.layers == get_layer_names(Two()) and rec.pred is None


def test_dict_output_entries_keep_their_layer(db_path):
    class Pair(nn.Module):  # a layer of its own (no children) with a dict output
        def __init__(self):
            super().__init__()
            self.w = nn.Parameter(torch.ones(3, 4))

        def forward(self, x):
            y = x @ self.w
            return {"a": y, "b": y * 2}

    class Outer(nn.Module):
        def __init__(self):
            super().__init__()
            self.pair = Pair()
            self.fc = nn.Linear(4, 2)

        def forward(self, x):
            return self.fc(self.pair(x)["a"])

    model = Outer()
    assert sorted(get_layer_names(model)) == ["Outer.fc", "Outer.pair"]
    with DB(db_path) as d:
        d.add({"Outer.pair.a": np.ones((2, 4)), "Outer.pair.b": np.ones((2, 4))}, 0)
        rec = d.recorder(model)
        assert rec.layers == ["Outer.pair"] and rec.pred is False
        d.add_recording(rec(torch.randn(2, 3)), 2)
        assert sorted(d.layers()) == ["Outer.pair.a", "Outer.pair.b"]


# ---- add_batches -------------------------------------------------------------------------


class Indexed(torch.utils.data.Dataset):
    def __init__(self, n=40):
        self.x = inputs("image", n, seed=3)

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return self.x[i], i % 3, i  # (x, label, index)


class Counting(CNN):
    def __init__(self, fail_at=None):
        super().__init__()
        self.calls = 0
        self.fail_at = fail_at

    def forward(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise KeyboardInterrupt
        return super().forward(x)


def plain_filing(path, model, data):
    with DB(path, preprocessor="image") as d:
        rec = d.recorder(model)
        for i in range(len(data)):
            x, _, idx = data[i]
            d.add_recording(rec(x[None]), [idx])
    return records(path)[1]


def sample_table(path):
    """Per table its (sample, value) pairs, whatever the order they were filed in."""
    with h5py.File(path, "r") as f:
        keys = list(f)
    out = {}
    with DB(path, "r") as d:
        for k in keys:
            t = d._get_table(k, False)
            t._flush()
            out[k] = sorted(zip(t.idxs.tolist(), t.vals.tolist()))
    return out


def test_add_batches_over_a_shuffling_loader(tmp_path):
    torch.manual_seed(0)
    model = Counting().eval()
    data = Indexed()
    loader = torch.utils.data.DataLoader(data, batch_size=6, shuffle=True)
    path = str(tmp_path / "batches.h5")
    with DB(path, preprocessor="image") as d:
        assert d.add_batches(model, loader, transaction_batches=3) == len(data)
        assert d.indices().tolist() == list(range(len(data)))
    plain_filing(str(tmp_path / "plain.h5"), model, data)
    assert sample_table(path) == sample_table(str(tmp_path / "plain.h5"))


def test_add_batches_interrupted_then_resumed(tmp_path):
    torch.manual_seed(0)
    data = Indexed()
    batches = [(data.x[i : i + 5], range(i, i + 5)) for i in range(0, len(data), 5)]
    path = str(tmp_path / "resumed.h5")
    model = Counting(fail_at=6).eval()
    with DB(path, preprocessor="image") as d:
        with pytest.raises(KeyboardInterrupt):
            d.add_batches(model, batches, transaction_batches=2)
        # batches 0-3 in two committed blocks; the block of batches 4 and 5 dropped
        assert d.indices().tolist() == list(range(20))
        model.fail_at = None
        model.calls = 0
        assert d.add_batches(model, batches, transaction_batches=2, resume=True) == 20
        assert model.calls == 4  # stored batches are not run again
        assert d.indices().tolist() == list(range(40))
    whole = str(tmp_path / "whole.h5")
    with DB(whole, preprocessor="image") as d:
        d.add_batches(model, batches)
    assert sample_table(path) == sample_table(whole)


def test_resume_files_only_the_samples_not_stored(db_path):
    model = CNN().eval()
    x = inputs("image", 6)
    with DB(db_path, preprocessor="image") as d:
        d.add_recording(d.recorder(model)(x[:2]), [10, 11])
        assert d.add_batches(model, [(x, [10, 11, 12, 13, 14, 15])], resume=True) == 4
        counts = {}
        for k in d.layers():
            ix = d.indices(k).tolist()
            counts[k] = len(ix)
        assert set(counts.values()) == {6}
    # each sample once: the stored ones were not filed again
    total = sum(len(v) for v in sample_table(db_path).values())
    assert total == 6 * len(counts)


def test_add_batches_with_tokenizer_style_batches(db_path):
    model = Seq().eval()
    ids = inputs("text", 8)
    mask = torch.ones_like(ids)
    mask[:, 6:] = 0
    batches = [
        ({"ids": ids[i : i + 4], "attention_mask": mask[i : i + 4]}, torch.arange(i, i + 4)) for i in (0, 4)
    ]
    with DB(db_path, preprocessor="text") as d:
        assert d.add_batches(model, batches, pred=False) == 8
        assert ".pred" not in d.layers()
    plain = db_path + ".plain.h5"
    with DB(plain, preprocessor="text") as d:
        rec = d.recorder(model, pred=False)
        for i in (0, 4):  # the mask reaches the reduction, not only the model
            d.add_recording(rec.record(ids[i : i + 4], mask=mask[i : i + 4]), range(i, i + 4))
    assert sample_table(db_path) == sample_table(plain)
    unmasked = db_path + ".unmasked.h5"
    with DB(unmasked, preprocessor="text") as d:
        d.add_batches(model, [(ids, range(8))], pred=False)
    assert sample_table(unmasked) != sample_table(plain)


def test_add_batches_progress_bar_and_missing_tqdm(db_path, monkeypatch, capsys):
    pytest.importorskip("tqdm")
    model = CNN().eval()
    batches = [(inputs("image", 3, seed=i), [3 * i, 3 * i + 1, 3 * i + 2]) for i in range(4)]
    with DB(db_path, preprocessor="image") as d:
        assert d.add_batches(model, batches, progress=True) == 12
        err = capsys.readouterr().err
        assert "4/4" in err and "samples=12" in err
        monkeypatch.setitem(sys.modules, "tqdm", None)
        with pytest.raises(ImportError):
            d.add_batches(model, batches, progress=True)
        assert d.add_batches(model, batches[:1]) == 3  # no bar, no tqdm needed


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [({"transaction_batches": 0}, ValueError), ({"transaction_batches": 2.0}, TypeError)],
)
def test_add_batches_argument_checks(db_path, kwargs, error):
    with DB(db_path, preprocessor="image") as d, pytest.raises(error):
        d.add_batches(CNN(), [], **kwargs)
    with DB(db_path, preprocessor="image") as d, pytest.raises(TypeError, match="Each batch"):
        d.add_batches(CNN(), [inputs("image", 2)])


def test_hooks_are_gone_after_add_batches(db_path):
    model = Counting(fail_at=2).eval()
    batches = [(inputs("image", 2, seed=i), [2 * i, 2 * i + 1]) for i in range(3)]
    with DB(db_path, preprocessor="image") as d, pytest.raises(KeyboardInterrupt):
        d.add_batches(model, batches)
    assert sum(len(m._forward_hooks) for m in model.modules()) == 0
    assert isinstance(model, nn.Module)


# ---- several units per sample, knn_query's choices ---------------------------------------


@pytest.mark.parametrize("m", [2, 3])
def test_several_units_per_sample_file_as_add_does(tmp_path, m):
    torch.manual_seed(0)
    model = CNN().eval()
    emb = get_embedding_model(model)
    a, b = str(tmp_path / "add.h5"), str(tmp_path / "rec.h5")
    with (
        DB(a, preprocessor="image", units_per_sample=m) as da,
        DB(b, preprocessor="image", units_per_sample=m) as db,
    ):
        rec = db.recorder(model)
        assert rec.units_per_sample == m
        for i in range(3):
            x = inputs("image", 6, seed=i)
            da.add(numpy_acts(emb, x), 6 * i)
            r = rec(x)
            assert r.units["CNN.fc"].shape == (6, m)
            db.add_recording(r, 6 * i)
        q = inputs("image", 4, seed=8)
        want = da.knn_query(numpy_acts(emb, q), 5)
        got = db.knn_query(rec(q), 5)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        with pytest.raises(ValueError, match=f"holds 1 units per row; the database files {m}"):
            db.add_recording(Recorder(model, preprocessor="image")(q), 0)
    assert records(a) == records(b)


@pytest.mark.parametrize(
    "choice",
    [
        {"weights": "uniform"},
        {"layers": ["CNN.fc", "CNN.conv"]},
        {"layers": [".pred"], "weights": [2.0]},
        {"weights": {"CNN.conv": 1.0, "CNN.bn": 0.0, "CNN.block.0": 3.0, "CNN.fc": 1.0, ".pred": 9}},
    ],
)
def test_knn_query_of_a_recording_takes_layers_and_weights(tmp_path, choice):
    torch.manual_seed(0)
    model = CNN().eval()
    emb = get_embedding_model(model)
    path = str(tmp_path / "db.h5")
    with DB(path, preprocessor="image") as d:
        rec = d.recorder(model)
        for i in range(3):
            d.add_recording(rec(inputs("image", 6, seed=i)), 6 * i)
        q = inputs("image", 4, seed=8)
        want = d.knn_query(numpy_acts(emb, q), 4, **choice)
        got = d.knn_query(rec(q), 4, **choice)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        with pytest.raises(ValueError, match=r"'CNN\.nope'"):
            d.knn_query(rec(q), 4, layers=["CNN.nope"])
