"""Pretrained networks from the Hugging Face hub, and the data they are run on here: what the
pretrained-network examples and benchmarks share.

Models, by short name (or pass a hub name or a local folder as `source`):

- resnet18: a ResNet-18 defined below, with the weights of `timm/resnet18.a1_in1k`
  (safetensors through huggingface_hub; timm itself does not import beside torch 2.13.0);
- resnet50: `microsoft/resnet-50` (transformers, with its ImageNet classifier);
- dinov2-small: `facebook/dinov2-small` (transformers);
- minilm: `sentence-transformers/all-MiniLM-L6-v2` (transformers; mean pooling over the
  attention mask, as sentence-transformers pools it).

Images are Fashion-MNIST's 28x28 greyscale garments (Debian's dataset-fashion-mnist),
brought to the model's input size, grey to RGB, and normalised as the model was trained.
Sentences are the repository's own labelled set, examples/data/sentences.tsv.

Each model also has a pooled vector (the one 512-, 2048- or 384-d embedding a user would
index with faiss): the exact-kNN baseline the database's answers are compared with.
Nothing here imports transformers, huggingface_hub or matplotlib until it is needed.
"""

import contextlib
import dataclasses
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fashion_mnist import DEBIAN_DIR, load_arrays, precision_at

SENTENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sentences.tsv")
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)

__all__ = [
    "DEBIAN_DIR",
    "MODELS",
    "HubUnavailable",
    "ResNet18",
    "flat_knn",
    "load_arrays",
    "load_model",
    "load_sentences",
    "peak_rss",
    "precision_at",
]


# ---- a ResNet-18 for timm's weights -------------------------------------------------------


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        # Out-of-place ReLUs and sum (timm's are in place): the embedding model keeps each
        # layer's own output tensor, and an in-place step after a layer would change it.
        self.relu = nn.ReLU()
        self.downsample = None
        if stride != 1 or cin != cout:
            self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        identity = x if self.downsample is None else self.downsample(x)
        return self.relu(out + identity)


class ResNet18(nn.Module):
    """BasicBlocks [2, 2, 2, 2] at 64-128-256-512 channels, named as timm names them, so that
    `timm/resnet18.a1_in1k`'s state dict loads as it is (classes=1000)."""

    def __init__(self, classes=1000):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.relu = nn.ReLU()
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        stages, cin = [], 64
        for i, cout in enumerate((64, 128, 256, 512)):
            stride = 1 if i == 0 else 2
            stages.append(nn.Sequential(BasicBlock(cin, cout, stride), BasicBlock(cout, cout, 1)))
            cin = cout
        self.layer1, self.layer2, self.layer3, self.layer4 = stages
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(512, classes)

    def forward(self, x):
        x = self.maxpool(self.relu(self.bn1(self.conv1(x))))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(self.avgpool(x).flatten(1))


# ---- loading by name -----------------------------------------------------------------------


class HubUnavailable(RuntimeError):
    """The model could be fetched neither from the hub nor from the local cache."""


@dataclasses.dataclass
class ModelEntry:
    hub: str
    kind: str  # "image" or "text"
    # Where the pooled vector comes from: the input of this submodule (a CNN's classifier),
    # or, when None, the model's own output.
    pooled_from: str | None = None


MODELS = {
    "resnet18": ModelEntry("timm/resnet18.a1_in1k", "image", pooled_from="fc"),
    "resnet50": ModelEntry("microsoft/resnet-50", "image", pooled_from="classifier"),
    "dinov2-small": ModelEntry("facebook/dinov2-small", "image"),
    "minilm": ModelEntry("sentence-transformers/all-MiniLM-L6-v2", "text"),
}


@dataclasses.dataclass
class Loaded:
    """A model ready to run: `inputs(batch)` makes its inputs from uint8 images (B, 28, 28) or
    a list of sentences, `pooled()` gives the pooled vectors of the last forward pass."""

    name: str
    source: str
    model: nn.Module
    kind: str
    preprocessor: str
    size: int = 224
    mean: tuple = IMAGENET_MEAN
    std: tuple = IMAGENET_STD
    tokenizer: object = None
    # [last pooled vectors, list every forward pass appends them to or None]
    _last: list = dataclasses.field(default_factory=lambda: [None, None])

    def inputs(self, batch):
        if self.kind == "text":
            return dict(self.tokenizer(list(batch), padding=True, truncation=True, return_tensors="pt"))
        return image_pixels(batch, self.size, self.mean, self.std)

    def pooled(self):
        """The pooled vectors (float32, (B, D)) of the last forward pass."""
        return self._last[0]

    @contextlib.contextmanager
    def collect(self):
        """Within the block every forward pass appends its pooled vectors to the list given."""
        self._last[1] = kept = []
        try:
            yield kept
        finally:
            self._last[1] = None


def image_pixels(images, size, mean=IMAGENET_MEAN, std=IMAGENET_STD):
    """uint8 (B, 28, 28) to float32 (B, 3, size, size): scaled to [0, 1], resized bilinearly,
    grey to RGB, normalised per channel."""
    x = torch.from_numpy(np.ascontiguousarray(images, np.float32) / 255.0).unsqueeze(1)
    x = F.interpolate(x, size=(size, size), mode="bilinear", align_corners=False)
    m = torch.tensor(mean, dtype=torch.float32).view(1, 3, 1, 1)
    s = torch.tensor(std, dtype=torch.float32).view(1, 3, 1, 1)
    return (x - m) / s  # broadcasting makes the three channels


def _local_or_hub(source, filename):
    if os.path.isdir(source):
        path = os.path.join(source, filename)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"{source} holds no {filename}")
        return path
    from huggingface_hub import hf_hub_download

    return hf_hub_download(source, filename)


def _resnet18(source):
    from safetensors.torch import load_file

    model = ResNet18()
    model.load_state_dict(load_file(_local_or_hub(source, "model.safetensors")))
    return model


def load_model(name, source=None):
    """The model `name` (a key of MODELS), from `source`: a hub name or a local folder
    (default: the model's hub name). Raises HubUnavailable when neither the hub nor the
    cache has it."""
    entry = MODELS[name]
    source = source or entry.hub
    tokenizer = None
    try:
        if name == "resnet18":
            model = _resnet18(source)
        else:
            import transformers

            transformers.logging.set_verbosity_error()  # no load reports for unused heads
            transformers.logging.disable_progress_bar()
            if name == "resnet50":
                model = transformers.AutoModelForImageClassification.from_pretrained(source)
            else:
                model = transformers.AutoModel.from_pretrained(source)
            if entry.kind == "text":
                tokenizer = transformers.AutoTokenizer.from_pretrained(source)
    except OSError as e:  # huggingface_hub's and transformers' "cannot connect, not cached"
        raise HubUnavailable(f"{source}: {e}") from e
    model.eval()
    loaded = Loaded(
        name, source, model, entry.kind, "text" if entry.kind == "text" else "image", tokenizer=tokenizer
    )
    _tap_pooled(loaded, entry)
    return loaded


def _tap_pooled(loaded, entry):
    """Hooks that keep the pooled vector of each forward pass in `loaded._last`. Plain
    closures, so that a deep copy of the model (the embedding model) shares them."""
    last = loaded._last

    def keep(v):
        # A copy: the pooled rows can be a view of a larger output (DINOv2's class token of
        # last_hidden_state), which the kept arrays would otherwise hold alive batch by batch.
        v = np.array(v, np.float32, copy=True)
        last[0] = v
        if last[1] is not None:
            last[1].append(v)

    if entry.pooled_from is not None:

        def pre_hook(module, args):
            keep(args[0].detach().flatten(1).float().numpy())

        loaded.model.get_submodule(entry.pooled_from).register_forward_pre_hook(pre_hook)
        return

    def hook(module, args, kwargs, output):
        if entry.kind == "text":
            # Mean over the real tokens, L2-normalised, as sentence-transformers pools MiniLM.
            h = output.last_hidden_state.detach().float()
            mask = kwargs.get("attention_mask")
            mask = torch.ones(h.shape[:2]) if mask is None else mask.to(h.dtype)
            v = (h * mask.unsqueeze(-1)).sum(1) / mask.sum(1, keepdim=True).clamp(min=1e-9)
            keep(F.normalize(v, dim=1).numpy())
        else:  # DINOv2: the class token after the final layer norm
            keep(output.pooler_output.detach().float().numpy())

    loaded.model.register_forward_hook(hook, with_kwargs=True)


def load_sentences(path=SENTENCES):
    """The labelled sentences: (list of texts, int64 labels, list of topic names)."""
    texts, topics = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                topic, text = line.rstrip("\n").split("\t")
                texts.append(text)
                topics.append(topic)
    names = sorted(set(topics))
    return texts, np.array([names.index(t) for t in topics], np.int64), names


# ---- baselines and measurements -------------------------------------------------------------


def flat_knn(stored, queries, k, threads=None, batch=None):
    """Exact Euclidean kNN of `queries` among `stored` (float32 rows): (ranked indices (Q, k),
    seconds of the searches alone, the library). faiss's IndexFlatL2 when installed, else
    NumPy; queries in batches of `batch` (default all at once) after one warm-up search."""
    stored = np.ascontiguousarray(stored, np.float32)
    queries = np.ascontiguousarray(queries, np.float32)
    batch = batch or len(queries)
    try:
        import faiss
    except ImportError:
        faiss = None
    if faiss is not None:
        if threads:
            faiss.omp_set_num_threads(threads)
        index = faiss.IndexFlatL2(stored.shape[1])
        index.add(stored)

        def search(q):
            return index.search(q, k)[1]

        lib = "faiss IndexFlatL2"
    else:
        from fashion_mnist import exact_knn

        def search(q):
            return exact_knn(stored, q, k)

        lib = "NumPy"
    search(queries[:batch])
    out, spent = [], 0.0
    for s in range(0, len(queries), batch):
        t = time.perf_counter()
        out.append(search(queries[s : s + batch]))
        spent += time.perf_counter() - t
    return np.concatenate(out), spent, lib


def _status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


class peak_rss:
    """Peak resident memory over a block, as the rise above the RSS at its start (MiB):
    the kernel's high-water mark is reset on entry (Linux, /proc/self/clear_refs), so that
    several blocks in one process are measured over the same kind of baseline.

        with peak_rss() as peak:
            ...
        peak.rise_mb
    """

    def __enter__(self):
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            self.reset = True
        except OSError:  # not Linux, or not allowed: the mark since the process started
            self.reset = False
        self.start_mb = _status_mb("VmRSS")
        return self

    def __exit__(self, *exc):
        self.peak_mb = _status_mb("VmHWM")
        self.end_mb = _status_mb("VmRSS")
        self.rise_mb = self.peak_mb - self.start_mb
        self.held_mb = self.end_mb - self.start_mb


def rss_mb():
    return _status_mb("VmRSS")
