"""A small stored database and queries for the read-only and array-result tests."""

import numpy as np

from zizozova import DB

SHAPES = {"conv": (4, 3, 3), "fc/x": (12,), ".pred": (5,)}


def acts(rng, n):
    # Per-unit offsets spread the strongest units; ties are rare but possible (float32).
    return {name: rng.random((n, *shape), dtype=np.float32) for name, shape in SHAPES.items()}


def build(path, rng, samples=400, batch=100):
    with DB(path, preprocessor="image") as db:
        for start in range(0, samples, batch):
            db.add(acts(rng, batch), start)
    return path
