"""Build one zizozova database with several worker processes on Dask, and check that it
answers exactly as one built in a single process.

One HDF5 file takes one writer, so the parallel build gives every worker its own shard:
each worker loads the model from a saved state dict, runs the embedding model over its
range of the dataset and files the activations into its own shard file. zizozova.merge then
writes the shards into one database. The script builds the same database in this process
as well, compares the two (every table's pairs, and the search results of held-out
queries) and prints the wall time of both builds and of the merge.

Data: Fashion-MNIST (gzipped IDX files, as Debian's dataset-fashion-mnist installs them
under /usr/share/datasets/fashion-mnist/, or --data DIR) when present, else scikit-learn's
bundled 8x8 digits.

    pip install ".[distributed,example]" torch==2.13.0
    python examples/parallel_index.py --workers 2
    # an existing cluster (started e.g. with `dask scheduler` and `dask worker ADDRESS`):
    # --workdir must be a directory that the workers and this script both see
    python examples/parallel_index.py --scheduler tcp://10.0.0.5:8786 --workdir /shared/build
"""

import argparse
import glob
import os
import secrets
import shutil
import sys
import tempfile
import time

import numpy as np
import torch
from torch import nn

from zizozova import DB, get_embedding_model, merge

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fashion_mnist import FashionNet, read_idx

FASHION_DIR = "/usr/share/datasets/fashion-mnist"
K = 10


class Net(FashionNet):
    """The small CNN of fashion_mnist.py for 28x28 or 8x8 images, with 64 hidden units."""

    def __init__(self, side):
        super().__init__(side, hidden=64)


# ---- data --------------------------------------------------------------------------------


def dataset_source(data_dir):
    """Which dataset to use: ("fashion", dir) when its files are there, else ("digits", None)."""
    d = data_dir or FASHION_DIR
    if os.path.exists(os.path.join(d, "train-images-idx3-ubyte.gz")):
        return ("fashion", d)
    if data_dir:
        sys.exit(f"no Fashion-MNIST files (train-images-idx3-ubyte.gz, ...) in {data_dir}")
    return ("digits", None)


def load_split(source, split, start=0, stop=None):
    """Images [start, stop) of the "train" or "query" split, (N, 1, side, side) float32 in
    [0, 1], and their labels."""
    kind, d = source
    if kind == "fashion":
        prefix = "train" if split == "train" else "t10k"
        x = read_idx(os.path.join(d, f"{prefix}-images-idx3-ubyte.gz"))[start:stop]
        y = read_idx(os.path.join(d, f"{prefix}-labels-idx1-ubyte.gz"))[start:stop]
        return torch.from_numpy(x.astype(np.float32) / 255.0).unsqueeze(1), y.astype(np.int64)
    from sklearn.datasets import load_digits

    digits = load_digits()
    cut = 1500  # the first 1,500 are filed, the rest are queries
    images, labels = (
        (digits.images[:cut], digits.target[:cut])
        if split == "train"
        else (digits.images[cut:], digits.target[cut:])
    )
    x = torch.tensor(images[start:stop] / 16.0, dtype=torch.float32).unsqueeze(1)
    return x, labels[start:stop]


def train(model, x, y, epochs, samples):
    if epochs == 0:
        return
    x, target = x[:samples], torch.as_tensor(y[:samples], dtype=torch.long)
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    gen = torch.Generator().manual_seed(0)
    model.train()
    for _ in range(epochs):
        for batch in torch.randperm(len(x), generator=gen).split(128):
            opt.zero_grad()
            nn.functional.cross_entropy(model(x[batch]), target[batch]).backward()
            opt.step()
    model.eval()


# ---- filing --------------------------------------------------------------------------------


def activations(emb, x):
    with torch.no_grad():
        return {name: t.cpu().numpy() for name, t in emb(x).items()}


def file_range(path, emb, x, start, stop, batch, on_half=None):
    """Files samples start..stop-1 (rows of x) into a new database at path, in batches that
    begin at multiples of `batch`, so that every build cuts the data the same way."""
    per_transaction = 10  # batches per commit: each table is written once per group
    with DB(path, preprocessor="image") as db:
        begins = list(range(start, stop, batch))
        for g in range(0, len(begins), per_transaction):
            with db.transaction():
                for b in begins[g : g + per_transaction]:
                    if on_half is not None and b >= (start + stop) // 2:
                        on_half()
                        on_half = None
                    db.add(activations(emb, x[b - start : min(b + batch, stop) - start]), b)


def build_shard(job):
    """One worker's part: load the model and its range, file a shard, publish it complete.

    The shard is written under a temporary name and renamed only when complete, so a
    worker that dies half way never leaves a file that looks like a finished shard; the
    retry writes a fresh one."""
    t0 = time.perf_counter()
    torch.set_num_threads(1)  # one process per core: intra-op threads would only compete
    model = Net(job["side"])
    model.load_state_dict(torch.load(job["state_dict"], weights_only=True))
    model.eval()
    emb = get_embedding_model(model)
    x, _ = load_split(job["data"], "train", job["start"], job["stop"])
    partial = f"{job['path']}.partial-{secrets.token_hex(4)}"

    def fail_once():
        marker = job["path"] + ".failed-once"
        if job.get("fail") and not os.path.exists(marker):
            open(marker, "w").close()
            if job["fail"] == "kill":
                os._exit(1)  # the worker process dies; its nanny starts a new one
            raise RuntimeError(f"injected failure half way through shard {job['index']}")

    try:
        file_range(partial, emb, x, job["start"], job["stop"], job["batch"], fail_once)
        os.replace(partial, job["path"])
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    return job["path"], time.perf_counter() - t0, os.getpid()


def build_single(path, x, batch, state_dict, side):
    model = Net(side)
    model.load_state_dict(torch.load(state_dict, weights_only=True))
    model.eval()
    file_range(path, get_embedding_model(model), x, 0, len(x), batch)


def shard_jobs(n, workers, batch, workdir, **common):
    """Contiguous ranges, one per worker, cut at batch boundaries."""
    batches = -(-n // batch)
    cuts = [min(n, batch * (batches * w // workers)) for w in range(workers + 1)]
    return [
        dict(
            index=w,
            start=cuts[w],
            stop=cuts[w + 1],
            batch=batch,
            path=os.path.join(workdir, f"shard-{w}.h5"),
            **common,
        )
        for w in range(workers)
        if cuts[w + 1] > cuts[w]
    ]


def warm_up():
    """Imports torch and zizozova in a worker before anything is timed."""
    import zizozova  # noqa: F401

    torch.set_num_threads(1)
    return os.getpid()


def build_parallel(client, jobs, retries=2):
    """Runs build_shard for every job on the cluster; returns the finished shard paths."""
    futures = client.map(build_shard, jobs, retries=retries, pure=False)
    results = client.gather(futures)
    return [path for path, _, _ in results], results


# ---- checking ------------------------------------------------------------------------------


def tables(path):
    """Per table key: its index dtype, values in stored order and sorted (value, index) pairs."""
    import h5py

    from zizozova import Table

    out = {}
    with h5py.File(path, "r") as f:
        for k in f:
            t = Table.frombytes(f[k][()])
            out[k] = (t.idxs.dtype.name, t.vals.tobytes(), sorted(zip(t.vals.tolist(), t.idxs.tolist())))
    return out


def same_up_to_ties(a, b):
    """Two merged results of one query: equal scores, and equal indices wherever the score
    is not tied with the lowest kept one (which of several tied samples is kept is open)."""
    sa, sb = sorted(a.values()), sorted(b.values())
    if sa != sb:
        return False
    if not sa:
        return True
    cut = sa[0]
    return {i for i, s in a.items() if s != cut} == {i for i, s in b.items() if s != cut}


def compare(merged_path, single_path, queries, batch):
    """(tables equal, queries answered identically, queries equal up to ties, queries)."""
    same_tables = tables(merged_path) == tables(single_path)
    identical = up_to_ties = 0
    with DB(merged_path, "r") as m, DB(single_path, "r") as s:
        n = len(next(iter(queries.values())))
        for b in range(0, n, batch):
            q = {name: a[b : b + batch] for name, a in queries.items()}
            for x, y in zip(m.search(q, K), s.search(q, K)):
                identical += x == y
                up_to_ties += same_up_to_ties(x, y)
    return same_tables, identical, up_to_ties, n


# ---- main ----------------------------------------------------------------------------------


def start_cluster(workers, scheduler):
    import dask
    from dask.distributed import Client, LocalCluster

    if scheduler:
        return Client(scheduler), None
    # Dask starts workers with MALLOC_TRIM_THRESHOLD_ set, which turns off glibc's adaptive
    # mmap threshold: every batch's multi-megabyte activation arrays are then mapped and
    # unmapped afresh, which slowed filing by half here. Workers keep the other settings.
    env = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    env.pop("MALLOC_TRIM_THRESHOLD_", None)
    dask.config.set({"distributed.nanny.pre-spawn-environ": env})
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    return Client(cluster), cluster


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--workers", type=int, default=2, help="worker processes of the local cluster (default 2)"
    )
    ap.add_argument("--scheduler", help="address of an existing Dask scheduler, instead of a local cluster")
    ap.add_argument("--data", help="directory holding Fashion-MNIST's gzipped IDX files")
    ap.add_argument("--limit", type=int, help="file only the first N training samples")
    ap.add_argument("--queries", type=int, default=500, help="held-out samples to compare searches on")
    ap.add_argument("--batch", type=int, default=250, help="samples per DB.add call")
    ap.add_argument("--epochs", type=int, default=1, help="training epochs before filing (0: untrained)")
    ap.add_argument("--train-samples", type=int, default=5_000)
    ap.add_argument(
        "--threads",
        type=int,
        default=len(os.sched_getaffinity(0)),
        help="torch threads of the single-process build",
    )
    ap.add_argument("--workdir", help="where shards and databases go (default: a temporary directory)")
    ap.add_argument(
        "--fail", choices=["exception", "kill"], help="fail the first shard once, half way through"
    )
    args = ap.parse_args()

    source = dataset_source(args.data)
    x, y = load_split(source, "train")
    if args.limit:
        x, y = x[: args.limit], y[: args.limit]
    side = x.shape[-1]
    torch.manual_seed(0)
    torch.set_num_threads(args.threads)
    model = Net(side)
    t = time.perf_counter()
    train(model, x, y, args.epochs, args.train_samples)
    print(
        f"data: {source[0]}, {len(x):,} samples of {side}x{side} to file; "
        f"trained in {time.perf_counter() - t:.1f} s"
    )

    workdir = args.workdir or tempfile.mkdtemp(prefix="zizozova-parallel-")
    os.makedirs(workdir, exist_ok=True)
    state_dict = os.path.join(workdir, "model.pt")
    torch.save(model.state_dict(), state_dict)
    single, merged = os.path.join(workdir, "single.h5"), os.path.join(workdir, "merged.h5")
    for p in [single, merged, *glob.glob(os.path.join(workdir, "shard-*"))]:
        if os.path.exists(p):  # a reused workdir: start from scratch
            os.remove(p)
    try:
        t = time.perf_counter()
        build_single(single, x, args.batch, state_dict, side)
        t_single = time.perf_counter() - t
        print(
            f"single-process build: {t_single:.2f} s ({len(x) / t_single:,.0f} samples/s, "
            f"{args.threads} torch threads)"
        )

        t = time.perf_counter()
        client, cluster = start_cluster(args.workers, args.scheduler)
        pids = client.run(warm_up)
        print(f"cluster: {len(pids)} workers ready in {time.perf_counter() - t:.1f} s (not counted below)")
        try:
            jobs = shard_jobs(
                len(x),
                len(pids),
                args.batch,
                workdir,
                side=side,
                state_dict=state_dict,
                data=source,
                fail=None,
            )
            if args.fail:
                jobs[0]["fail"] = args.fail
            t = time.perf_counter()
            shards, results = build_parallel(client, jobs)
            t_shards = time.perf_counter() - t
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        for path, seconds, pid in results:
            print(f"  {os.path.basename(path)}: {seconds:.2f} s in worker {pid}")
        t = time.perf_counter()
        merge(merged, shards)
        t_merge = time.perf_counter() - t
        t_par = t_shards + t_merge
        print(
            f"parallel build: shards {t_shards:.2f} s + merge {t_merge:.2f} s = {t_par:.2f} s "
            f"({t_par / t_single:.2f}x the single-process build)"
        )
        leftovers = glob.glob(os.path.join(workdir, "shard-*.partial-*"))
        for p in leftovers:  # a worker killed half way leaves its partial shard behind
            os.remove(p)
        if leftovers:
            print(f"removed {len(leftovers)} partial shard(s) of failed attempts")

        xq, _ = load_split(source, "query")
        model.eval()
        queries = activations(get_embedding_model(model), xq[: args.queries])
        same_tables, identical, up_to_ties, n = compare(merged, single, queries, args.batch)
        print(
            f"check: tables {'equal' if same_tables else 'DIFFERENT'}; searches of {n} queries: "
            f"{identical} identical, {up_to_ties} equal up to ties"
        )
        if not (same_tables and up_to_ties == n):
            sys.exit(1)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
