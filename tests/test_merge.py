"""zizozova.merge: shards merged into one database hold what one database filed with every
shard's adds would hold; refusals leave the destination as it was."""

import os
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest
from conftest import read_bytes, tables

import zizozova
from zizozova import DB, merge


def acts_of(seed, n, layers=("a", "b")):
    rng = np.random.default_rng(seed)
    return {name: rng.standard_normal((n, 6 + i), dtype=np.float32) for i, name in enumerate(layers)}


def build(path, adds, **kw):
    with DB(str(path), **kw) as db:
        for acts, idx in adds:
            db.add(acts, idx)
    return str(path)


def contents(path):
    """Per table key: (index dtype, values in stored order, sorted (value, index) pairs)."""
    out = {}
    with h5py.File(path, "r") as f:
        for k, t in tables(f).items():
            out[k] = (t.idxs.dtype, t.vals, sorted(zip(t.vals.tolist(), t.idxs.tolist())))
        attrs = dict(f.attrs)
    return out, attrs


def assert_same_database(merged, single):
    got, got_attrs = contents(merged)
    want, want_attrs = contents(single)
    assert got_attrs == want_attrs
    assert list(got) == sorted(want)
    for k, (dtype, vals, pairs) in want.items():
        g_dtype, g_vals, g_pairs = got[k]
        assert g_dtype == dtype, k
        # Values in stored order agree exactly; only equal values may swap their indices.
        np.testing.assert_array_equal(g_vals, vals, err_msg=k)
        assert g_pairs == pairs, k


# Each shard is a list of (activations, first index); shards may overlap, use wide indices,
# or hold layers the others lack.
SHARDINGS = {
    "one shard": [[(acts_of(0, 40), 0), (acts_of(1, 40), 40)]],
    "disjoint": [[(acts_of(0, 40), 0)], [(acts_of(1, 40), 40)]],
    "overlapping": [[(acts_of(0, 40), 0), (acts_of(1, 40), 20)], [(acts_of(2, 40), 10)]],
    "index widths and one-shard layers": [
        [(acts_of(0, 30), 0)],
        [(acts_of(1, 30, ("a", "b", "only_here")), 70_000)],
        [(acts_of(2, 30), 2**33)],
        [(acts_of(3, 30, ("c/nested",)), 5)],
        [(acts_of(4, 30), 100)],
    ],
}


@pytest.mark.parametrize("shards", list(SHARDINGS.values()), ids=list(SHARDINGS))
def test_merge_equals_one_database(tmp_path, shards):
    paths = [build(tmp_path / f"shard{i}.h5", adds) for i, adds in enumerate(shards)]
    single = build(tmp_path / "single.h5", [a for adds in shards for a in adds])
    dest = str(tmp_path / "merged.h5")
    assert merge(dest, paths) is None
    assert_same_database(dest, single)
    queries = acts_of(9, 5, ("a", "b"))
    with DB(dest, "r") as m, DB(single, "r") as s:
        for got, want in zip(m.search(queries, 7), s.search(queries, 7)):
            assert sorted(got.values()) == pytest.approx(sorted(want.values()), rel=0, abs=0)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


def test_single_source_is_copied_record_for_record(tmp_path):
    src = build(tmp_path / "s.h5", [(acts_of(0, 50), 0)], preprocessor="text")
    merge(str(tmp_path / "m.h5"), [src])
    with h5py.File(src, "r") as a, h5py.File(tmp_path / "m.h5", "r") as b:
        assert dict(a.attrs) == dict(b.attrs)
        assert dict(a.attrs) == {"version": "0.0.1", "preprocessor": "text", "units": '{"a": [6], "b": [7]}'}
        assert sorted(a) == sorted(b)
        for k in a:
            assert a[k][()].tobytes() == b[k][()].tobytes()


def test_merge_into_existing_database(tmp_path):
    first = [(acts_of(0, 40), 0)]
    dest = build(tmp_path / "db.h5", first)
    shards = [[(acts_of(1, 40), 40)], [(acts_of(2, 40, ("a", "b", "new")), 80)]]
    paths = [build(tmp_path / f"s{i}.h5", adds) for i, adds in enumerate(shards)]
    os.chmod(dest, 0o640)
    with pytest.raises(FileExistsError) as e:  # a re-run would count every pair twice
        merge(dest, paths)
    assert e.value.filename == dest and "fold_in=True" in str(e.value)
    merge(dest, paths, fold_in=True)
    assert_same_database(dest, build(tmp_path / "single.h5", first + shards[0] + shards[1]))
    assert os.stat(dest).st_mode & 0o777 == 0o640
    with DB(dest) as db:  # still an ordinary, writable database
        db.add(acts_of(3, 5), 500)


@pytest.mark.parametrize("mode", ["a", "r"])
def test_destination_open_elsewhere_is_refused(tmp_path, mode):
    def indices(path):
        return sorted(i for _, _, pairs in contents(path)[0].values() for _, i in pairs)

    dest = build(tmp_path / "db.h5", [(acts_of(0, 10), 0)])
    shard = build(tmp_path / "s.h5", [(acts_of(1, 10), 10)])
    with DB(dest, mode) as held:  # its writes would go to the file the rename unlinks
        with pytest.raises(BlockingIOError, match="is open"):
            merge(dest, [shard], fold_in=True)
        if mode == "a":
            held.add(acts_of(2, 5), 100)
    assert [p for p in os.listdir(tmp_path) if p.endswith(".tmp")] == []
    kept = sorted([*range(10), *range(100, 105)] * 2 if mode == "a" else [*range(10)] * 2)
    assert indices(dest) == kept  # two layers: each sample twice
    merge(dest, [shard], fold_in=True)  # closed now: the merge goes through
    assert indices(dest) == sorted(kept + [*range(10, 20)] * 2)


def test_preprocessor_of_sources(tmp_path):
    image = np.random.default_rng(0).random((10, 3, 4, 4), dtype=np.float32)
    with_image = build(tmp_path / "img.h5", [({"conv": image}, 0)], preprocessor="image")
    plain = build(tmp_path / "plain.h5", [(acts_of(1, 10), 10)])
    merge(str(tmp_path / "m.h5"), [plain, with_image])
    with DB(str(tmp_path / "m.h5"), "r") as db:
        assert db.preprocessor == "image"
        assert db.search({"conv": image[:2]}, 3)[0]
    # None of the sources stores one: neither does the result.
    merge(str(tmp_path / "m2.h5"), [plain])
    with DB(str(tmp_path / "m2.h5"), "r") as db:
        assert db.preprocessor is None


def test_pending_leftovers_and_empty_groups_are_not_tables(tmp_path):
    src = build(tmp_path / "s.h5", [(acts_of(0, 10), 0)])
    with h5py.File(src, "a") as f:
        keys = sorted(f)
        f[keys[0] + "~pending"] = np.zeros(5, np.uint8)
        f.create_group("table_empty")
        f.create_group("table_g/empty_too")
    other = build(tmp_path / "t.h5", [(acts_of(1, 10), 10)])
    with h5py.File(other, "r") as f:
        keys = sorted({*keys, *f})
    merge(str(tmp_path / "m.h5"), [src, other])
    with h5py.File(tmp_path / "m.h5", "r") as f:
        assert sorted(f) == keys


def test_nested_tables_that_clash(tmp_path):
    one = np.ones((1, 1), np.float32)
    a = build(tmp_path / "a.h5", [({"x/y": one}, 0)])  # table_x/y_0
    b = build(tmp_path / "b.h5", [({"x/y_0/z": one}, 1)])  # table_x/y_0/z_0
    with pytest.raises(ValueError, match=r"^Table 'table_x/y_0' of '.*a\.h5' and table 'table_x/y_0/z_0' of"):
        merge(str(tmp_path / "m.h5"), [a, b])
    assert not (tmp_path / "m.h5").exists()


@pytest.fixture
def pair(tmp_path):
    """Two small shards and an existing destination database, with the destination's bytes."""
    a = build(tmp_path / "a.h5", [(acts_of(0, 10), 0)], preprocessor="image")
    b = build(tmp_path / "b.h5", [(acts_of(1, 10), 10)])
    dest = build(tmp_path / "dest.h5", [(acts_of(2, 10), 20)])
    return a, b, dest, read_bytes(dest)


def make_text_db(tmp_path, _):
    return build(tmp_path / "text.h5", [(acts_of(3, 5), 0)], preprocessor="text")


def make_plain_hdf5(tmp_path, _):
    with h5py.File(tmp_path / "plain.h5", "w") as f:
        f["x"] = np.arange(3)
    return str(tmp_path / "plain.h5")


def make_damaged(tmp_path, _):
    path = build(tmp_path / "damaged.h5", [(acts_of(3, 5), 0)])
    with h5py.File(path, "a") as f:
        f["table_zz_0"] = np.array([0, 4, 0, 0, 0, 1, 0, 2, 0, 7, 0], np.uint8)  # 2 indices, 1 value
    return path


def make_not_uint8(tmp_path, _):
    path = build(tmp_path / "wrong.h5", [(acts_of(3, 5), 0)])
    with h5py.File(path, "a") as f:
        f["table_zz_0"] = np.zeros(5, np.int32)
    return path


def make_group_clash(tmp_path, _):
    # a.h5 holds table_a_<u>; here table_a_<u> is a group holding a table.
    with h5py.File(tmp_path / "a.h5", "r") as f:
        key = sorted(k for k in f if k.startswith("table_a_"))[0]
    return build(tmp_path / "clash.h5", [({key[len("table_") :] + "/x": np.ones((1, 1), np.float32)}, 0)])


def same_as(path_index):
    return lambda tmp_path, paths: paths[path_index]


REFUSALS = [
    # (how to make the extra source, exception type, message pattern)
    (
        make_text_db,
        ValueError,
        r"^Sources disagree on the preprocessor: '.*a\.h5' stores 'image', "
        r"'.*text\.h5' stores 'text'\.$",
    ),
    (make_plain_hdf5, Exception, r"^Invalid file\.$"),
    (
        make_damaged,
        ValueError,
        r"^Table 'table_zz_0' of '.*damaged\.h5' holds a damaged record: "
        r"Table record must hold as many values as indices, got 2 indices and 1 values\.$",
    ),
    (
        make_not_uint8,
        ValueError,
        r"^Table 'table_zz_0' of '.*wrong\.h5' is stored as a dataset that is "
        r"not one-dimensional uint8\.$",
    ),
    (
        make_group_clash,
        ValueError,
        r"^Table 'table_a_\d+' of '.*' and table 'table_a_\d+/x_0' of "
        r"'.*clash\.h5' cannot be stored in one file",
    ),
    (same_as(0), ValueError, r"^Sources '.*a\.h5' and '.*a\.h5' are the same file"),
    (same_as(2), ValueError, r"^Source '.*dest\.h5' is the destination itself"),
    (lambda tmp_path, _: str(tmp_path / "missing.h5"), FileNotFoundError, "missing"),
]


@pytest.mark.parametrize("make, exc, pattern", REFUSALS)
def test_refusals_leave_destination_as_it_was(tmp_path, pair, make, exc, pattern):
    a, b, dest, before = pair
    extra = make(tmp_path, [a, b, dest])
    with pytest.raises(exc, match=pattern) as info:
        merge(dest, [a, b, extra], fold_in=True)
    assert info.type is exc
    assert read_bytes(dest) == before
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


def test_destination_that_is_not_a_database(tmp_path, pair):
    a, b, _, _ = pair
    other = make_plain_hdf5(tmp_path, None)
    before = read_bytes(other)
    with pytest.raises(Exception, match=r"^Invalid file\.$"):
        merge(other, [a, b], fold_in=True)
    assert read_bytes(other) == before


@pytest.mark.parametrize(
    "destination, sources, exc, text",
    [
        (b"m.h5", ["a.h5"], TypeError, "destination must be str, got bytes."),
        ("m.h5", "a.h5", TypeError, "sources must be an iterable of str paths, got str."),
        ("m.h5", 3, TypeError, "sources must be an iterable of str paths, got int."),
        ("m.h5", ["a.h5", None], TypeError, "sources[1] must be str, got NoneType."),
        ("m.h5", [], ValueError, "sources must name at least one database file."),
        ("m.h5", iter(()), ValueError, "sources must name at least one database file."),
    ],
)
def test_argument_refusals(tmp_path, monkeypatch, destination, sources, exc, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exc) as info:
        merge(destination, sources)
    assert info.type is exc and str(info.value) == text
    assert os.listdir(tmp_path) == []


def test_errors_of_the_sources_iterator_pass_through(tmp_path):
    def paths():
        yield "a.h5"
        raise TypeError("from the caller's generator")

    with pytest.raises(TypeError, match=r"^from the caller's generator$"):
        merge(str(tmp_path / "m.h5"), paths())


def test_progress_bar(tmp_path, pair, capsys):
    a, b, _, _ = pair
    merge(str(tmp_path / "m.h5"), (p for p in [a, b]), progress=True)
    assert "merge: 100%" in capsys.readouterr().err


def test_progress_without_tqdm(tmp_path, pair, monkeypatch):
    a, b, _, _ = pair
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now raises ImportError
    with pytest.raises(ImportError, match=r"pip install tqdm$"):
        merge(str(tmp_path / "m.h5"), [a, b], progress=True)
    assert not (tmp_path / "m.h5").exists()
    merge(str(tmp_path / "m.h5"), [a, b])  # no bar asked for: tqdm not needed


def test_progress_is_keyword_only(tmp_path, pair):
    a, b, _, _ = pair
    with pytest.raises(TypeError):
        merge(str(tmp_path / "m.h5"), [a, b], True)


KILLED_MERGE = textwrap.dedent(
    """
    import os, signal, sys
    import h5py.h5d
    import zizozova

    point, dest, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    calls = {"create": 0}


    def die(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGKILL)


    if point == "writing":  # the third table of the temporary file
        create = h5py.h5d.create

        def create_then_die(*args, **kwargs):
            calls["create"] += 1
            if calls["create"] == 3:
                die()
            return create(*args, **kwargs)

        h5py.h5d.create = create_then_die
    elif point == "before renaming":  # as it locks the destination, the last step before
        open_ = os.open
        os.open = lambda path, *a, **k: die() if path == dest else open_(path, *a, **k)
    elif point == "after renaming":  # as it removes a journal the old destination left
        os.unlink = die
    zizozova.merge(dest, sources, fold_in=True)
    """
)

KILL_POINTS = {"writing": "old", "before renaming": "old", "after renaming": "merged"}


def test_killed_merge_leaves_destination_old_or_merged(tmp_path):
    """A merge killed while writing the temporary file or just before renaming it leaves the
    destination byte for byte as it was; killed after the rename, it is merged."""
    layers = [f"l{i}" for i in range(3)]
    paths = [build(tmp_path / f"s{s}.h5", [(acts_of(s, 100, layers), 100 * s)]) for s in range(3)]
    dests = {p: build(tmp_path / f"dest {p}.h5", [(acts_of(9, 20, layers), 1000)]) for p in KILL_POINTS}
    # Each destination against its own bytes: files built a second apart differ in HDF5's
    # timestamps.
    old = {p: read_bytes(d) for p, d in dests.items()}
    done = str(tmp_path / "done.h5")
    with open(done, "wb") as f:
        f.write(old["writing"])
    merge(done, paths, fold_in=True)
    procs = {
        p: subprocess.Popen([sys.executable, "-c", KILLED_MERGE, p, d, *paths]) for p, d in dests.items()
    }
    for point, proc in procs.items():
        assert proc.wait(timeout=120) == -signal.SIGKILL, point
        if KILL_POINTS[point] == "old":
            assert read_bytes(dests[point]) == old[point], point
        else:
            assert_same_database(dests[point], done)
        with DB(dests[point]) as db:  # opens and takes adds afterwards
            db.add(acts_of(5, 3, layers), 0)


def test_module_functions_pickle_by_reference():
    # Dask and multiprocessing ship code that names them.
    import pickle

    for name in ["merge", "get_dtype", "get_embedding_model", "get_layer_names", "get_layer"]:
        f = getattr(zizozova, name)
        assert pickle.loads(pickle.dumps(f)) is f


@pytest.fixture
def parallel_index(monkeypatch):
    """The example as a module; on sys.path, which worker processes inherit, so they import
    the functions they are sent by name."""
    import importlib
    from pathlib import Path

    monkeypatch.syspath_prepend(str(Path(__file__).parents[1] / "examples"))
    yield importlib.import_module("parallel_index")
    sys.modules.pop("parallel_index", None)


def test_dask_build_equals_single_process_build(tmp_path, parallel_index):
    """Two local worker processes file the digits in shards, one shard's first attempt
    raising half way and the other's killing its worker; the retried shards merge into a
    database that holds and answers exactly what a single-process build does."""
    pytest.importorskip("dask.distributed")
    import torch
    from dask.distributed import Client, LocalCluster

    pi = parallel_index
    source = ("digits", None)
    x, _ = pi.load_split(source, "train")
    torch.manual_seed(0)
    model = pi.Net(8)
    state_dict = str(tmp_path / "model.pt")
    torch.save(model.state_dict(), state_dict)
    jobs = pi.shard_jobs(len(x), 2, 100, str(tmp_path), side=8, state_dict=state_dict, data=source, fail=None)
    assert [(j["start"], j["stop"]) for j in jobs] == [(0, 700), (700, 1500)]
    jobs[0]["fail"], jobs[1]["fail"] = "exception", "kill"
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        Client(cluster) as client,
    ):
        shards, _ = pi.build_parallel(client, jobs, retries=2)
    assert [os.path.basename(p) for p in shards] == ["shard-0.h5", "shard-1.h5"]
    for j in jobs:  # each shard failed once, half way, and was built again
        assert os.path.exists(j["path"] + ".failed-once")
    # The killed attempt left its half-written shard under its temporary name, unused; the
    # one that raised removed its own.
    partials = sorted(n.split(".partial-")[0] for n in os.listdir(tmp_path) if ".partial-" in n)
    assert partials == ["shard-1.h5"]
    merged = str(tmp_path / "merged.h5")
    merge(merged, shards)
    single = str(tmp_path / "single.h5")
    pi.build_single(single, x, 100, state_dict, 8)
    xq, _ = pi.load_split(source, "query")
    queries = pi.activations(zizozova.get_embedding_model(model.eval()), xq[:100])
    same_tables, _, up_to_ties, n = pi.compare(merged, single, queries, 50)
    assert same_tables and n == 100
    assert up_to_ties == n


def test_build_run_twice_does_not_double(tmp_path):
    """The parallel build as the README gives it, run twice: the shards start afresh (mode
    "w") and the second merge is refused instead of folding the first result in."""
    index = str(tmp_path / "index.h5")

    def run_build():
        shards = []
        for w in range(2):
            shards.append(build(tmp_path / f"shard-{w}.h5", [(acts_of(w, 20), 20 * w)], mode="w"))
        merge(index, shards)

    run_build()
    first = contents(index)
    with pytest.raises(FileExistsError):
        run_build()
    assert contents(index)[0].keys() == first[0].keys()
    for key, (_, _, pairs) in contents(index)[0].items():
        assert pairs == first[0][key][2]
    with DB(index, "r") as db:
        assert len(db.indices()) == 40 and sum(len(p) for _, _, p in first[0].values()) == 80
