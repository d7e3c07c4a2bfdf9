"""Answer quality against exact kNN: N Fashion-MNIST training images filed with M units per
sample, Q test images queried, beside exact kNN on the model's pooled vector in the same
process, with the bytes each keeps and the time each takes per query.

    python bench/bench_quality.py cnn --n 60000 --queries 10000          # about 2 minutes
    python bench/bench_quality.py resnet18 --m 5 --n 10000 --queries 1000
    python bench/bench_quality.py dinov2-small --m 8 --merge uniform --n 5000

MODEL is cnn (the small CNN of examples/fashion_mnist.py, trained here for --epochs on the
60,000 training images; pooled vector: its penultimate layer's output, as that example
uses) or a pretrained network of examples/pretrained_models.py at 224 px: resnet18,
resnet50, dinov2-small. Activations are recorded with zizozova's Recorder (the database's
own units per sample) and filed with DB.add_recording in transactions; queries are
recordings too, answered by DB.knn_query with the --merge weights, read-only and warm (a
first pass reads the tables), in batches of --batch. Exact kNN is faiss's IndexFlatL2
when installed, else NumPy, over the same batches. The last line is one JSON object with the figures.
"""

import argparse
import contextlib
import fnmatch
import json
import os
import sys
import tempfile
import time

import h5py
import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from fashion_mnist import FashionNet, train
from pretrained_models import (
    DEBIAN_DIR,
    HubUnavailable,
    flat_knn,
    load_arrays,
    load_model,
    precision_at,
)

import zizozova

K = 10


class SmallCNN:
    """The Fashion-MNIST CNN trained here, with the same face as a loaded pretrained model."""

    preprocessor = "image"
    source = "examples/fashion_mnist.py FashionNet"

    def __init__(self, x_train, y_train, epochs):
        torch.manual_seed(0)
        self.model = FashionNet()
        t = time.perf_counter()
        train(self.model, self.inputs(x_train), y_train, epochs)
        print(f"trained the CNN for {epochs} epochs in {time.perf_counter() - t:.0f} s")
        self._last = [None]
        last = self._last

        def hook(module, args, output):
            last[0] = output.detach().float().numpy()

        self.model.fc.register_forward_hook(hook)

    @staticmethod
    def inputs(images):
        return torch.from_numpy(np.asarray(images, np.float32) / 255.0).unsqueeze(1)

    def pooled(self):
        return self._last[0]


class Path:
    """How activations reach the database: "recorder" (Recorder + add_recording, queries
    from recordings) or "embedding" (get_embedding_model + NumPy + DB.add, queries from the
    arrays, so their time includes reducing them)."""

    def __init__(self, via, m, patterns):
        self.via, self.m, self.patterns = via, m, patterns
        self.emb = zizozova.get_embedding_model(m.model) if via == "embedding" else None

    @contextlib.contextmanager
    def recording(self, db):
        """A callable: model input -> what add/knn_query take."""
        if self.emb is None:
            kw = {"layers": self.patterns} if self.patterns else {}
            with torch.no_grad(), db.recorder(self.m.model, **kw) as rec:
                yield rec
        else:
            yield self._acts

    def _acts(self, x):
        with torch.no_grad():
            out = self.emb(x)
        return {
            k: v.numpy()
            for k, v in out.items()
            if v.shape[:1] == (len(x),)
            and (not self.patterns or any(fnmatch.fnmatchcase(k, p) for p in self.patterns))
        }

    def file(self, db, r, start, count):
        if self.emb is None:
            db.add_recording(r, range(start, start + count))
        else:
            db.add(r, start)


def subset(names, patterns):
    """knn_query's layers= for the names matching any pattern (nothing when no patterns)."""
    if not patterns:
        return {}
    return {"layers": [k for k in names if any(fnmatch.fnmatchcase(k, p) for p in patterns)]}


def table_bytes(path):
    """Number of tables and the bytes of their records (the datasets' sizes)."""
    sizes = []
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: sizes.append(obj.size) if isinstance(obj, h5py.Dataset) else None)
    return len(sizes), int(sum(sizes))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", choices=["cnn", "resnet18", "resnet50", "dinov2-small"])
    ap.add_argument("--m", type=int, default=1, help="units per sample (DB units_per_sample)")
    ap.add_argument("--merge", default="position2", choices=["position2", "uniform"])
    ap.add_argument("--layers", help="comma-separated layer names or glob patterns to record (default all)")
    ap.add_argument("--n", type=int, default=None, help="samples filed (default 60000 cnn, 10000 others)")
    ap.add_argument("--queries", type=int, default=None, help="test queries (default 10000 cnn, 1000 others)")
    ap.add_argument("--batch", type=int, default=None, help="batch (default 500 cnn, 32 others)")
    ap.add_argument("--per-transaction", type=int, default=20, help="batches per transaction")
    ap.add_argument("--epochs", type=int, default=2, help="cnn: training epochs")
    ap.add_argument("--threads", type=int, default=4, help="torch threads")
    ap.add_argument(
        "--via", choices=["recorder", "embedding"], help="default: recorder when this build has it"
    )
    ap.add_argument(
        "--query-layers", help="comma-separated glob patterns: knn_query(layers=) of those matching"
    )
    ap.add_argument("--data", default=DEBIAN_DIR)
    args = ap.parse_args()
    args.via = args.via or ("recorder" if hasattr(zizozova, "Recorder") else "embedding")
    cnn = args.model == "cnn"
    n = args.n or (60000 if cnn else 10000)
    q = args.queries or (10000 if cnn else 1000)
    batch = args.batch or (500 if cnn else 32)

    torch.set_num_threads(args.threads)
    x_train, y_train, x_test, y_test = load_arrays(args.data)
    if cnn:
        m = SmallCNN(x_train, y_train, args.epochs)
    else:
        try:
            m = load_model(args.model)
        except HubUnavailable as e:
            sys.exit(f"model not available: {e}")
    stored, y_stored = x_train[:n], y_train[:n]
    queries, y_queries = x_test[:q], y_test[:q]
    n, q = len(stored), len(queries)
    create = {"units_per_sample": args.m} if args.m != 1 else {}
    query_kw = {"weights": args.merge} if args.merge != "position2" else {}
    query_patterns = args.query_layers.split(",") if args.query_layers else None
    path_ = Path(args.via, m, args.layers.split(",") if args.layers else None)
    print(
        f"zizozova {zizozova.__file__}; torch {torch.__version__}, {torch.get_num_threads()} threads; "
        f"{args.model} ({m.source}); m={args.m}, merge {args.merge}; {n:,} stored, {q:,} queries; "
        f"via {args.via}"
    )

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "quality.h5")
        t_file = t_model = 0.0
        with zizozova.DB(path, mode="w", preprocessor=m.preprocessor, **create) as db:
            with path_.recording(db) as rec:
                stored_pooled = []
                starts = list(range(0, n, batch))
                for g in range(0, len(starts), args.per_transaction):
                    t = time.perf_counter()
                    with db.transaction():
                        t_file += time.perf_counter() - t
                        for s in starts[g : g + args.per_transaction]:
                            t = time.perf_counter()
                            r = rec(m.inputs(stored[s : s + batch]))
                            stored_pooled.append(m.pooled())
                            t_model += time.perf_counter() - t
                            t = time.perf_counter()
                            path_.file(db, r, s, len(stored[s : s + batch]))
                            t_file += time.perf_counter() - t
                        t = time.perf_counter()
                    t_file += time.perf_counter() - t
            stored_pooled = np.concatenate(stored_pooled)
            layers = db.layers()
        file_bytes = os.path.getsize(path)
        tables, record_bytes = table_bytes(path)

        with zizozova.DB(path, mode="r") as db, path_.recording(db) as rec:
            ranked, query_pooled, t_query = [], [], 0.0
            if args.via == "recorder":  # recordings are small: all of them, then the queries
                recs = []
                for s in range(0, q, batch):
                    recs.append(rec(m.inputs(queries[s : s + batch])))
                    query_pooled.append(m.pooled())
                query_kw |= subset(recs[0].names, query_patterns)
                ranked = [db.knn_query(r, K, **query_kw)[0] for r in recs]  # cold: reads the tables
                t = time.perf_counter()
                for r in recs:
                    db.knn_query(r, K, **query_kw)
                t_query = time.perf_counter() - t
            else:  # a batch's arrays at a time, asked twice: cold, then warm
                for s in range(0, q, batch):
                    acts = rec(m.inputs(queries[s : s + batch]))
                    query_pooled.append(m.pooled())
                    query_kw |= subset(list(acts), query_patterns)
                    ranked.append(db.knn_query(acts, K, **query_kw)[0])
                    t = time.perf_counter()
                    db.knn_query(acts, K, **query_kw)
                    t_query += time.perf_counter() - t
                    del acts
            ranked, query_pooled = np.concatenate(ranked), np.concatenate(query_pooled)

    exact, t_exact, lib = flat_knn(stored_pooled, query_pooled, K, threads=args.threads, batch=batch)
    out = {
        "model": args.model,
        "source": m.source,
        "m": args.m,
        "merge": args.merge,
        "layers": args.layers or "all",
        "query_layers": args.query_layers or "all",
        "via": args.via,
        "n": n,
        "queries": q,
        "p10": precision_at(ranked, y_stored, y_queries, K),
        "p10_exact": precision_at(exact, y_stored, y_queries, K),
        "exact_library": lib,
        "bytes_per_sample": file_bytes / n,
        "flat_bytes_per_sample": 4 * stored_pooled.shape[1],
        "tables": tables,
        "bytes_per_table": file_bytes / tables,
        "overhead_per_table": (file_bytes - record_bytes) / tables,
        "query_us": t_query / q * 1e6,
        "query_us_exact": t_exact / q * 1e6,
        "filing_per_s": n / t_file,
        "forward_per_s": n / t_model,
    }
    print(
        f"p@10 {out['p10']:.3f}, exact kNN on the pooled {stored_pooled.shape[1]}-d vector ({lib}) "
        f"{out['p10_exact']:.3f}\n{tables:,} tables in {len(layers)} layers: "
        f"{out['bytes_per_sample']:.0f} B per sample (flat float32 index {out['flat_bytes_per_sample']} B), "
        f"{out['bytes_per_table']:.0f} B per table, "
        f"{out['overhead_per_table']:.0f} B of them beside the record\nquery {out['query_us']:.1f} us warm "
        f"(exact {out['query_us_exact']:.1f} us); filing {out['filing_per_s']:,.0f} samples/s, forward "
        f"{out['forward_per_s']:,.0f}/s"
    )
    print(json.dumps(out))


if __name__ == "__main__":
    main()
