"""Which sentences does a pretrained sentence encoder consider closest to each other?

Loads `sentence-transformers/all-MiniLM-L6-v2` from the Hugging Face hub by name (through
transformers), records every layer of it with zizozova's Recorder over the repository's
labelled sentences (examples/data/sentences.tsv: about 300 short sentences in 8 topics),
files the recordings in one transaction and asks the database for each sentence's nearest
others. Prints precision@10 (the share of the 10 answers from the sentence's own topic,
itself left out) beside exact kNN on the mean-pooled sentence embedding (faiss IndexFlatL2
when installed, else NumPy), the filing rate beside the plain forward rate, peak memory,
whether padding changes what is recorded, and a few queries with their best matches.

    pip install ".[pretrained]" torch==2.13.0 && python examples/pretrained_text.py
    python examples/pretrained_text.py --source path/to/a/local/copy

Padded positions are left out of the "text" reduction: the recorder takes the tokenizer's
attention_mask. Without access to the hub (and nothing cached) the example says so and exits.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pretrained_models import HubUnavailable, flat_knn, load_model, load_sentences, peak_rss, precision_at

from zizozova import DB

K = 10


def leave_self_out(ranked):
    """Each row i without the stored sample i, cut to one column fewer."""
    return np.array([row[row != i][: ranked.shape[1] - 1] for i, row in enumerate(ranked)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", help="hub name or local folder (default: the model's hub name)")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--units-per-sample", type=int, default=5, help="units filed per sentence and layer")
    parser.add_argument("--merge", default="position2", choices=["position2", "uniform"])
    parser.add_argument("--small", action="store_true", help="accepted for CI; the set is small already")
    parser.add_argument(
        "--threads", type=int, default=min(4, len(os.sched_getaffinity(0))), help="torch threads"
    )
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    texts, labels, topics = load_sentences()
    try:
        m = load_model("minilm", args.source)
    except HubUnavailable as e:
        print(f"The model could not be loaded, so there is nothing to show here: {e}")
        return
    n = len(texts)
    print(f"{m.source}: {n} sentences in {len(topics)} topics ({', '.join(topics)})")
    batches = [(s, texts[s : s + args.batch]) for s in range(0, n, args.batch)]

    with torch.no_grad():
        m.model(**m.inputs(texts[: args.batch]))  # torch's first call allocates
        with peak_rss() as fwd_peak:
            t = time.perf_counter()
            for _, b in batches:
                m.model(**m.inputs(b))
            forward_rate = n / (time.perf_counter() - t)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sentences.h5")
        create = {"units_per_sample": args.units_per_sample} if args.units_per_sample > 1 else {}
        with DB(path, mode="w", preprocessor="text", **create) as db, m.collect() as pooled:
            with peak_rss() as file_peak, db.recorder(m.model) as rec:
                t = time.perf_counter()
                with db.transaction():
                    for start, b in batches:
                        # The tokenizer's dict: input_ids, attention_mask (padding left out).
                        recording = rec(**m.inputs(b))
                        db.add_recording(recording, range(start, start + len(b)))
                file_rate = n / (time.perf_counter() - t)
            skipped = list(rec.skipped)
            layers = db.layers()
        stored_pooled = np.concatenate(pooled)
        file_bytes = os.path.getsize(path)

        with DB(path, mode="r") as db, db.recorder(m.model) as rec:
            ranked, t_db = [], 0.0
            for _, b in batches:
                recording = rec(**m.inputs(b))
                t = time.perf_counter()
                ranked.append(db.knn_query(recording, K + 1, weights=args.merge)[0])
                t_db += time.perf_counter() - t
            # The same sentences one at a time, without padding: the strongest units match.
            alone = [rec(**m.inputs([s])) for s in texts[: 2 * args.batch]]
            batched = rec(**m.inputs(texts[: 2 * args.batch]))
    # (A batch of one cannot tell the position embeddings' (1, T, D) from a sample: compare the
    # layers the padded batch recorded.)
    pairs = [
        (a.units[name][0], batched.units[name][i]) for i, a in enumerate(alone) for name in batched.names
    ]
    changed, compared = sum(int(np.any(u != v)) for u, v in pairs), len(pairs)
    ranked = leave_self_out(np.concatenate(ranked))
    exact, _, lib = flat_knn(stored_pooled, stored_pooled, K + 1)
    exact = leave_self_out(exact)

    print(
        f"filed {n} sentences: {sum(layers.values()):,} tables in {len(layers)} layers, "
        f"{file_bytes / n:,.0f} bytes per sentence; not filed (no batch axis): {', '.join(skipped) or 'none'}"
    )
    print(
        f"  forward + recording + filing {file_rate:,.0f} sentences/s, the plain forward pass "
        f"{forward_rate:,.0f} sentences/s ({file_rate / forward_rate:.2f}x); peak memory above the start "
        f"{file_peak.rise_mb:.0f} MB while filing, {fwd_peak.rise_mb:.0f} MB for the plain forward pass"
    )
    print(
        f"  strongest units that differ between a sentence alone and in a padded batch: "
        f"{changed} of {compared}"
    )
    print(f"precision@{K}, each sentence a query (itself left out):")
    print(f"  zizozova knn_query                       {precision_at(ranked, labels, labels, K):.3f}")
    print(f"  exact kNN, mean-pooled embedding ({lib}) {precision_at(exact, labels, labels, K):.3f}")
    print(f"  ({t_db / n * 1e3:.2f} ms per query in the database)\nexamples:")
    for i in (0, 3 * n // 8, 5 * n // 8):
        print(f"  [{topics[labels[i]]}] {texts[i]}")
        for j in ranked[i][:3]:
            print(f"      [{topics[labels[j]]}] {texts[j]}")


if __name__ == "__main__":
    main()
