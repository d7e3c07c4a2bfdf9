"""The README's measured figures, written from the saved outputs of the runs that measured them.

Each figure in README.md sits between the markers `<!-- figures:NAME -->` and
`<!-- /figures:NAME -->`; this script renders NAME from the output saved in
bench/results/NAME.txt and rewrites the text between the markers. tests/test_readme.py runs
`--check`, so a README figure cannot drift from the output it claims to come from: to change
one, rerun its command, save the output, then run this script.

    python scripts/readme_figures.py            # rewrite README.md
    python scripts/readme_figures.py --check    # exit 1 when README.md differs

Outputs kept in bench/results/ and the commands that make them:

    table.txt      python bench/bench_table.py
    sanitizer.txt  scripts/sanitize.sh -rs          (its last lines)
    suite.txt      python -m pytest                 (its summary line)
    parallel.txt   python examples/parallel_index.py --workers 2, first line "cores: ..."
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
REGION = re.compile(r"(<!-- figures:(?P<name>[\w-]+) -->)(?P<body>.*?)(<!-- /figures:(?P=name) -->)", re.S)


def seconds(text):
    """A bench_table time ("0.610 ms", "333 ns") in seconds."""
    value, unit = text.split()
    return float(value) * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[unit]


def table_rows(text):
    """{(step, baseline, note): (zizozova s, baseline s)} of bench_table's result table."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 7 and cells[2].endswith("s") and cells[0] != "step":
            rows[cells[0], cells[1], cells[6]] = (seconds(cells[2]), seconds(cells[3]))
    return rows


def render_table(text):
    rows = table_rows(text)

    def speedup(step):
        ours, numpy = rows[step, "numpy", ""]
        return f"{numpy / ours:.0f}x"

    def add_cost(label):
        ours, two = rows[f"add, {label}", "two appends", "raw: the loop's two appends inline"]
        return f"{ours / two:.2f}x"

    return (
        f"The table's flush, search and record conversions run at {speedup('_flush 1M + 10k')}, "
        f"{speedup('search(v, 10) on 1M')}, {speedup('tobytes 1M')} and "
        f"{speedup('frombytes 1M')} the NumPy formulations, and `Table.add` takes "
        f"{add_cost('1k pairs per table')} and {add_cost('200k pairs, one table')} the time of the "
        "two list appends it stands for (1,000 pairs per table; one table of 200,000), in the "
        "same run"
    )


def render_sanitizer(text):
    m = re.search(r"sanitize\.sh: build (\d+) s, tests (\d+) s \(([^)]*)\)", text)
    if not m:
        raise ValueError("no 'sanitize.sh: build ...' line")
    reports = "no reports" if "no sanitizer reports" in text else "REPORTS"
    return (
        f"{m[1]} s build, {m[2]} s for the suite ({pytest_summary(m[3])}) under AddressSanitizer "
        f"and UndefinedBehaviorSanitizer, {reports}"
    )


def pytest_summary(line):
    """ "1043 passed, 1 skipped in 125.80s (0:02:05)" -> "1043 passed, 1 skipped, in 126 s"."""
    m = re.search(r"((?:\d+ \w+(?:, )?)+) in ([\d.]+)s", line)
    if not m:
        raise ValueError(f"not a pytest summary: {line!r}")
    counts = m[1].rstrip(", ")
    return f"{counts}, in {float(m[2]):.0f} s"


def render_suite(text):
    lines = [ln for ln in text.splitlines() if re.search(r"\d+ passed", ln)]
    if not lines:
        raise ValueError("no pytest summary line")
    return pytest_summary(lines[-1].strip("= "))


def render_parallel(text):
    """One table row per run; each run's output starts with a line "cores: ..."."""
    rows = []
    for run in re.split(r"^(?=cores: )", text, flags=re.M)[1:]:
        cores = re.search(r"^cores: (.+)$", run, re.M)
        single = re.search(r"single-process build: ([\d.]+) s \(([\d,]+) samples/s", run)
        par = re.search(
            r"parallel build: shards ([\d.]+) s \+ merge ([\d.]+) s = ([\d.]+) s \(([\d.]+)x", run
        )
        if not (single and par):
            raise ValueError("not the output of examples/parallel_index.py")
        rows.append(
            f"| {cores[1]} | {single[1]} s ({single[2]} images/s) | {par[1]} s | {par[2]} s | "
            f"{par[3]} s | {par[4]}x |"
        )
    if not rows:
        raise ValueError("no run starting with a 'cores:' line")
    head = [
        "| cores | single-process build | shards, 2 workers | merge | parallel build | parallel / single |",
        "|---|---|---|---|---|---|",
    ]
    return "\n\n" + "\n".join(head + rows) + "\n\n"


RENDER = {
    "table": render_table,
    "sanitizer": render_sanitizer,
    "suite": render_suite,
    "parallel": render_parallel,
}


def rewritten(readme):
    def one(m):
        name = m["name"]
        source = RESULTS / f"{name}.txt"
        if name not in RENDER:
            raise SystemExit(f"README.md: no renderer for figures:{name}")
        return m[1] + RENDER[name](source.read_text(encoding="utf-8")) + m[4]

    return REGION.sub(one, readme)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="exit 1 when README.md is not up to date")
    args = ap.parse_args()
    path = ROOT / "README.md"
    readme = path.read_text(encoding="utf-8")
    new = rewritten(readme)
    if args.check:
        if new != readme:
            print("README.md figures differ from bench/results/: run scripts/readme_figures.py")
            return 1
        return 0
    path.write_text(new, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
