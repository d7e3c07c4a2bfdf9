"""Which Fashion-MNIST garments does a pretrained ImageNet network consider closest?

Loads a pretrained vision model from the Hugging Face hub by name, runs it over Fashion-MNIST
images brought to its 224 px input (grey to RGB, ImageNet normalisation), records every
layer with zizozova's Recorder and files the recordings in transactions (DB.add_batches).
Then queries the database with test images and prints precision@10 (the share of returned
training images that carry the query's label) beside exact kNN on the model's pooled vector
(faiss IndexFlatL2 when installed, else NumPy), the filing rate beside the plain forward
rate, and the peak memory of each. Saves a picture of queries beside their best matches.

    apt-get install dataset-fashion-mnist          # or: --data DIR with the four files
    pip install ".[pretrained]" torch==2.13.0 && python examples/pretrained_images.py
    python examples/pretrained_images.py --model dinov2-small --n 10000 --queries 1000
    python examples/pretrained_images.py --small   # ResNet-18, 1,000 stored: a minute or two

--model: resnet18 (`timm/resnet18.a1_in1k` weights in the ResNet-18 of
examples/pretrained_models.py), resnet50 (`microsoft/resnet-50`), dinov2-small
(`facebook/dinov2-small`); --source takes another hub name or a local folder holding the
same files. Without access to the hub (and nothing cached) the example says so and exits.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fashion_mnist import save_picture
from pretrained_models import (
    DEBIAN_DIR,
    HubUnavailable,
    flat_knn,
    load_arrays,
    load_model,
    peak_rss,
    precision_at,
)

from zizozova import DB

K = 10
# Units per sample and merge that answer best per model (README, "Pretrained networks"), used
# when this build has them.
BEST = {"resnet18": (5, "position2"), "resnet50": (5, "position2"), "dinov2-small": (8, "uniform")}


def image_batches(m, images, batch):
    """(model input, sample indices) for DB.add_batches."""
    for start in range(0, len(images), batch):
        part = images[start : start + batch]
        yield m.inputs(part), range(start, start + len(part))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default="resnet18", choices=sorted(BEST))
    parser.add_argument("--source", help="hub name or local folder (default: the model's hub name)")
    parser.add_argument("--n", type=int, default=5000, help="training images filed")
    parser.add_argument("--queries", type=int, default=500, help="test images queried")
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--units-per-sample", type=int, help="default: the model's best, when supported")
    parser.add_argument("--small", action="store_true", help="ResNet-18, 1,000 stored, 200 queries")
    parser.add_argument("--data", default=DEBIAN_DIR, help="folder with the four gzipped IDX files")
    parser.add_argument("--out", default="out", help="folder for the picture")
    parser.add_argument(
        "--threads", type=int, default=min(4, len(os.sched_getaffinity(0))), help="torch threads"
    )
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    if args.small:
        args.model, args.n, args.queries = "resnet18", 1000, 200

    x_train, y_train, x_test, y_test = load_arrays(args.data)
    x_stored, y_stored = x_train[: args.n], y_train[: args.n]
    x_query, y_query = x_test[: args.queries], y_test[: args.queries]
    try:
        m = load_model(args.model, args.source)
    except HubUnavailable as e:
        print(f"The model could not be loaded, so there is nothing to show here: {e}")
        return
    print(
        f"{args.model} from {m.source}: {sum(p.numel() for p in m.model.parameters()) / 1e6:.1f} M parameters"
    )

    # Several units per sample and the merge, where this build of zizozova has them.
    m_best, merge = BEST[args.model]
    units = args.units_per_sample or m_best
    create, query_kw = {}, {}
    if hasattr(DB, "units_per_sample"):
        create = {"units_per_sample": units} if units > 1 else {}
        query_kw = {"weights": merge} if merge != "position2" else {}
    else:
        units, merge = 1, "position2"

    # The plain forward pass, for comparison: a few batches, after one to warm up.
    few = [x_stored[s : s + args.batch] for s in range(0, min(len(x_stored), 5 * args.batch), args.batch)]
    with torch.no_grad():
        m.model(m.inputs(few[0]))
        with peak_rss() as fwd_peak:
            t = time.perf_counter()
            for b in few:
                m.model(m.inputs(b))
            forward_rate = sum(map(len, few)) / (time.perf_counter() - t)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "images.h5")
        with DB(path, mode="w", preprocessor=m.preprocessor, **create) as db, m.collect() as pooled:
            with peak_rss() as file_peak:
                t = time.perf_counter()
                filed = db.add_batches(m.model, image_batches(m, x_stored, args.batch), progress=True)
                file_rate = filed / (time.perf_counter() - t)
            layers = db.layers()
        stored_pooled = np.concatenate(pooled)
        file_bytes = os.path.getsize(path)

        # Queries: record each batch, then ask the database (read-only: it keeps what it reads).
        ranked, query_pooled, t_model, t_db = [], [], 0.0, 0.0
        with DB(path, mode="r") as db, db.recorder(m.model) as rec:
            for s in range(0, len(x_query), args.batch):
                t = time.perf_counter()
                recording = rec(m.inputs(x_query[s : s + args.batch]))
                t_model += time.perf_counter() - t
                query_pooled.append(m.pooled())
                t = time.perf_counter()
                ranked.append(db.knn_query(recording, K, **query_kw)[0])
                t_db += time.perf_counter() - t
    ranked = np.concatenate(ranked)
    exact, t_exact, lib = flat_knn(np.asarray(stored_pooled), np.concatenate(query_pooled), K)

    n, q = len(x_stored), len(x_query)
    print(
        f"\nfiled {n:,} images: {sum(layers.values()):,} tables in {len(layers)} layers, "
        f"{units} unit(s) per sample and layer, {file_bytes / n:,.0f} bytes per image"
    )
    print(
        f"  forward + recording + filing {file_rate:.1f} images/s, the plain forward pass "
        f"{forward_rate:.1f} images/s ({file_rate / forward_rate:.2f}x)"
    )
    print(
        f"  peak memory above the start: {file_peak.rise_mb:,.0f} MB while filing, "
        f"{fwd_peak.rise_mb:,.0f} MB for the plain forward pass; process peak {file_peak.peak_mb:,.0f} MB"
    )
    print(f"precision@{K} over {q:,} test images:")
    print(
        f"  zizozova knn_query ({merge} merge)        {precision_at(ranked, y_stored, y_query, K):.3f}  "
        f"{t_db / q * 1e3:.2f} ms per query beside {t_model / q * 1e3:.1f} ms of the model"
    )
    print(
        f"  exact kNN, pooled {stored_pooled.shape[1]}-d vector ({lib}) "
        f"{precision_at(exact, y_stored, y_query, K):.3f}  {t_exact / q * 1e3:.2f} ms per query, "
        f"{4 * stored_pooled.shape[1]:,} bytes per image"
    )
    os.makedirs(args.out, exist_ok=True)
    picture = os.path.join(args.out, f"pretrained_{args.model}.png")
    save_picture(
        picture,
        x_stored,
        y_stored,
        x_query,
        y_query,
        ranked,
        title=f"{args.model}: test images (left) and their best matches among {n:,} stored",
    )
    print(f"\npicture saved to {os.path.abspath(picture)}")


if __name__ == "__main__":
    main()
