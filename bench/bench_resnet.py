"""ResNet-18-shaped workload: how fast the database files a real architecture's activations,
beside how fast the network itself runs on the same cores.

    python bench/bench_resnet.py                         # 2,000 samples, batches of 100 (~40 s)
    python bench/bench_resnet.py --samples 500 --rounds 1  # smoke run
    taskset -c 2,3 python bench/bench_resnet.py          # pin to two cores

The model is examples/pretrained_models.py's ResNet-18 (random initialisation, nothing downloaded):
BasicBlocks [2, 2, 2, 2] at 64-128-256-512 channels with BatchNorm, 41 modules with parameters,
fed Fashion-MNIST images brought to 3x64x64: the real images from Debian's
dataset-fashion-mnist (/usr/share/datasets/fashion-mnist, or --data DIR) when present, random
images of that shape otherwise (the output says which). The embedding model comes from
zizozova.get_embedding_model, the database uses preprocessor "image".

Measured, every pass over the same --samples images in batches of --batch:
- forward: the embedding model's forward pass alone, under torch.inference_mode;
- plain: one DB.add per batch (only the add is timed; the batch's activations are computed
  and converted to NumPy arrays before it);
- transactions, when DB has a transaction method: the same adds grouped --per-transaction
  to a `with db.transaction():` block (the adds and the block's entry and exit are timed).
Each filing pass uses a new database file. Rounds alternate the passes' order; each pass
keeps its best round. Ratios are filing rate / forward rate and transactions / plain. The
exit status is non-zero when a target is missed.
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

# Idle OpenMP threads of torch otherwise spin on the cores after each forward pass, taking
# them from the single-threaded filing measured next; set before torch loads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np
import torch
import torch.nn.functional as F

import zizozova

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from fashion_mnist import read_idx
from filing_rounds import Targets, best_of, new_db
from pretrained_models import ResNet18

DEBIAN_DIR = "/usr/share/datasets/fashion-mnist"
TRAIN_IMAGES = "train-images-idx3-ubyte.gz"
SIDE = 64


def load_images(data_dir, n):
    """n greyscale 28x28 images (uint8) and where they came from."""
    path = os.path.join(data_dir, TRAIN_IMAGES)
    if os.path.isfile(path):
        images = read_idx(path)
        if len(images) < n:
            sys.exit(f"--samples {n}: {path} holds only {len(images):,} images")
        return images[:n], f"Fashion-MNIST training images from {data_dir}"
    rng = np.random.default_rng(0)
    return rng.integers(0, 256, (n, 28, 28), dtype=np.uint8), f"random images ({path} not found)"


def to_input(images):
    """uint8 (B, 28, 28) to float32 (B, 3, 64, 64): scaled to [0, 1], resized, grey to RGB."""
    x = torch.from_numpy(images.astype(np.float32) / 255.0).unsqueeze(1)
    x = F.interpolate(x, size=(SIDE, SIDE), mode="bilinear", align_corners=False)
    return x.expand(-1, 3, -1, -1).contiguous()


def forward_pass(emb, images, batch):
    """Seconds of the embedding model's forward passes over all images."""
    spent = 0.0
    with torch.inference_mode():
        for start in range(0, len(images), batch):
            x = to_input(images[start : start + batch])
            t = time.perf_counter()
            emb(x)
            spent += time.perf_counter() - t
    return spent


def filing_pass(emb, images, batch, path, per_transaction):
    """Seconds of filing all images' activations into a new database at path, and its table
    count: plain adds when per_transaction is None, else groups of that many adds, each in
    one transaction."""
    spent = 0.0
    starts = list(range(0, len(images), batch))
    step = len(starts) if per_transaction is None else per_transaction
    with new_db(path, preprocessor="image") as db:
        for i in range(0, len(starts), step):
            t = time.perf_counter()
            block = contextlib.nullcontext() if per_transaction is None else db.transaction()
            with block:
                spent += time.perf_counter() - t
                for start in starts[i : i + step]:
                    with torch.inference_mode():
                        out = emb(to_input(images[start : start + batch]))
                    acts = {name: v.numpy() for name, v in out.items()}
                    t = time.perf_counter()
                    db.add(acts, start)
                    spent += time.perf_counter() - t
                    del acts, out
                t = time.perf_counter()  # the block's exit (its commit) counts as filing
            spent += time.perf_counter() - t
        return spent, len(db.file)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--per-transaction", type=int, default=10, help="adds per transaction")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--data", default=DEBIAN_DIR, help="folder holding " + TRAIN_IMAGES)
    args = ap.parse_args()
    if min(args.samples, args.batch, args.per_transaction, args.rounds) < 1:
        ap.error("--samples, --batch, --per-transaction and --rounds must be positive")

    torch.set_num_threads(2)
    torch.manual_seed(0)
    model = ResNet18(classes=10).eval()
    emb = zizozova.get_embedding_model(model)
    images, source = load_images(args.data, args.samples)
    has_tx = hasattr(zizozova.DB, "transaction")
    n = len(images)
    print(
        f"zizozova {zizozova.__file__}\ntorch {torch.__version__}, {torch.get_num_threads()} threads, "
        f"{len(os.sched_getaffinity(0))} cores allowed; OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}"
    )
    print(
        f"model: ResNet-18-shaped, {len(zizozova.get_layer_names(model))} layers with parameters; "
        f"{n:,} samples at 3x{SIDE}x{SIDE}, {source}; batch {args.batch}"
    )
    if not has_tx:
        print("DB.transaction: absent in this build, transactions not measured")

    with tempfile.TemporaryDirectory() as tmp:
        passes = {
            "forward": lambda: (forward_pass(emb, images, args.batch), None),
            "plain": lambda: filing_pass(emb, images, args.batch, os.path.join(tmp, "plain.h5"), None),
        }
        if has_tx:
            passes["transactions"] = lambda: filing_pass(
                emb, images, args.batch, os.path.join(tmp, "tx.h5"), args.per_transaction
            )
        # One warm-up forward pass: torch's first calls allocate and pick kernels.
        forward_pass(emb, images[: args.batch], args.batch)
        best, tables = best_of(args.rounds, passes, n)

    rate = {name: n / t for name, t in best.items()}
    print(f"best of {args.rounds} rounds:")
    print(f"  forward (embedding model, inference_mode): {rate['forward']:,.0f} samples/s")
    print(f"  plain adds of {args.batch}: {rate['plain']:,.0f} samples/s, {tables['plain']:,} tables")
    if has_tx:
        print(
            f"  transactions of {args.per_transaction} adds: {rate['transactions']:,.0f} samples/s, "
            f"{tables['transactions']:,} tables"
        )
    print("ratios:")
    targets = Targets()
    targets.report("plain filing / forward", rate["plain"] / rate["forward"], 1.0)
    if has_tx:
        targets.report("transactions filing / forward", rate["transactions"] / rate["forward"], 2.0)
        targets.report("transactions / plain", rate["transactions"] / rate["plain"], 3.0)
    return 1 if targets.missed else 0


if __name__ == "__main__":
    sys.exit(main())
