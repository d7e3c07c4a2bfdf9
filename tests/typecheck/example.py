"""A typed walk through every name of zizozova, type-checked by mypy --strict and then run.

Every assert_type pins the type that the stub gives; the isinstance checks beside them make sure
that the running module returns what the stub claims.
"""

from typing import Any, Literal, assert_type

import numpy as np
import numpy.typing as npt
import torch

import zizozova
from zizozova import (
    DB,
    Recorder,
    Recording,
    Table,
    _direct_hdf5,
    _get_hook,
    _hdf5_file_driver,
    get_dtype,
    get_embedding_model,
    get_layer,
    get_layer_names,
    get_layers_sorted_by_depth,
    merge,
)

Answer = tuple[npt.NDArray[np.uint16 | np.uint32 | np.uint64], npt.NDArray[np.float32]]


class Net(torch.nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.fc = torch.nn.Linear(4, 3)
        self.head = torch.nn.Linear(3, 2)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y: torch.Tensor = self.head(torch.relu(self.fc(x)))
        return y


def module_names() -> None:
    assert_type(zizozova._idx_dtypes, list[str])
    assert_type(zizozova._idx_dtypes_map, dict[str, int])
    assert_type(zizozova._idx_dtype_maxes, npt.NDArray[np.uint64])
    assert zizozova._idx_dtype_maxes.dtype == np.uint64
    name = get_dtype(70000)
    assert_type(name, Literal["uint16", "uint32", "uint64"])
    assert name == "uint32"
    assert get_dtype(np.uint64(3)) == get_dtype(2.5) == "uint16"
    # The libraries and typing names the module binds for its own use.
    assert zizozova.np is np and zizozova.torch is torch
    assert zizozova.h5py.File is not None and zizozova.copy.deepcopy is not None
    shape: zizozova.Tuple[int, int] = (1, 2)
    names: zizozova.List[str] = []
    table_of: zizozova.Dict[str, zizozova.Optional[zizozova.Union[int, str]]] = {"a": None}
    assert shape and not names and table_of


def table(rng: np.random.Generator) -> bytes:
    t = Table()
    assert_type(t.idxs, npt.NDArray[np.uint16 | np.uint32 | np.uint64])
    assert_type(t.vals, npt.NDArray[np.float32])
    for sample, value in enumerate(rng.normal(size=20).tolist()):
        t.add(sample, value)
    t.add(np.int64(70000), np.float32(0.5))
    assert t._idxs_buffer and t._vals_buffer and t._flushed is False
    assert_type(t.nbytes, int)
    t._flush()
    assert t._flushed and t.idxs.dtype == np.uint32
    found = t.search(0.5, 3)
    assert_type(found, Answer)
    assert isinstance(found, tuple) and found[1].dtype == np.float32
    assert_type(t._search_uint32(0.5, 3), Answer)
    assert_type(t._search_fn(0.5, 3), Answer)
    assert t._search_fn(0.5, 3)[0].dtype == np.uint32
    assert_type(Table()._search_uint16(0.5, 3), Answer)
    wide = Table(np.array([2**40], np.uint64), np.array([1.0], np.float32))
    assert_type(wide._search_uint64(1.0, 1), Answer)
    assert wide._search_fn(1.0, 1)[0].tolist() == [2**40]
    record = t.tobytes()
    assert_type(record, bytes)
    back = Table.frombytes(bytearray(record))
    assert_type(back, Table)
    assert back.idxs.tolist() == t.idxs.tolist()
    assert Table.frombytes(np.frombuffer(record, np.uint8).copy()).nbytes == t.nbytes
    assert Table(back.idxs, back.vals).idxs is back.idxs
    return record


def database(path: str, rng: np.random.Generator) -> None:
    acts: dict[str, npt.NDArray[Any]] = {
        "Net.fc": rng.normal(size=(6, 3)).astype(np.float32),
        "Net.head": rng.normal(size=(6, 2)),
    }
    with DB(path, preprocessor="image") as db:
        assert_type(db, DB)
        assert_type(db.preprocessor, str | None)
        assert db.preprocessor == "image"
        db.preprocessor = "text"
        assert_type(db.path, str)
        assert db.path == path and db.file is not None and db.cache == {} and db._unwritten == set()
        with db._lock:  # the handle's own lock is re-entrant: public calls go through
            assert db.search(acts) is not None
        db.add(acts, 0)
        db.add(acts, [6, 7, 8, 9, 10, 11])
        db.add(acts, np.arange(12, 18))
        with db.transaction() as block:
            assert_type(block, "zizozova._Transaction")  # the block itself, not None
            assert block is not None
            db.add(acts, 100)
            assert_type(db.transaction_nbytes, int)
            assert db.transaction_nbytes > 0
        assert db.transaction_nbytes == 0
        merged = db.search(acts, 3)
        assert_type(merged, list[dict[int, float]] | None)
        assert merged is not None and len(merged) == 6
        for scores in merged:
            assert all(isinstance(i, int) and isinstance(s, float) for i, s in scores.items())
        raw = db.search(acts, k=2, _postprocess=False)
        assert_type(raw, dict[str, list[Answer]] | None)
        assert raw is not None and list(raw) == list(acts)
        assert all(isinstance(a, tuple) and len(a) == 2 for answers in raw.values() for a in answers)
        either = db.search(acts, 2, bool(rng.integers(2)))
        assert_type(either, list[dict[int, float]] | dict[str, list[Answer]] | None)
        assert db.search({"a": np.zeros((2, 3)), "b": np.zeros((3, 3))}) is None

        made = db._create_table("table_x_0")
        assert_type(made, Table)
        assert db.cache["table_x_0"] is made
        assert_type(db._get_table("table_x_0"), Table)
        maybe = db._get_table("table_none_0", create=False)
        assert_type(maybe, Table | None)
        assert maybe is None
        db._todisk("table_x_0")
        assert db.synchronous is True and db._holds is True and db._path == path
        assert db._read_only is False
        store = db._store
        assert store is not None and store.name == path
        size = store.seek(0, 2)
        assert_type(size, int)
        store.seek(0)
        head = store.read(8)
        assert_type(head, bytes)
        assert head == b"\x89HDF\r\n\x1a\n" and store.tell() == 8
        buf = bytearray(8)
        assert store.readinto(buf) == 8 and store.tell() == 16
        store.flush()
        assert store.write is not None and store.truncate is not None  # HDF5's own to call
        db._flush_cache()
        db._clear_cache()
        assert_type(db._tomemory("table_x_0"), Table)
    db.close()
    reopened = DB(path, "r", None, None)
    assert reopened.preprocessor == "text"
    assert_type(zizozova.__version__, str)
    assert_type(reopened.__repr__(), str)
    assert repr(reopened).startswith("<zizozova.DB ")
    stored = reopened.layers()
    assert_type(stored, dict[str, int])
    assert set(stored) == {"Net.fc", "Net.head", "x"}
    held = reopened.indices()
    assert_type(held, npt.NDArray[np.int64])
    assert held.tolist() == [*range(18), *range(100, 106)]  # the transaction's six too
    assert reopened.indices(layer="Net.fc").dtype == np.int64
    assert_type(reopened.read_cache_limit, int)
    reopened.read_cache_limit = 1 << 20
    indices, found = reopened.knn_query(acts, k=3)
    assert_type(indices, npt.NDArray[np.int64])
    assert_type(found, npt.NDArray[np.float32])
    assert indices.shape == found.shape == (6, 3)
    assert_type(reopened.units_per_sample, int)
    assert reopened.units_per_sample == 1
    uniform, _ = reopened.knn_query(acts, 3, weights="uniform", layers=["Net.fc"])
    assert uniform.shape == (6, 3)
    weighted, _ = reopened.knn_query(acts, 3, weights={"Net.fc": 1.0, "Net.head": 0.5}, layers=None)
    assert weighted.shape == (6, 3) and reopened.knn_query(acts, 3, weights=[1, 2.5])[0].shape == (6, 3)
    with DB(path + ".m2.h5", units_per_sample=2) as several:
        several.add(acts, 0)
        assert several.units_per_sample == several._units_per_sample == 2
        assert several.knn_query(acts, 2)[0].shape == (6, 2)
    assert_type(reopened.read_cache_nbytes, int)
    assert 0 < reopened.read_cache_nbytes <= reopened.read_cache_limit
    assert reopened._memo is not None
    reopened.__exit__(None, None, None)
    entered = DB(path, mode="r").__enter__()
    assert_type(entered, DB)
    assert entered._read_only is True
    entered.close()
    assert_type(entered.__del__(), None)  # closed already: nothing left to let go of
    merged_path = path + ".merged.h5"
    assert_type(merge(merged_path, [path]), None)
    merge(merged_path, (p for p in [path]), progress=False, fold_in=True)
    with DB(merged_path, "r") as both:
        assert both.preprocessor == "text" and both._get_table("table_x_0", create=False) is not None
    with DB(merged_path) as trimmed:
        removed = trimmed.remove([17, 16])
        assert_type(removed, int)
        assert removed > 0 and trimmed.remove(np.arange(3)) > 0 and len(trimmed.indices()) == 19


def models() -> None:
    torch.manual_seed(0)
    model = Net()
    x = torch.randn(5, 4)
    names = get_layer_names(model)
    assert_type(names, list[str])
    assert names == ["Net.head", "Net.fc"]
    layer = get_layer(model, "Net.fc")
    assert_type(layer, Any)
    assert layer is model.fc
    assert_type(get_layers_sorted_by_depth(model, x), list[str])
    assert get_layers_sorted_by_depth(model, sample_input=x) == ["Net.fc", "Net.head"]
    emb = get_embedding_model(model)
    out = emb(x)
    assert_type(out, dict[str, torch.Tensor])
    assert list(out) == ["Net.fc", "Net.head", ".pred"] and all(
        isinstance(v, torch.Tensor) for v in out.values()
    )
    assert_type(emb.forward(x), dict[str, torch.Tensor])
    again = emb.eval()
    assert again is emb
    assert_type(again(x), dict[str, torch.Tensor])
    assert isinstance(emb, torch.nn.Module) and isinstance(emb._inner, Net) and emb._inner is not model
    visited, make_hook = _get_hook()
    assert_type(visited, list[Any])
    hook = make_hook("Net.fc")
    hook(model.fc, (x,), x)
    assert visited == ["Net.fc"]


def recordings(path: str) -> None:
    torch.manual_seed(0)
    model = Net().eval()
    x = torch.randn(5, 4)
    rec = Recorder(model, ["Net.fc", torch.nn.Linear], preprocessor=None, pred=False)
    assert_type(rec, Recorder)
    assert_type(rec.layers, list[str])
    assert rec.layers == ["Net.head", "Net.fc"] and rec.model is model and rec.outputs == {}
    assert rec.preprocessor is None and rec.units_per_sample == 1 and rec.pred is False
    assert repr(rec).startswith("<zizozova.Recorder ")
    with rec as entered:
        assert_type(entered, Recorder)
        r = rec(x)
    assert_type(r, Recording)
    assert_type(r.batch_size, int)
    assert_type(r.names, list[str])
    assert_type(r.units, dict[str, npt.NDArray[np.int64]])
    assert_type(r.values, dict[str, npt.NDArray[np.float64]])
    assert_type(r.unit_counts, dict[str, int])
    assert_type(r.skipped, list[str])
    assert len(r) == 5 and r.names == ["Net.fc", "Net.head"] and r.skipped == rec.skipped == []
    assert r.units["Net.fc"].dtype == np.int64 and r.values["Net.fc"].dtype == np.float64
    assert r.unit_counts == {"Net.fc": 3, "Net.head": 2} and isinstance(r.output, torch.Tensor)
    assert repr(r).startswith("<zizozova.Recording ")
    two = Recorder(model, lambda name, m: True, units_per_sample=2, outputs={})
    masked = two.record(x, mask=torch.ones(5, 1))
    assert masked.units["Net.fc"].shape == (5, 2)
    two.close()
    assert rec._call is None and rec._depth == 0 and rec._handles == [] and rec._warned == {}
    assert [name for name, _ in rec._targets] == rec.layers
    made = Recording(1, ["a"], {"a": np.zeros(1, np.int64)}, {"a": np.ones(1)}, {"a": 2})
    assert made.output is None and made.skipped == []
    with DB(path) as db:
        db.add_recording(r, 0)
        db.add_recording(made, [9])
        from_db = db.recorder(model, "Net.*", pred=None)
        assert_type(from_db, Recorder)
        assert from_db.preprocessor is None
        # pred given: by default a filled database's recorder records only the layers it holds
        filed = db.add_batches(model, [(x, range(10, 15))], transaction_batches=1, resume=True, pred=None)
        assert_type(filed, int)
        assert filed == 5
        indices, scores = db.knn_query(from_db(x), 2)
        assert_type(indices, npt.NDArray[np.int64])
        assert indices.shape == scores.shape == (5, 2)


def main(path: str) -> None:
    rng = np.random.default_rng(0)
    assert_type(_direct_hdf5(), bool)
    assert_type(_hdf5_file_driver(), bool)
    module_names()
    table(rng)
    database(path, rng)
    models()
    recordings(path + ".recorded.h5")
