"""Pretrained networks from the hub, end to end: the plain forward pass beside recording +
filing in transactions and querying from recordings, and beside the embedding-model path
(get_embedding_model + NumPy + DB.add), all in one process.

    python bench/bench_pretrained.py resnet18 --n 2000       # about 2 minutes on 4 threads
    python bench/bench_pretrained.py resnet50 --batch 32 --n 1000
    python bench/bench_pretrained.py minilm                   # the repository's sentences

MODEL is one of resnet18 (`timm/resnet18.a1_in1k` weights in a ResNet-18 defined in
examples/pretrained_models.py), resnet50 (`microsoft/resnet-50`), dinov2-small
(`facebook/dinov2-small`), minilm (`sentence-transformers/all-MiniLM-L6-v2`). Images are
the first N Fashion-MNIST training images at 224 px, queries the first Q test images;
sentences are examples/data/sentences.tsv, every sentence filed and each one its own query
(itself left out of its answers).

Measured, in this order (each pass over the same N samples in batches of B):
- forward: the model alone under torch.no_grad, its rate and the peak RSS rise of the pass;
- recorded: zizozova.Recorder + DB.add_recording, B x --per-transaction samples per
  transaction: rate (forward included) and peak RSS rise; then the embedding-model path:
  get_embedding_model + .numpy() + DB.add in the same transactions;
- queries: each batch's forward + recording, then DB.knn_query(recording): the database's
  share of the batch's time; precision@10 beside exact kNN on the pooled vector (faiss
  IndexFlatL2 when installed, else NumPy);
- RSS over a loop of --loop query batches (forward + knn_query): after the last batch over
  after the tenth;
- beside torch: the same add_recording and warm knn_query calls on recordings made
  beforehand ("ready") and each right after its batch's forward pass; ratio ready / beside.
Peak RSS rises: each pass over the first --peak-batches batches in a fresh process, the
kernel's high-water mark over the RSS once the model and data are loaded.
The last line is one JSON object with the figures.
"""

import argparse
import contextlib
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from pretrained_models import (
    DEBIAN_DIR,
    MODELS,
    HubUnavailable,
    flat_knn,
    load_arrays,
    load_model,
    load_sentences,
    peak_rss,
    precision_at,
    rss_mb,
)

import zizozova

K = 10


def batches_of(samples, batch):
    return [(s, samples[s : s + batch]) for s in range(0, len(samples), batch)]


def forward_pass(m, batches):
    with torch.no_grad():
        for _, b in batches:
            x = m.inputs(b)
            m.model(**x) if isinstance(x, dict) else m.model(x)


def call(fn, x):
    return fn(**x) if isinstance(x, dict) else fn(x)


def recorded_pass(m, batches, path, per_transaction, pooled=None):
    """Recorder + add_recording in transactions; the pooled vectors into `pooled` if given."""
    with zizozova.DB(path, mode="w", preprocessor=m.preprocessor) as db:
        with db.recorder(m.model) as rec:
            for g in range(0, len(batches), per_transaction):
                with db.transaction():
                    for start, b in batches[g : g + per_transaction]:
                        r = call(rec, m.inputs(b))
                        db.add_recording(r, range(start, start + len(b)))
                        if pooled is not None:
                            pooled.append(m.pooled())
                        del r


def embedding_pass(m, emb, batches, path, per_transaction):
    """The embedding-model path: every layer's output to NumPy, DB.add, same transactions.
    Entries whose first axis is not the batch (position embeddings) are left out, as a user
    must to file them at all."""
    with zizozova.DB(path, mode="w", preprocessor=m.preprocessor) as db:
        for g in range(0, len(batches), per_transaction):
            with db.transaction():
                for start, b in batches[g : g + per_transaction]:
                    with torch.no_grad():
                        out = call(emb, m.inputs(b))
                    acts = {k: v.numpy() for k, v in out.items() if v.shape[:1] == (len(b),)}
                    del out
                    db.add(acts, start)
                    del acts


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model", choices=sorted(MODELS))
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--n", type=int, default=2000, help="samples filed (images; sentences: all)")
    ap.add_argument("--queries", type=int, default=200, help="query images")
    ap.add_argument("--loop", type=int, default=60, help="query batches in the RSS loop")
    ap.add_argument("--per-transaction", type=int, default=20, help="batches per transaction")
    ap.add_argument("--rounds", type=int, default=2, help="rounds of the three filing passes")
    ap.add_argument("--threads", type=int, default=4, help="torch threads")
    ap.add_argument("--source", help="hub name or local folder (default: the model's hub name)")
    ap.add_argument("--no-old", action="store_true", help="skip the embedding-model path")
    ap.add_argument("--peak-batches", type=int, default=8, help="batches of the peak-memory runs")
    ap.add_argument("--data", default=DEBIAN_DIR)
    ap.add_argument("--peak-of", help=argparse.SUPPRESS)  # the child that measures one pass's peak
    args = ap.parse_args()
    if not hasattr(zizozova, "Recorder"):
        sys.exit("this build of zizozova has no Recorder")

    torch.set_num_threads(args.threads)
    try:
        m = load_model(args.model, args.source)
    except HubUnavailable as e:
        sys.exit(f"model not available: {e}")
    if m.kind == "text":
        texts, labels, _ = load_sentences()
        stored, y_stored = texts, labels
        queries, y_queries = texts, labels
    else:
        x_train, y_train, x_test, y_test = load_arrays(args.data)
        stored, y_stored = x_train[: args.n], y_train[: args.n]
        queries, y_queries = x_test[: args.queries], y_test[: args.queries]
    n = len(stored)
    batches = batches_of(stored, args.batch)
    q_batches = batches_of(queries, args.batch)
    print(
        f"zizozova {zizozova.__file__}\ntorch {torch.__version__}, {torch.get_num_threads()} threads, "
        f"{len(os.sched_getaffinity(0))} cores allowed; model {args.model} from {m.source}, "
        f"{len(zizozova.get_layer_names(m.model))} layers with parameters; {n:,} samples, batch {args.batch}"
    )
    if args.peak_of:
        return peak_of(args, m, batches[: args.peak_batches])
    forward_pass(m, batches[:1])  # torch's first calls allocate and pick kernels
    out = {"model": args.model, "source": m.source, "n": n, "batch": args.batch, "threads": args.threads}

    with tempfile.TemporaryDirectory() as tmp:
        new_path = os.path.join(tmp, "new.h5")
        old_path = os.path.join(tmp, "old.h5")
        pooled = []

        def recorded():
            pooled.clear()
            recorded_pass(m, batches, new_path, args.per_transaction, pooled)

        holder = {}

        def embedded():
            holder["emb"] = zizozova.get_embedding_model(m.model)  # its deep copy counts too
            embedding_pass(m, holder["emb"], batches, old_path, args.per_transaction)

        passes = {"forward": lambda: forward_pass(m, batches), "recorded": recorded}
        if not args.no_old:
            passes["embedding"] = embedded
        # One batch of each first: the one-off allocations of a first call are no pass's peak.
        warm = batches[:1]
        recorded_pass(m, warm, new_path, args.per_transaction)
        if not args.no_old:
            embedding_pass(m, zizozova.get_embedding_model(m.model), warm, old_path, args.per_transaction)
        best = {name: float("inf") for name in passes}
        for r in range(args.rounds):
            for name in passes if r % 2 == 0 else list(passes)[::-1]:
                holder.clear()
                gc.collect()
                spent = timed(passes[name])
                best[name] = min(best[name], spent)
                print(f"  round {r + 1}: {name:<9} {n / spent:7.1f}/s")
        holder.clear()  # the last embedding model and the activations it keeps
        gc.collect()
        peak = {name: peak_in_child(args, name) for name in passes}
        held = {name: peak[name]["held_mb"] for name in passes}
        peak = {name: peak[name]["peak_mb"] for name in passes}
        out |= {
            "forward_per_s": n / best["forward"],
            "e2e_per_s": n / best["recorded"],
            "e2e_over_forward": best["forward"] / best["recorded"],
            "forward_peak_rss_mb": peak["forward"],
            "record_peak_rss_mb": peak["recorded"],
            "record_over_forward_peak": peak["recorded"] / max(peak["forward"], 1e-9),
            "forward_held_mb": held["forward"],
            "record_held_mb": held["recorded"],
            "bytes_per_sample": os.path.getsize(new_path) / n,
        }
        print(
            f"forward {out['forward_per_s']:.1f}/s (peak +{peak['forward']:.0f} MB); recorded + filed "
            f"{out['e2e_per_s']:.1f}/s = {out['e2e_over_forward']:.2f}x (peak +{peak['recorded']:.0f} MB)"
        )
        if not args.no_old:
            out |= {
                "old_e2e_per_s": n / best["embedding"],
                "old_e2e_over_forward": best["forward"] / best["embedding"],
                "old_peak_rss_mb": peak["embedding"],
                "old_held_mb": held["embedding"],
                "old_bytes_per_sample": os.path.getsize(old_path) / n,
            }
            print(
                f"embedding model + DB.add {out['old_e2e_per_s']:.1f}/s = {out['old_e2e_over_forward']:.2f}x "
                f"(peak +{peak['embedding']:.0f} MB)"
            )
            emb = zizozova.get_embedding_model(m.model)
            out |= old_beside_torch(m, emb, batches[:2], old_path, tmp)
            print(
                f"embedding-model path beside torch: DB.add {out['old_filing_ready_over_beside']:.2f}x, warm "
                f"knn_query {out['old_query_ready_over_beside']:.2f}x the speed on ready arrays"
            )
            del emb
            gc.collect()
        stored_pooled = np.concatenate(pooled)

        with zizozova.DB(new_path, mode="r") as db, db.recorder(m.model) as rec:
            # Queries: forward + recording, then the database's part.
            ranked, q_pooled, t_model, t_db = [], [], 0.0, 0.0
            for _, b in q_batches:
                t = time.perf_counter()
                r = call(rec, m.inputs(b))
                t_model += time.perf_counter() - t
                q_pooled.append(m.pooled())
                t = time.perf_counter()
                idx, _ = db.knn_query(r, K + 1)
                t_db += time.perf_counter() - t
                ranked.append(idx)
            ranked = np.concatenate(ranked)
            q_pooled = np.concatenate(q_pooled)
            exact, _, lib = flat_knn(stored_pooled, q_pooled, K + 1)
            if m.kind == "text":  # each sentence is its own query: leave it out of its answers
                ranked, exact = (drop_self(r) for r in (ranked, exact))
            out |= {
                "query_db_share": t_db / (t_db + t_model),
                "p10": precision_at(ranked, y_stored, y_queries, K),
                "p10_exact": precision_at(exact, y_stored, y_queries, K),
                "exact_library": lib,
            }
            print(
                f"queries: database {t_db / len(queries) * 1e3:.2f} ms of "
                f"{(t_db + t_model) / len(queries) * 1e3:.2f} ms per query ({out['query_db_share']:.1%}); "
                f"p@10 {out['p10']:.3f}, exact kNN on the pooled vector ({lib}) {out['p10_exact']:.3f}"
            )

            # RSS over a long loop of forward + knn_query.
            rss = []
            for i in range(args.loop):
                _, b = q_batches[i % len(q_batches)]
                db.knn_query(call(rec, m.inputs(b)), K)
                rss.append(rss_mb())
            if len(rss) > 10:
                out |= {
                    "rss_growth": rss[-1] / rss[9],
                    "rss_after_10_mb": rss[9],
                    "rss_after_last_mb": rss[-1],
                }
                print(
                    f"RSS over {args.loop} query batches: {rss[9]:.0f} MB after 10, "
                    f"{rss[-1]:.0f} MB after the last"
                )

            # Beside torch: the same warm calls on ready recordings and right after a forward pass.
            recs = [call(rec, m.inputs(b)) for _, b in q_batches]
            for r in recs:  # warm: every table the queries touch is in the read-only memo
                db.knn_query(r, K)

            def query_ready():
                return timed(lambda: [db.knn_query(r, K) for r in recs])

            def query_beside():
                spent = 0.0
                for _, b in q_batches:
                    r = call(rec, m.inputs(b))
                    spent += timed(lambda r=r: db.knn_query(r, K))
                return spent

            out["query_ready_over_beside"] = ready_over_beside(query_ready, query_beside)
            del recs

        few = batches[: min(len(batches), 2 * args.per_transaction)]
        with contextlib.ExitStack() as stack:
            rec = stack.enter_context(zizozova.Recorder(m.model, preprocessor=m.preprocessor))
            recs = [(start, call(rec, m.inputs(b))) for start, b in few]

            def fresh():
                path = os.path.join(tmp, "beside.h5")
                return zizozova.DB(path, mode="w", preprocessor=m.preprocessor)

            def filing_ready():
                with fresh() as db:
                    t = time.perf_counter()
                    with db.transaction():
                        for start, r in recs:
                            db.add_recording(r, range(start, start + len(r)))
                    return time.perf_counter() - t

            def filing_beside():
                spent = 0.0
                with fresh() as db:
                    with db.transaction():
                        for start, b in few:
                            r = call(rec, m.inputs(b))
                            spent += timed(
                                lambda r=r, start=start: db.add_recording(r, range(start, start + len(r)))
                            )
                        t = time.perf_counter()
                    spent += time.perf_counter() - t  # the commit
                return spent

            out["filing_ready_over_beside"] = ready_over_beside(filing_ready, filing_beside)
        print(
            f"beside torch: filing {out['filing_ready_over_beside']:.2f}x, warm queries "
            f"{out['query_ready_over_beside']:.2f}x the speed on ready recordings"
        )
    print(json.dumps(out))


def peak_in_child(args, name):
    """The peak RSS rise of one pass over --peak-batches batches, run in a fresh process
    (same model, data and settings): a rise measured in this process would depend on what
    earlier passes left in the allocator."""
    cmd = [sys.executable, os.path.abspath(__file__), args.model, "--peak-of", name]
    for opt in ("batch", "n", "threads", "per_transaction", "peak_batches", "data", "source"):
        value = getattr(args, opt)
        if value is not None:
            cmd += ["--" + opt.replace("_", "-"), str(value)]
    done = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def peak_of(args, m, batches):
    """In the child: the rise of the peak over the RSS once the model and data are loaded."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "peak.h5")
        gc.collect()
        with peak_rss() as p:
            kept = None  # what the pass leaves alive, as a caller's variable would
            if args.peak_of == "forward":
                forward_pass(m, batches)
            elif args.peak_of == "recorded":
                recorded_pass(m, batches, path, args.per_transaction)
            else:
                kept = zizozova.get_embedding_model(m.model)
                embedding_pass(m, kept, batches, path, args.per_transaction)
            gc.collect()
        del kept
    print(json.dumps({"peak_mb": p.rise_mb, "held_mb": p.held_mb}))


def old_beside_torch(m, emb, few, stored_path, tmp):
    """The embedding-model path's DB.add and warm knn_query on NumPy arrays made beforehand,
    and each right after its batch's forward pass."""

    def acts_of(b):
        with torch.no_grad():
            out = call(emb, m.inputs(b))
        return {k: v.numpy() for k, v in out.items() if v.shape[:1] == (len(b),)}

    ready = [(start, acts_of(b)) for start, b in few]

    def add_ready():
        with zizozova.DB(os.path.join(tmp, "old_beside.h5"), mode="w", preprocessor=m.preprocessor) as db:
            return timed(lambda: [db.add(acts, start) for start, acts in ready])

    def add_beside():
        with zizozova.DB(os.path.join(tmp, "old_beside.h5"), mode="w", preprocessor=m.preprocessor) as db:
            spent = 0.0
            for start, b in few:
                acts = acts_of(b)
                spent += timed(lambda acts=acts, start=start: db.add(acts, start))
                del acts
            return spent

    out = {"old_filing_ready_over_beside": ready_over_beside(add_ready, add_beside)}
    with zizozova.DB(stored_path, mode="r") as db:
        for _, acts in ready:
            db.knn_query(acts, K)

        def query_beside():
            spent = 0.0
            for _, b in few:
                acts = acts_of(b)
                spent += timed(lambda acts=acts: db.knn_query(acts, K))
                del acts
            return spent

        out["old_query_ready_over_beside"] = ready_over_beside(
            lambda: timed(lambda: [db.knn_query(acts, K) for _, acts in ready]), query_beside
        )
    return out


def ready_over_beside(ready, beside, rounds=3):
    """Best time of the calls on ready inputs over best time of the same calls each made right
    after a forward pass, rounds alternating their order: 1.0 means no loss beside torch."""
    best = {ready: float("inf"), beside: float("inf")}
    for r in range(rounds):
        for fn in (ready, beside) if r % 2 == 0 else (beside, ready):
            best[fn] = min(best[fn], fn())
    return best[ready] / best[beside]


def drop_self(ranked):
    """Each row i without the entry i (or without its last entry when i is absent)."""
    rows = []
    for i, row in enumerate(ranked):
        keep = row[row != i]
        rows.append(keep[: ranked.shape[1] - 1])
    return np.array(rows)


if __name__ == "__main__":
    with contextlib.suppress(BrokenPipeError):
        main()
