"""Which training digits does a network consider closest to a new one?

Trains a small CNN for a few seconds on scikit-learn's bundled 8x8 handwritten digits (no
download), files the training images' activations in a zizozova database, queries it with
the held-out digits and prints the retrieval precision@10 (the share of returned training
samples that carry the query's label) beside that of an exact brute-force nearest-neighbour
search on the penultimate layer's activations, with the time each search took. Saves a
picture of a few queries beside their best retrieved training digits.

    pip install ".[example]" torch==2.13.0 && python examples/digits.py
"""

import argparse
import os
import tempfile
import time

import matplotlib
import numpy as np
import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from torch import nn
from tqdm import tqdm

from zizozova import DB, get_embedding_model, get_layers_sorted_by_depth

K = 10


class DigitNet(nn.Module):
    def __init__(self):
        super().__init__()
        # Plain (not in-place) ReLUs: an in-place activation would overwrite the stored
        # output of the convolution before it.
        self.features = nn.Sequential(
            nn.Conv2d(1, 16, 3, padding=1),
            nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Conv2d(16, 32, 3, padding=1),
            nn.ReLU(),
            nn.MaxPool2d(2),
        )
        self.fc = nn.Linear(32 * 2 * 2, 64)
        self.act = nn.ReLU()
        self.head = nn.Linear(64, 10)

    def forward(self, x):
        return self.head(self.act(self.fc(self.features(x).flatten(1))))


def load():
    digits = load_digits()
    x = torch.tensor(digits.images / 16.0, dtype=torch.float32).unsqueeze(1)
    y = digits.target
    idx_train, idx_test = train_test_split(np.arange(len(y)), test_size=0.25, random_state=0, stratify=y)
    return x[idx_train], y[idx_train], x[idx_test], y[idx_test]


def train(model, x, y, epochs):
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    loss_fn = nn.CrossEntropyLoss()
    target = torch.as_tensor(y)
    gen = torch.Generator().manual_seed(0)
    model.train()
    for _ in range(epochs):
        for batch in torch.randperm(len(x), generator=gen).split(64):
            opt.zero_grad()
            loss_fn(model(x[batch]), target[batch]).backward()
            opt.step()
    model.eval()
    with torch.no_grad():
        return (model(x).argmax(1) == target).float().mean().item()


def activations(emb, x):
    # No autograd graph to keep alive, and DB.add takes NumPy arrays on the CPU.
    with torch.no_grad():
        return {name: t.cpu().numpy() for name, t in emb(x).items()}


def precision(retrieved, y_train, y_query):
    shares = [np.mean(y_train[r] == q) if len(r) else 0.0 for r, q in zip(retrieved, y_query)]
    return float(np.mean(shares))


def brute_force(train_feats, query_feats, k):
    d2 = (query_feats**2).sum(1)[:, None] - 2 * query_feats @ train_feats.T + (train_feats**2).sum(1)[None, :]
    near = np.argpartition(d2, k, axis=1)[:, :k]
    order = np.take_along_axis(d2, near, axis=1).argsort(axis=1)
    return np.take_along_axis(near, order, axis=1)


def save_picture(path, x_train, y_train, x_test, y_test, ranked, rows=6, cols=5):
    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(rows, cols + 1, figsize=(1.3 * (cols + 1), 1.4 * rows))
    for r in range(rows):
        cells = [(x_test[r], f"query {y_test[r]}", "black")]
        cells += [
            (x_train[i], str(y_train[i]), "green" if y_train[i] == y_test[r] else "red")
            for i in ranked[r][:cols]
        ]
        for ax in axes[r]:
            ax.axis("off")
        for ax, (img, title, colour) in zip(axes[r], cells):
            ax.imshow(img.squeeze(0).numpy(), cmap="gray_r")
            ax.set_title(title, color=colour, fontsize=9)
    fig.suptitle("held-out digits (left) and their best matches in the database", fontsize=10)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--epochs", type=int, default=15)
    parser.add_argument("--batch", type=int, default=128, help="samples per DB.add call")
    parser.add_argument("--out", default=os.path.join("out", "digits.png"), help="where to save the picture")
    parser.add_argument("--overwrite", action="store_true", help="replace a picture already at --out")
    args = parser.parse_args()
    # A picture elsewhere than the default (docs/digits.png is committed) is replaced only
    # when asked.
    default = os.path.abspath(os.path.join("out", "digits.png"))
    if os.path.exists(args.out) and not args.overwrite and os.path.abspath(args.out) != default:
        parser.error(f"{args.out} exists; pass --overwrite to replace it")

    # A model this small gains nothing from more threads, and loses much to contention
    # when the process may use fewer cores than the machine reports.
    torch.set_num_threads(2)
    torch.manual_seed(0)
    x_train, y_train, x_test, y_test = load()
    model = DigitNet()
    t = time.perf_counter()
    acc = train(model, x_train, y_train, args.epochs)
    print(f"trained on {len(x_train)} digits in {time.perf_counter() - t:.1f} s, training accuracy {acc:.3f}")

    emb = get_embedding_model(model)
    # The layer the head reads from: second to last in completion order.
    penultimate = get_layers_sorted_by_depth(model, x_train[:1])[-2]

    with tempfile.TemporaryDirectory() as tmp, DB(os.path.join(tmp, "digits.h5"), preprocessor="image") as db:
        train_feats = []
        for start in tqdm(
            range(0, len(x_train), args.batch), desc="filing training activations", unit="batch"
        ):
            acts = activations(emb, x_train[start : start + args.batch])
            db.add(acts, start)
            train_feats.append(acts[penultimate])
        train_feats = np.concatenate(train_feats)

        query = activations(emb, x_test)
        t = time.perf_counter()
        merged = db.search(query, k=K)
        t_db = time.perf_counter() - t

    # A merged result is not sorted: rank each query's candidates by score.
    ranked_db = [sorted(scores, key=scores.get, reverse=True)[:K] for scores in merged]
    t = time.perf_counter()
    ranked_bf = brute_force(train_feats, query[penultimate], K)
    t_bf = time.perf_counter() - t

    short = sum(len(r) < K for r in ranked_db)
    print(f"\nprecision@{K} over {len(x_test)} held-out digits ({len(x_train)} stored):")
    print(
        f"  zizozova DB.search (all layers) {precision(ranked_db, y_train, y_test):.3f}   {t_db:.3f} s"
        + (f"   ({short} queries got fewer than {K})" if short else "")
    )
    print(f"  brute force on {penultimate:<15} {precision(ranked_bf, y_train, y_test):.3f}   {t_bf:.3f} s")

    save_picture(args.out, x_train, y_train, x_test, y_test, ranked_db)
    print(f"\npicture saved to {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
