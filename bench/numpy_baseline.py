"""The database's steps written with NumPy and h5py's high-level API: the baseline that the
benchmarks compare the extension against."""

import h5py
import numpy as np

DTYPES = ["uint16", "uint32", "uint64"]
MAXES = np.array([np.iinfo(d).max for d in DTYPES], dtype=np.uint64)


class PyTable:
    def __init__(self, idxs=None, vals=None):
        self.idxs = idxs if idxs is not None else np.zeros(0, np.uint16)
        self.vals = vals if vals is not None else np.zeros(0, np.float32)
        self.ib, self.vb, self.flushed = [], [], True

    def add(self, idx, val):
        val = float(val)
        self.ib.append(idx)
        self.vb.append(val)
        self.flushed = False

    def flush(self):
        if not self.ib:
            self.flushed = True
            return
        dt = self.idxs.dtype
        mx = max(self.ib)
        if mx > np.iinfo(dt).max:
            dt = DTYPES[int(np.searchsorted(MAXES, mx))]
        ni = np.concatenate([self.idxs.astype(dt), np.array(self.ib, dtype=dt)])
        nv = np.concatenate([self.vals, np.array(self.vb, dtype=np.float32)])
        self.ib.clear()
        self.vb.clear()
        order = np.argsort(nv)
        self.vals, self.idxs, self.flushed = nv[order], ni[order], True

    def search(self, val, k):
        if not self.flushed:
            self.flush()
        return search_arrays(self.idxs, self.vals, val, k)

    def tobytes(self):
        if not self.flushed:
            self.flush()
        return serialize(self.idxs, self.vals)

    @classmethod
    def frombytes(cls, byts):
        return cls(*deserialize(byts))


def search_arrays(idxs, vals, val, k):
    v = np.float32(val)
    n = len(idxs)
    i = int(np.searchsorted(vals, v))
    kk = max(min(k, n), 0)
    lo, hi = max(i - kk, 0), min(i + kk, n)
    d = np.abs(np.subtract(vals[lo:hi], v))
    if len(d) == 0:
        return idxs[:0], vals[:0]
    part = np.argpartition(d, min(kk, len(d) - 1))[:kk]
    pos = part + lo
    s = vals[pos]
    with np.errstate(divide="ignore", invalid="ignore"):
        scores = np.maximum(np.float32(0), np.float32(1) - d[part] / (2 * np.abs(s)))
    return idxs[pos], scores.astype(np.float32)


def serialize(idxs, vals):
    head = bytes([DTYPES.index(idxs.dtype.name)]) + (idxs.nbytes).to_bytes(4, "little")
    return head + idxs.tobytes() + compress(vals)


def compress(vals):
    return vals.view(np.uint8).reshape(-1, 4)[:, 2:].tobytes()


def deserialize(byts):
    dt = DTYPES[byts[0]]
    n = int.from_bytes(bytes(byts[1:5]), "little")
    idxs = np.frombuffer(byts, dtype=dt, count=n // np.dtype(dt).itemsize, offset=5)
    return idxs, decompress(byts[5 + n :])


def decompress(byts):
    raw = np.frombuffer(byts, dtype=np.uint8).reshape(-1, 2)
    out = np.zeros((len(raw), 4), np.uint8)
    out[:, 2:] = raw
    return out.view(np.float32).ravel()


def reduce(arr, preproc):
    if arr.ndim == 1:
        return np.expand_dims(arr, 0)
    if arr.ndim == 2:
        return arr
    if preproc == "image":
        return arr.reshape(arr.shape[0], -1)
    return np.max(arr, axis=tuple(range(1, arr.ndim - 1)))


class PyDB:
    def __init__(self, path, preprocessor="image", mode="a", **kw):
        self.file = h5py.File(path, "w" if kw else mode, **kw)
        self.preproc = preprocessor
        self.cache = {}

    def get(self, key, create=True):
        if key in self.cache:
            return self.cache[key]
        if key in self.file:
            t = PyTable.frombytes(self.file[key][()])
        elif create:
            t = PyTable()
            t.flushed = False
        else:
            return None
        self.cache[key] = t
        return t

    def clear(self):
        for key, t in self.cache.items():
            if not t.flushed:
                rec = np.frombuffer(t.tobytes(), np.uint8)
                if key in self.file:
                    del self.file[key]
                self.file.create_dataset(key, data=rec)
        self.cache.clear()
        self.file.flush()

    def add(self, acts, idx):
        bsize = max(len(v) for v in acts.values())
        idx = list(range(idx, idx + bsize)) if isinstance(idx, int) else idx
        for name, v in acts.items():
            v = reduce(v, self.preproc)
            amx = np.expand_dims(v.argmax(axis=-1), -1)
            mxs = np.take_along_axis(v, amx, axis=-1)
            for i, a, m in zip(idx, amx, mxs):
                self.get(f"table_{name}_{int(a[0])}").add(i, float(m[0]))
        self.clear()

    def search(self, acts, k=10):
        ret = {}
        for name, v in acts.items():
            v = reduce(v, self.preproc)
            amx = np.expand_dims(v.argmax(axis=-1), -1)
            mxs = np.take_along_axis(v, amx, axis=-1)
            res = []
            for a, m in zip(amx, mxs):
                t = self.get(f"table_{name}_{int(a[0])}", create=False)
                res.append(
                    t.search(float(m[0]), k * len(acts))
                    if t
                    else (np.zeros(0, np.uint16), np.zeros(0, np.float32))
                )
            ret[name] = res
        self.clear()
        out = []
        for i in range(len(next(iter(ret.values())))):
            scores = {}
            for w, answers in enumerate(ret.values(), start=1):
                docs, sc = answers[i]
                for d, s in zip(docs.tolist(), sc):
                    scores[d] = scores.get(d, 0) + w * w * s
            if len(scores) > k:
                keys, vals = list(scores), list(scores.values())
                for p in np.argpartition(vals, len(vals) - k)[: len(vals) - k]:
                    del scores[keys[p]]
            out.append(scores)
        return out

    def close(self):
        self.clear()
        self.file.close()
