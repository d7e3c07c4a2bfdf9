"""Fill a unit table, search it, and round-trip it through its record."""

import numpy as np

import zizozova

rng = np.random.default_rng(0)
table = zizozova.Table()
for sample, value in enumerate(rng.normal(size=1000).tolist()):
    table.add(sample, value)

indices, scores = table.search(0.5, 5)
print("nearest samples to 0.5:", {i: round(s, 3) for i, s in zip(indices.tolist(), scores.tolist())})

record = table.tobytes()
restored = zizozova.Table.frombytes(bytearray(record))
print(
    f"record: {len(record)} bytes for {len(restored.idxs)} entries "
    f"({restored.idxs.dtype} indices, 2-byte values)"
)
