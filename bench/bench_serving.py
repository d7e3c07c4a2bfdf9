"""Serving benchmark: warm searches on a read-only database against faiss's exact IndexFlatL2 on
the penultimate layer, for the digits job and for Fashion-MNIST, one-query latency, a writable
handle's warm queries against a read-only one's, filing speed and the memory the read-only
database keeps.

    python bench/bench_serving.py              # both jobs (Fashion-MNIST: ~3 min on 2 cores)
    python bench/bench_serving.py --quick      # digits only, fewer rounds

Fashion-MNIST is read from Debian's dataset-fashion-mnist (/usr/share/datasets/fashion-mnist)
or --data DIR; without it that workload is skipped with a message. Every time is the best of
--rounds rounds, the contenders alternating within a round; the exit status is non-zero when
a target is missed.
"""

import argparse
import ctypes
import os
import sys
import tempfile
import time

# Idle OpenMP threads of faiss (and torch) otherwise spin on the cores between their calls,
# taking them from the single-threaded code measured next; set before either library loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import digits  # noqa: E402
import fashion_mnist  # noqa: E402

from zizozova import DB, get_embedding_model, get_layers_sorted_by_depth  # noqa: E402

K = 10
missed = []


def faiss_or_exit():
    try:
        import faiss
    except ImportError:
        sys.exit("faiss is the baseline of this benchmark: pip install faiss-cpu")
    faiss.omp_set_num_threads(2)
    return faiss


def heap_in_use():
    """Bytes glibc's allocator has handed out (mallinfo2), or None elsewhere."""
    try:
        libc = ctypes.CDLL("libc.so.6")
    except OSError:
        return None

    class MallInfo2(ctypes.Structure):
        names = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost"
        _fields_ = [(n, ctypes.c_size_t) for n in names.split()]

    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def best_of(rounds, contenders):
    """Runs every contender once per round, alternating their order; each keeps its best time."""
    best = {name: float("inf") for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            t = time.perf_counter()
            contenders[name]()
            best[name] = min(best[name], time.perf_counter() - t)
    return best


def report(label, value, target, better="lower", unit="x"):
    ok = value <= target if better == "lower" else value >= target
    if not ok:
        missed.append(label)
    bound = "<=" if better == "lower" else ">="
    print(f"  {label:<52} {value:10.3f} {unit:<9} target {bound} {target}{'' if ok else '   MISSED'}")


def warm_vs_faiss(job, path, batches, feats_train, feats_query, rounds, faiss):
    """Warm read-only search per query against IndexFlatL2 on the same query batches."""
    index = faiss.IndexFlatL2(feats_train.shape[1])
    index.add(np.ascontiguousarray(feats_train, np.float32))
    splits = np.cumsum([len(next(iter(b.values()))) for b in batches])[:-1]
    qf = [np.ascontiguousarray(q, np.float32) for q in np.split(feats_query, splits)]
    n = len(feats_query)
    with DB(path, "r") as db:
        for b in batches:  # cold pass: reads every table the queries need
            db.knn_query(b, K)
        best = best_of(
            rounds,
            {
                "knn_query": lambda: [db.knn_query(b, K) for b in batches],
                "search": lambda: [db.search(b, K) for b in batches],
                "faiss": lambda: [index.search(q, K) for q in qf],
            },
        )
        memo = db.read_cache_nbytes
    print(
        f"{job}: {n:,} queries in batches of {len(qf[0])}, per query: knn_query "
        f"{best['knn_query'] / n * 1e6:.1f} us, search {best['search'] / n * 1e6:.1f} us, "
        f"faiss IndexFlatL2 {best['faiss'] / n * 1e6:.1f} us; tables kept {memo / 2**20:.2f} MiB"
    )
    return best, memo


def digits_job(tmp, rounds, faiss, targets):
    torch.manual_seed(0)
    x_train, y_train, x_test, _ = digits.load()
    model = digits.DigitNet()
    digits.train(model, x_train, y_train, 15)
    emb = get_embedding_model(model)
    penultimate = get_layers_sorted_by_depth(model, x_train[:1])[-2]
    path = os.path.join(tmp, "digits.h5")
    feats = []
    with DB(path, preprocessor="image") as db:
        for start in range(0, len(x_train), 128):
            acts = digits.activations(emb, x_train[start : start + 128])
            db.add(acts, start)
            feats.append(acts[penultimate])
    query = digits.activations(emb, x_test)
    best, _ = warm_vs_faiss("digits", path, [query], np.concatenate(feats), query[penultimate], rounds, faiss)
    report("digits: warm knn_query / faiss flat (time)", best["knn_query"] / best["faiss"], targets["digits"])
    report("digits: warm search / faiss flat (time)", best["search"] / best["faiss"], targets["digits"])


def single_queries(path, batches, n, rounds):
    """Batch-of-1 calls on a warm read-only database: mean seconds per call."""
    singles = [{k: v[i : i + 1] for k, v in batches[0].items()} for i in range(n)]
    with DB(path, "r") as db:
        for q in singles:
            db.knn_query(q, K)
        best = best_of(
            rounds,
            {
                "knn_query": lambda: [db.knn_query(q, K) for q in singles],
                "search": lambda: [db.search(q, K) for q in singles],
            },
        )
    return {name: t / n for name, t in best.items()}


def writable_vs_read_only(path, batches, n, rounds):
    """Warm knn_query on a writable handle (which keeps tables while the file is unchanged)
    against a read-only one: per query in batches, and per batch-of-1 call."""
    singles = [{k: v[i : i + 1] for k, v in batches[0].items()} for i in range(n)]
    out = {}
    for r in range(rounds):  # each handle measured in turn, alternating which goes first
        for mode in ("r", "a") if r % 2 == 0 else ("a", "r"):
            with DB(path, mode) as db:
                for b in batches:
                    db.knn_query(b, K)
                for q in singles:
                    db.knn_query(q, K)
                t = time.perf_counter()
                for b in batches:
                    db.knn_query(b, K)
                batched = (time.perf_counter() - t) / sum(len(next(iter(b.values()))) for b in batches)
                t = time.perf_counter()
                for q in singles:
                    db.knn_query(q, K)
                single = (time.perf_counter() - t) / n
            got = out.setdefault(mode, [float("inf"), float("inf")])
            got[0], got[1] = min(got[0], batched), min(got[1], single)
    return out


def memo_memory(path, batches):
    """Heap growth while the memo fills, at the default bound and at a quarter of what it
    needs, and what closing gives back."""
    out = {}
    with DB(path, "r") as db:
        for b in batches:
            db.knn_query(b, K)
        need = db.read_cache_nbytes
    for label, limit in [("default", None), ("quarter", need // 4), ("zero", 0)]:
        h0 = heap_in_use()
        db = DB(path, "r")
        if limit is not None:
            db.read_cache_limit = limit
        peak_kept = 0
        peak_heap = 0
        for b in batches:
            db.knn_query(b, K)
            peak_kept = max(peak_kept, db.read_cache_nbytes)
            if h0 is not None:
                peak_heap = max(peak_heap, heap_in_use() - h0)
        bound = db.read_cache_limit
        db.close()
        after = heap_in_use() - h0 if h0 is not None else None
        out[label] = (bound, peak_kept, peak_heap, after)
    return need, out


def fashion_job(tmp, rounds, faiss, targets, data, epochs):
    try:
        x_train, y_train, x_test, _ = fashion_mnist.load(data)
    except SystemExit as e:
        print(f"Fashion-MNIST workload skipped: {e}")
        return
    torch.manual_seed(0)
    model = fashion_mnist.FashionNet()
    t = time.perf_counter()
    fashion_mnist.train(model, x_train, y_train, epochs)
    print(f"fashion: trained {epochs} epoch(s) in {time.perf_counter() - t:.0f} s")
    emb = get_embedding_model(model)
    penultimate = get_layers_sorted_by_depth(model, x_train[:1])[-2]
    path = os.path.join(tmp, "fashion.h5")
    with DB(path, preprocessor="image") as db:
        feats, t_add = fashion_mnist.file_all(db, emb, x_train, penultimate, 500, desc="fashion: filing")
    print(f"fashion: DB.add {len(x_train) / t_add:,.0f} samples/s over {len(x_train):,} (batches of 500)")
    batches = [fashion_mnist.activations(emb, x_test[s : s + 500]) for s in range(0, len(x_test), 500)]
    qfeats = np.concatenate([b[penultimate] for b in batches])
    best, _ = warm_vs_faiss("fashion", path, batches, feats, qfeats, rounds, faiss)
    report(
        "fashion: warm knn_query / faiss flat (time)", best["knn_query"] / best["faiss"], targets["fashion"]
    )
    report("fashion: warm search / faiss flat (time)", best["search"] / best["faiss"], targets["fashion"])
    one = single_queries(path, batches, 500, rounds)
    report(
        "fashion: batch of 1, warm knn_query per call",
        one["knn_query"] * 1e6,
        targets["single_us"],
        unit="us",
    )
    report("fashion: batch of 1, warm search per call", one["search"] * 1e6, targets["single_us"], unit="us")
    wr = writable_vs_read_only(path, batches, 500, rounds)
    print(
        f"fashion: warm knn_query per query, batches of 500: writable {wr['a'][0] * 1e6:.1f} us, "
        f"read-only {wr['r'][0] * 1e6:.1f} us; batch of 1: writable {wr['a'][1] * 1e6:.1f} us, "
        f"read-only {wr['r'][1] * 1e6:.1f} us"
    )
    report(
        "fashion: writable / read-only warm knn_query (batches)", wr["a"][0] / wr["r"][0], targets["writable"]
    )
    report(
        "fashion: writable / read-only warm knn_query (batch of 1)",
        wr["a"][1] / wr["r"][1],
        targets["writable"],
    )
    report("fashion: DB.add", len(x_train) / t_add, targets["add"], better="higher", unit="samples/s")
    need, mem = memo_memory(path, batches)
    print(f"fashion: the 10,000 queries need {need / 2**20:.2f} MiB of decoded tables")
    for label, (bound, kept, heap, after) in mem.items():
        heap_text = (
            ""
            if after is None
            else f", heap growth peak {heap / 2**20:.2f} MiB, after close {after / 2**20:.2f} MiB"
        )
        print(f"  bound {label} ({bound / 2**20:.2f} MiB): kept at most {kept / 2**20:.2f} MiB{heap_text}")
        if kept > bound:
            missed.append(f"memo over its bound ({label})")
    if mem["default"][2] and mem["zero"][2]:
        real = mem["default"][2] - mem["zero"][2]
        print(
            f"  heap of the kept tables (default peak - zero-bound peak): {real / 2**20:.2f} MiB, "
            f"{real / mem['default'][1]:.2f}x what the memo counts"
        )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--quick", action="store_true", help="digits only, 3 rounds")
    ap.add_argument("--data", default=fashion_mnist.DEBIAN_DIR)
    ap.add_argument("--epochs", type=int, default=1, help="Fashion-MNIST training epochs")
    args = ap.parse_args()
    torch.set_num_threads(2)
    faiss = faiss_or_exit()
    targets = {"digits": 1.0, "fashion": 0.25, "single_us": 50, "add": 3000, "writable": 1.5}
    rounds = 3 if args.quick else args.rounds
    with tempfile.TemporaryDirectory() as tmp:
        digits_job(tmp, rounds, faiss, targets)
        if not args.quick:
            fashion_job(tmp, rounds, faiss, targets, args.data, args.epochs)
    if missed:
        print(f"missed: {', '.join(missed)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
