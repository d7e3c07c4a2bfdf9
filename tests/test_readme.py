"""The README and the architecture map stay true: every fenced python block of the README runs
as written, the quick start prints what the README shows, the contents list matches the
headings, the Layout, the API reference and docs/architecture.md name what the tree and the
module hold, and the measured figures are those of the saved outputs.

A block runs in a fresh temporary directory, in a namespace holding what the guide's
fragments take as given (`model`, `ds`, `emb`, `db`, `acts`, `batches`, `x`, ...; see
`guide_names`). A block that cannot run here says so on the line before its fence:
`<!-- snippet: skip: REASON -->` skips it with that reason; `<!-- snippet: hub -->` marks one
that loads a model from the Hugging Face hub, skipped when the hub cannot be reached.
"""

import contextlib
import io
import re
import runpy
import types
from pathlib import Path

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import zizozova

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")

FENCE = re.compile(r"^(?P<indent> *)```(?P<lang>\w*)\n(?P<body>.*?)^(?P=indent)```[ \t]*$", re.S | re.M)
MARK = re.compile(r"<!-- snippet: (?P<what>skip|hub)(?::\s*(?P<reason>.*?))?\s*-->\s*$")


def fenced_blocks():
    """(line, language, code with the fence's indent removed, marker) of every fenced block."""
    out = []
    for m in FENCE.finditer(README):
        line = README.count("\n", 0, m.start()) + 1
        indent = len(m["indent"])
        code = "\n".join(ln[indent:] for ln in m["body"].splitlines()) + "\n"
        before = README[: m.start()].rstrip("\n").rsplit("\n", 1)[-1]
        mark = MARK.search(before)
        out.append((line, m["lang"], code, mark, m))
    return out


PYTHON_BLOCKS = [b for b in fenced_blocks() if b[1] == "python"]


class Net(nn.Module):
    """The guide's image model: a convolution, then a linear layer."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 4, 3)
        self.fc = nn.Linear(4 * 6 * 6, 10)

    def forward(self, x):
        return self.fc(torch.relu(self.conv1(x)).flatten(1))


def guide_names():
    """What the guide's fragments take as given: a small image model and dataset, its
    embedding model, a database "acts.h5" holding the dataset (preprocessor "image"), open
    as `db`, and activations of it."""
    torch.manual_seed(0)
    model = Net()
    x = torch.randn(96, 1, 8, 8)
    ds = TensorDataset(x, torch.zeros(len(x), dtype=torch.long))
    emb = zizozova.get_embedding_model(model)

    def activations(images):
        with torch.no_grad():
            return {k: v.numpy() for k, v in emb(images).items()}

    batch = 32
    batches = [(start, activations(x[start : start + batch])) for start in range(0, len(x), batch)]
    db = zizozova.DB("acts.h5", preprocessor="image")
    for start, acts in batches:
        db.add(acts, start)
    names = {"np": np, "torch": torch, "nn": nn, "DataLoader": DataLoader, "zizozova": zizozova}
    names.update(model=model, x=x, ds=ds, emb=emb, db=db, activations=activations, batch=batch)
    names.update(batches=batches, acts=batches[0][1])
    return names


def hub_reachable():
    try:
        import huggingface_hub

        huggingface_hub.model_info("openai-community/gpt2", timeout=10)
        return True
    except Exception:
        return False


@pytest.mark.parametrize(
    "line, code, mark", [b[:1] + b[2:4] for b in PYTHON_BLOCKS], ids=[f"line{b[0]}" for b in PYTHON_BLOCKS]
)
def test_readme_python_block_runs(tmp_path, monkeypatch, line, code, mark):
    if mark and mark["what"] == "skip":
        pytest.skip(f"README line {line}: {mark['reason']}")
    if mark and mark["what"] == "hub" and not hub_reachable():
        pytest.skip(f"README line {line}: the Hugging Face hub cannot be reached")
    monkeypatch.chdir(tmp_path)
    names = guide_names()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            exec(compile(code, f"README.md:{line}", "exec"), names)
    finally:
        db = names.get("db")
        if isinstance(db, zizozova.DB):
            db.close()


def test_quick_start_prints_what_the_readme_shows(tmp_path, monkeypatch):
    blocks = fenced_blocks()
    first = next(i for i, b in enumerate(blocks) if b[1] == "python")
    line, _, code, _, _ = blocks[first]
    shown = blocks[first + 1]
    assert shown[1] == "" and "prints" in README[blocks[first][4].end() : shown[4].start()]
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, f"README.md:{line}", "exec"), {})
    assert out.getvalue() == shown[2]


def anchor(title, seen):
    """GitHub's anchor of a heading: lower case, punctuation but '-' and '_' dropped, spaces
    to '-', repeats numbered."""
    a = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
    n = seen.get(a, 0)
    seen[a] = n + 1
    return a if n == 0 else f"{a}-{n}"


def headings():
    """(level, title) of every heading outside fenced blocks."""
    spans = [m.span() for m in FENCE.finditer(README)]
    out = []
    for m in re.finditer(r"^(#{2,6}) (.+)$", README, re.M):
        if not any(a <= m.start() < b for a, b in spans):
            out.append((len(m[1]), m[2].strip()))
    return out


def test_contents_list_every_section_in_order():
    seen = {}
    want = []
    for level, title in headings():
        a = anchor(title, seen)
        if level <= 3 and title != "Contents":
            want.append("  " * (level - 2) + f"- [{title.replace('`', '')}](#{a})")
    got = README.split("## Contents\n", 1)[1].split("\n## ", 1)[0].strip()
    assert got == "\n".join(want), "the README's contents should read:\n" + "\n".join(want)


def test_links_to_sections_name_existing_anchors():
    seen = {}
    anchors = {anchor(title, seen) for _, title in headings()}
    for target in re.findall(r"\]\(#([^)]+)\)", README):
        assert target in anchors, target


def test_quick_start_comes_first_and_reference_after_the_guide():
    top = [title for level, title in headings() if level == 2]
    assert top[:2] == ["Contents", "Quick start"]
    assert top.index("Usage") < top.index("API reference") < top.index("Contributing")


def test_layout_names_every_binding_file():
    layout = README.split("### Layout\n", 1)[1].split("\n### ", 1)[0]
    for sub in ("db", "support", "torchutils"):
        stems = {p.stem for p in (ROOT / "src" / "mnemara" / sub).iterdir() if p.suffix in (".cpp", ".hpp")}
        for stem in sorted(stems):
            named = f"{sub}/{stem}" in layout or re.search(rf"\([^)]*\b{stem}(\.hpp)?\b[^)]*\)", layout)
            assert named, f"README Layout does not name src/mnemara/{sub}/{stem}"


def public_members(cls):
    return {n for n in vars(cls) if not n.startswith("_")}


def test_api_reference_lists_every_public_member():
    ref = README.split("## API reference\n", 1)[1].split("\n## ", 1)[0]
    for cls in (zizozova.DB, zizozova.Table):
        section = ref.split(f"### `{cls.__name__}`\n", 1)[1].split("\n### ", 1)[0]
        for name in sorted(public_members(cls)):
            assert re.search(rf"`({cls.__name__}\.)?{name}\b", section), (
                f"API reference lacks {cls.__name__}.{name}"
            )
    functions = ref.split("### Functions\n", 1)[1].split("\n### ", 1)[0]
    for name, obj in vars(zizozova).items():
        if callable(obj) and not isinstance(obj, type) and getattr(obj, "__module__", "") == "zizozova":
            if not name.startswith("__"):
                assert f"`{name}(" in functions, f"API reference lacks {name}"


def test_measured_figures_are_those_of_the_saved_outputs():
    # scripts/readme_figures.py writes every marked figure from bench/results/.
    figures = types.SimpleNamespace(**runpy.run_path(str(ROOT / "scripts" / "readme_figures.py")))
    assert set(figures.REGION.findall(README)), "no marked figures"
    assert figures.rewritten(README) == README, "run scripts/readme_figures.py"


def test_architecture_map_names_every_source_file():
    arch = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        rel = path.relative_to(ROOT / "src")
        unit = "/".join((*rel.parts[1:-1], path.stem)) if rel.parts[0] == "mnemara" else path.stem
        named = f"`{unit}`" in arch or f"`{unit}{path.suffix}`" in arch or f"`{path.name}`" in arch
        assert named, f"docs/architecture.md does not name src/{rel}"
