"""Ctrl-C trials: a child writes in a loop on its main thread and logs each step after it
returns; the parent sends SIGINT at a random moment and counts the presses until the child
stops with KeyboardInterrupt (one more every 3 s, at most 5), then checks what is left.

    python scripts/ctrl_c_trials.py --trials 40                 adds on one open database
    python scripts/ctrl_c_trials.py --trials 40 --op close      open, add, close, again
    python scripts/ctrl_c_trials.py --trials 40 --op merge      merges of two databases

add and close: every logged batch stored once, the interrupted one whole or absent. merge:
every logged destination whole, the interrupted one whole or absent, no temporary file left.
Each: no "Exception ignored" printed, the file opens for writing (no lock left behind). Counts
the trials where the interrupted step is in the file (its Ctrl-C came after its commit was
final, and surfaced as the step returned).
"""

import argparse
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

CHILDREN = {}
CHILDREN["add"] = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    from zizozova import DB
    signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the launcher left
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    shapes = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}
    with open(log, "a") as out:
        db = DB(path, preprocessor="image")
        try:
            for i in range(100000):
                db.add({k: rng.random((100,) + s, dtype=np.float32) for k, s in shapes.items()},
                       i * 100)
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt:
            out.write("interrupted\\n"); out.flush()
            db.close()
""")
CHILDREN["close"] = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    from zizozova import DB
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    shapes = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}
    with open(log, "a") as out:
        try:
            for i in range(100000):
                db = DB(path, preprocessor="image")
                db.add({k: rng.random((100,) + s, dtype=np.float32) for k, s in shapes.items()},
                       i * 100)
                db.close()
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt:
            out.write("interrupted\\n"); out.flush()
""")
CHILDREN["merge"] = textwrap.dedent("""
    import os, signal, sys
    from zizozova import merge
    signal.signal(signal.SIGINT, signal.default_int_handler)
    path, log = sys.argv[1], sys.argv[2]
    sources = sys.argv[4:]
    with open(log, "a") as out:
        try:
            for i in range(100000):
                merge(f"{path}.{i}", sources)
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt:
            out.write("interrupted\\n"); out.flush()
""")


def make_sources(tmp):
    """Two databases whose merge takes a good part of a second."""
    import numpy as np

    from zizozova import DB

    rng = np.random.default_rng(1)
    paths = []
    for n in range(2):
        p = os.path.join(tmp, f"src{n}.h5")
        with DB(p, preprocessor="image") as db:
            for i in range(20):
                db.add({"fc": rng.random((100, 400), dtype=np.float32)}, (n * 20 + i) * 100)
        paths.append(p)
    return paths


def layers_of(path):
    from zizozova import DB, Table

    layers = {}
    with DB(path, "r") as db:
        for k in db.file:
            layers.setdefault(k.rsplit("_", 1)[0], []).extend(Table.frombytes(db.file[k][()]).idxs.tolist())
    return layers


def trial(tmp, seed, op, sources):
    path, log = os.path.join(tmp, f"db{seed}.h5"), os.path.join(tmp, f"log{seed}")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILDREN[op], path, log, str(seed), *sources],
        stderr=subprocess.PIPE,
        text=True,
    )
    while not (os.path.exists(log) and open(log).read().strip()):
        time.sleep(0.01)
    time.sleep(random.Random(seed).uniform(0.0, 2.0))
    presses = 0
    while child.poll() is None and presses < 5:
        child.send_signal(signal.SIGINT)
        presses += 1
        try:
            child.wait(3)
        except subprocess.TimeoutExpired:
            pass
    if child.poll() is None:
        child.kill()
        child.wait()
    err = child.stderr.read()
    child.stderr.close()
    lines = open(log).read().split()
    done = [int(x) for x in lines if x.isdigit()]
    problem = None if lines[-1] == "interrupted" else f"no KeyboardInterrupt caught: {err[-300:]}"
    if problem is None and "Exception ignored" in err:
        problem = "an interrupt was printed as ignored"
    n = len(done)
    late = False  # the interrupted step is in the file: its interrupt came after its commit
    if op == "merge":
        want = {k: sorted(v) for k, v in layers_of_all(sources).items()}
        for i in range(n + 1):
            dest = f"{path}.{i}"
            if i == n and not os.path.exists(dest):
                continue  # the interrupted merge, not done at all
            late = late or i == n
            got = {k: sorted(v) for k, v in layers_of(dest).items()}
            if got != want:
                problem = problem or f"merge {i}: not the union of the sources"
        strays = [f for f in os.listdir(tmp) if f.startswith(f"db{seed}.h5") and f.endswith(".tmp")]
        if strays:
            problem = problem or f"temporary files left: {strays}"
        return presses, problem, late
    for layer, got in layers_of(path).items():
        if sorted(got) not in (list(range(n * 100)), list(range((n + 1) * 100))):
            problem = problem or f"{layer}: not every logged add once with the interrupted one whole"
        late = late or sorted(got) == list(range((n + 1) * 100))
    from zizozova import DB

    DB(path, "a").close()  # no lock left behind
    return presses, problem, late


def layers_of_all(paths):
    out = {}
    for p in paths:
        for k, v in layers_of(p).items():
            out.setdefault(k, []).extend(v)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--op", choices=sorted(CHILDREN), default="add")
    args = ap.parse_args()
    firsts = bad = lates = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        sources = make_sources(tmp) if args.op == "merge" else []
        futures = [pool.submit(trial, tmp, s, args.op, sources) for s in range(args.trials)]
        for s, fut in enumerate(futures):
            presses, problem, late = fut.result()
            firsts += presses == 1 and problem is None
            bad += problem is not None
            lates += late
            where = "; the interrupted step committed" if late else ""
            print(f"trial {s:2d}: {presses} press(es): {problem or 'ok'}{where}", flush=True)
    print(f"{args.op}: {firsts} of {args.trials} stopped at the first press; {bad} with a problem")
    print(f"{lates} of {args.trials} raised KeyboardInterrupt after the interrupted step had committed")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
