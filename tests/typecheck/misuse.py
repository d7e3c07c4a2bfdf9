"""Calls the stub must reject: each marked line must draw exactly the mypy error code it names.

A stub that typed these names as Any, or lost a parameter's kind, would let them through.
"""

import numpy as np
import torch

import zizozova
from zizozova import DB, Table, get_dtype, get_embedding_model, get_layer_names


def misuse(db: DB, t: Table, model: torch.nn.Module) -> None:
    get_dtype(val=5)  # E: call-arg
    get_dtype("5")  # E: arg-type
    get_layer_names(model=model)  # E: call-arg
    get_embedding_model(model)(1)["Net.fc"].no_such_attribute  # E: attr-defined
    zizozova.no_such_name  # E: attr-defined
    zizozova._idx_dtypes_map["uint16"] + "x"  # E: operator
    t.add("3", 0.5)  # E: arg-type
    t.add(3, "0.5")  # E: arg-type
    t.search(0.5)  # E: call-arg
    t.search(0.5, 3, 4)  # E: call-arg
    t.nbytes = 3  # E: misc
    t.idxs = [1, 2]  # E: assignment
    name: int = t.tobytes()  # E: assignment
    Table.frombytes("abc")  # E: arg-type
    Table(idxs=[1])  # E: arg-type
    DB(3)  # E: arg-type
    db.knn_query({"a": np.zeros((2, 3))}, k="3")  # E: arg-type
    db.read_cache_nbytes = 3  # E: misc
    DB("a.h5", unknown_mode="r")
    db.path = "b.h5"  # E: misc
    db.preprocessor = None  # E: assignment
    db.add({"Net.fc": [1.0]}, 0)  # E: dict-item
    db.add({"Net.fc": np.zeros(1)}, "0")  # E: arg-type
    db.search({"Net.fc": np.zeros(1)})[0]  # E: index
    raw: dict[str, list[int]] | None = db.search({}, _postprocess=False)  # E: assignment
    db._get_table("k", create=False).add(1, 2.0)  # E: union-attr
    db._get_table(3)  # E: call-overload
    db.close(True)  # E: call-arg
