"""Which of 60,000 training garments does a network consider closest to a new one?

Trains a small CNN for about a minute on Fashion-MNIST (70,000 28x28 greyscale images of ten
kinds of clothing), files the activations of all 60,000 training images in a zizozova
database, queries it with the 10,000 test images and prints the retrieval precision@10 (the
share of returned training images that carry the query's label) beside that of an exact
nearest-neighbour search on the penultimate layer (NumPy, and faiss's IndexFlatL2 when faiss
is installed), with the time each takes per query and the bytes each keeps per image. Saves
a picture of queries beside their best matches and a plot of precision@k for k = 1..50.

    apt-get install dataset-fashion-mnist          # or: --data DIR with the four files
    pip install ".[example]" torch==2.13.0 && python examples/fashion_mnist.py --out docs
"""

import argparse
import gzip
import os
import tempfile
import time

import numpy as np
import torch
from torch import nn

from zizozova import DB, get_embedding_model, get_layers_sorted_by_depth

DEBIAN_DIR = "/usr/share/datasets/fashion-mnist"
FILES = {
    "train_images": "train-images-idx3-ubyte.gz",
    "train_labels": "train-labels-idx1-ubyte.gz",
    "test_images": "t10k-images-idx3-ubyte.gz",
    "test_labels": "t10k-labels-idx1-ubyte.gz",
}
CLASSES = [
    "T-shirt/top",
    "Trouser",
    "Pullover",
    "Dress",
    "Coat",
    "Sandal",
    "Shirt",
    "Sneaker",
    "Bag",
    "Ankle boot",
]
K = 10
K_MAX = 50  # precision@k is plotted for k = 1..K_MAX


class FashionNet(nn.Module):
    """A small CNN for one-channel square images of `side` pixels (a multiple of 4)."""

    def __init__(self, side=28, hidden=128):
        super().__init__()
        # Plain (not in-place) ReLUs: an in-place activation would overwrite the stored
        # output of the layer before it.
        self.features = nn.Sequential(
            nn.Conv2d(1, 16, 3, padding=1),
            nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Conv2d(16, 32, 3, padding=1),
            nn.ReLU(),
            nn.MaxPool2d(2),
        )
        self.fc = nn.Linear(32 * (side // 4) ** 2, hidden)
        self.act = nn.ReLU()
        self.head = nn.Linear(hidden, 10)

    def forward(self, x):
        return self.head(self.act(self.fc(self.features(x).flatten(1))))


def read_idx(path):
    """A gzipped IDX file: big-endian magic (type 0x08, unsigned bytes), dimensions, data."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    ndim = data[3]
    if data[:3] != b"\x00\x00\x08" or not 1 <= ndim <= 3:
        raise ValueError(f"{path} is not an IDX file of unsigned bytes.")
    shape = tuple(int(d) for d in np.frombuffer(data, ">u4", ndim, 4))
    return np.frombuffer(data, np.uint8, int(np.prod(shape)), 4 + 4 * ndim).reshape(shape)


def find_data(data_dir):
    missing = [name for name in FILES.values() if not os.path.isfile(os.path.join(data_dir, name))]
    if missing:
        raise SystemExit(
            f"Fashion-MNIST not found: {data_dir} lacks {', '.join(missing)}.\n"
            "Install Debian's package (apt-get install dataset-fashion-mnist, files under "
            f"{DEBIAN_DIR}) or pass --data DIR, a folder holding the four files "
            f"{', '.join(FILES.values())}."
        )
    return {key: os.path.join(data_dir, name) for key, name in FILES.items()}


def load_arrays(data_dir):
    """The four arrays as stored: uint8 images (N, 28, 28) and int64 labels, training set first."""
    paths = find_data(data_dir)
    return tuple(
        read_idx(paths[key]) if key.endswith("images") else read_idx(paths[key]).astype(np.int64)
        for key in ("train_images", "train_labels", "test_images", "test_labels")
    )


def load(data_dir):
    """The four arrays with the images as float32 tensors (N, 1, 28, 28) in [0, 1]."""
    x_train, y_train, x_test, y_test = load_arrays(data_dir)

    def images(x):
        return torch.from_numpy(x.astype(np.float32) / 255.0).unsqueeze(1)

    return images(x_train), y_train, images(x_test), y_test


def train(model, x, y, epochs, batch=128):
    opt = torch.optim.Adam(model.parameters(), lr=2e-3)
    loss_fn = nn.CrossEntropyLoss()
    target = torch.as_tensor(y)
    gen = torch.Generator().manual_seed(0)
    model.train()
    for _ in range(epochs):
        for b in torch.randperm(len(x), generator=gen).split(batch):
            opt.zero_grad()
            loss_fn(model(x[b]), target[b]).backward()
            opt.step()
    model.eval()


def accuracy(model, x, y):
    with torch.no_grad():
        pred = torch.cat([model(xb).argmax(1) for xb in x.split(1000)]).numpy()
    return float((pred == y).mean())


def activations(emb, x):
    # No autograd graph to keep alive, and DB.add takes NumPy arrays on the CPU.
    with torch.no_grad():
        return {name: t.cpu().numpy() for name, t in emb(x).items()}


def file_all(db, emb, x, penultimate, batch, desc="filing training activations", per_transaction=20):
    """Files every image's activations, `per_transaction` batches per DB.transaction() (one
    commit each, every table written once per group); returns the penultimate layer's (for
    exact kNN) and the seconds spent filing (the adds and the commits, not the network)."""
    from tqdm import tqdm

    feats, t_add = [], 0.0
    starts = list(range(0, len(x), batch))
    with tqdm(total=len(starts), desc=desc, unit="batch") as bar:
        for g in range(0, len(starts), per_transaction):
            t = time.perf_counter()
            t_net = 0.0
            with db.transaction():
                for start in starts[g : g + per_transaction]:
                    t0 = time.perf_counter()
                    acts = activations(emb, x[start : start + batch])
                    t_net += time.perf_counter() - t0
                    db.add(acts, start)
                    feats.append(acts[penultimate])
                    bar.update()
            t_add += time.perf_counter() - t - t_net
    return np.concatenate(feats), t_add


def query_db(db, query_batches, k):
    """knn_query over every batch: the (n, k) indices and the seconds spent in it."""
    out, spent = [], 0.0
    for acts in query_batches:
        t = time.perf_counter()
        idx, _ = db.knn_query(acts, k)
        spent += time.perf_counter() - t
        out.append(idx)
    return np.concatenate(out), spent


def time_search(db, query_batches, k):
    t = time.perf_counter()
    for acts in query_batches:
        db.search(acts, k)
    return time.perf_counter() - t


def exact_knn(train_feats, query_feats, k, chunk=500):
    """Exact Euclidean kNN in NumPy, best first, a chunk of queries at a time."""
    sq = (train_feats**2).sum(1)
    out = []
    for start in range(0, len(query_feats), chunk):
        q = query_feats[start : start + chunk]
        d2 = sq[None, :] - 2 * q @ train_feats.T
        near = np.argpartition(d2, k, axis=1)[:, :k]
        order = np.take_along_axis(d2, near, axis=1).argsort(axis=1)
        out.append(np.take_along_axis(near, order, axis=1))
    return np.concatenate(out)


def precision_at(ranked, y_train, y_query, k):
    """Share of the first k results that carry the query's label; padding (-1) counts as a miss."""
    top = ranked[:, :k]
    hits = (top >= 0) & (y_train[np.maximum(top, 0)] == y_query[:, None])
    return float(hits.mean())


def save_picture(path, x_train, y_train, x_test, y_test, ranked, rows=6, cols=6, title=None):
    """Queries (left) beside their best matches; images as (N, 1, 28, 28) tensors or (N, 28,
    28) arrays. matplotlib is imported here, so that importing this module does not need it."""
    import matplotlib

    matplotlib.use("Agg")  # files only, no screen needed
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(rows, cols + 1, figsize=(1.5 * (cols + 1), 1.6 * rows))
    picks = [int(np.flatnonzero(y_test == c)[0]) for c in range(rows)]
    for r, q in enumerate(picks):
        cells = [(x_test[q], f"query:\n{CLASSES[y_test[q]]}", "black")]
        cells += [
            (x_train[i], CLASSES[y_train[i]], "green" if y_train[i] == y_test[q] else "red")
            for i in ranked[q][:cols]
            if i >= 0
        ]
        for ax in axes[r]:
            ax.axis("off")
        for ax, (img, label, colour) in zip(axes[r], cells):
            ax.imshow(np.asarray(img).reshape(28, 28), cmap="gray_r")
            ax.set_title(label, color=colour, fontsize=8)
    title = title or f"Fashion-MNIST test images (left) and their best matches among {len(x_train):,} stored"
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def save_plot(path, curves):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ks = np.arange(1, K_MAX + 1)
    fig, ax = plt.subplots(figsize=(6, 4))
    for label, values in curves.items():
        ax.plot(ks, values, label=label)
    ax.set_xlabel("k")
    ax.set_ylabel("precision@k")
    ax.set_title("Fashion-MNIST: 10,000 queries, 60,000 stored")
    ax.grid(alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEBIAN_DIR, help="folder with the four gzipped IDX files")
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch", type=int, default=500, help="images per DB.add / DB.knn_query call")
    parser.add_argument("--out", default="out", help="folder for the two pictures")
    parser.add_argument("--db", help="keep the database at this path (default: a temporary file)")
    parser.add_argument("--overwrite", action="store_true", help="replace pictures already in --out")
    args = parser.parse_args()
    picture = os.path.join(args.out, "fashion_mnist.png")
    plot = os.path.join(args.out, "fashion_mnist_precision.png")
    # Pictures elsewhere than the default folder (the committed ones live in docs/) are
    # replaced only when asked.
    existing = [p for p in (picture, plot) if os.path.exists(p)]
    if existing and not args.overwrite and os.path.abspath(args.out) != os.path.abspath("out"):
        parser.error(f"{', '.join(existing)} exist; pass --overwrite to replace them")

    x_train, y_train, x_test, y_test = load(args.data)
    # A model this small gains nothing from more threads, and loses much to contention
    # when the process may use fewer cores than the machine reports.
    torch.set_num_threads(2)
    torch.manual_seed(0)
    model = FashionNet()
    t = time.perf_counter()
    train(model, x_train, y_train, args.epochs)
    print(
        f"trained on {len(x_train):,} images in {time.perf_counter() - t:.1f} s, "
        f"test accuracy {accuracy(model, x_test, y_test):.3f}"
    )
    emb = get_embedding_model(model)
    # The layer the head reads from: second to last in completion order.
    penultimate = get_layers_sorted_by_depth(model, x_train[:1])[-2]

    with tempfile.TemporaryDirectory() as tmp:
        path = args.db or os.path.join(tmp, "fashion.h5")
        if os.path.exists(path):
            os.remove(path)
        with DB(path, preprocessor="image") as db:
            train_feats, t_index = file_all(db, emb, x_train, penultimate, args.batch)
        file_bytes = os.path.getsize(path)
        queries = [activations(emb, x_test[s : s + args.batch]) for s in range(0, len(x_test), args.batch)]
        query_feats = np.concatenate([q[penultimate] for q in queries])

        # Read-only: the database keeps the tables it has read, so repeated queries run from
        # memory. The first pass reads them from the file.
        with DB(path, "r") as db:
            _, t_cold = query_db(db, queries, K)
            ranked_db, t_db = query_db(db, queries, K)
            t_search = time_search(db, queries, K)
            ranked_db50, _ = query_db(db, queries, K_MAX)
            layers = db.layers()
            memo = db.read_cache_nbytes

    t = time.perf_counter()
    ranked_np = exact_knn(train_feats, query_feats, K_MAX)
    t_np = time.perf_counter() - t
    ranked_faiss = t_faiss = None
    try:
        import faiss
    except ImportError:
        faiss = None
    if faiss is not None:
        faiss.omp_set_num_threads(2)
        t = time.perf_counter()
        index = faiss.IndexFlatL2(train_feats.shape[1])
        index.add(np.ascontiguousarray(train_feats, np.float32))
        t_faiss_index = time.perf_counter() - t
        t = time.perf_counter()
        ranked_faiss = np.concatenate(
            [
                index.search(query_feats[s : s + args.batch], K_MAX)[1]
                for s in range(0, len(query_feats), args.batch)
            ]
        )
        t_faiss = time.perf_counter() - t

    n_q, n_s = len(x_test), len(x_train)
    print(
        f"\nindexed {n_s:,} images in {t_index:.1f} s of DB.add ({n_s / t_index:,.0f} images/s): "
        f"{sum(layers.values()):,} tables in {len(layers)} layers"
    )
    rows = [
        (
            "zizozova DB.knn_query (all layers)",
            ranked_db,
            t_db,
            f"warm; {t_cold / n_q * 1e6:.1f} us cold; DB.search {t_search / n_q * 1e6:.1f} us warm",
        ),
        (f"exact kNN on {penultimate} (NumPy)", ranked_np, t_np, ""),
    ]
    if ranked_faiss is not None:
        rows.append(
            (
                f"faiss IndexFlatL2 on {penultimate}",
                ranked_faiss,
                t_faiss,
                f"index built in {t_faiss_index:.2f} s",
            )
        )
    print(f"precision@{K} over {n_q:,} test images, and search time per query:")
    for label, ranked, spent, note in rows:
        p_at = precision_at(ranked, y_train, y_test, K)
        print(f"  {label:<38} {p_at:.3f} {spent / n_q * 1e6:8.1f} us  {note}")
    print(
        f"bytes per image: {file_bytes / n_s:.0f} in the database file, {train_feats.shape[1] * 4} in a "
        f"flat float32 index of {penultimate}; the read-only database keeps {memo / 2**20:.1f} MiB "
        "of decoded tables in memory"
    )

    os.makedirs(args.out, exist_ok=True)
    save_picture(picture, x_train, y_train, x_test, y_test, ranked_db)
    curves = {
        f"zizozova DB.knn_query(k={K_MAX}), all layers": [
            precision_at(ranked_db50, y_train, y_test, k) for k in range(1, K_MAX + 1)
        ]
    }
    curves[f"exact kNN on {penultimate}"] = [
        precision_at(ranked_np, y_train, y_test, k) for k in range(1, K_MAX + 1)
    ]
    save_plot(plot, curves)
    print(f"\npictures saved to {os.path.abspath(picture)} and {os.path.abspath(plot)}")


if __name__ == "__main__":
    main()
