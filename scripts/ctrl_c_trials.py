"""Ctrl-C trials: a child writes in a loop on its main thread and logs each step after it
returns; the parent sends SIGINT at a random moment and counts the presses until the child
stops with KeyboardInterrupt (one more every 3 s, at most 5), then checks what is left.

    python scripts/ctrl_c_trials.py --trials 200                  adds on one open database
    python scripts/ctrl_c_trials.py --trials 200 --op txn         blocks of 4 adds
    python scripts/ctrl_c_trials.py --trials 40 --op txn-commit   SIGINT aimed at a block's commit
    python scripts/ctrl_c_trials.py --trials 40 --op close        open, add, close, again
    python scripts/ctrl_c_trials.py --trials 40 --op merge        merges of two databases

The child writes with syncing on (the default), in a directory of the temporary file system
(`--dir` to choose one; it should be a real disk, where the syncs take time). add, txn and
close: every logged step stored once, the interrupted one whole or absent. merge: every logged
destination whole, the interrupted one whole or absent, no temporary file left. Each: no
"Exception ignored" printed, the file opens for writing (no lock left behind).

The child notes `getattr(e, 'committed', False)` of the KeyboardInterrupt it caught. A trial
whose interrupted step is in the file is honest when the exception said `committed`; one that
says `committed` of a step that is not in the file is a problem. The summary counts the
trials whose step was filed although the exception did not say so.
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

HEAD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    from zizozova import DB, merge
    signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the launcher left
    path, log = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(int(sys.argv[3]))
    shapes = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}
    def batch(n=100):
        return {k: rng.random((n,) + s, dtype=np.float32) for k, s in shapes.items()}
    def stopped(out, e):
        out.write(f"interrupted {int(bool(getattr(e, 'committed', False)))}\\n"); out.flush()
""")
BODY = {}
BODY["add"] = """
    with open(log, "a") as out:
        db = DB(path, preprocessor="image")
        try:
            for i in range(100000):
                db.add(batch(), i * 100)
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt as e:
            stopped(out, e)
            db.close()
"""
# Blocks of 4 adds of 100 samples: a step is one block, 400 samples. With "aim", the child
# says on stdout when a block's last add has returned, and how long the last commit took.
BODY["txn"] = """
    aim = len(sys.argv) > 4
    took = 0.0
    with open(log, "a") as out:
        db = DB(path, preprocessor="image")
        try:
            for i in range(100000):
                with db.transaction():
                    for j in range(4):
                        db.add(batch(), (i * 4 + j) * 100)
                    if aim:
                        print(f"c {took:.6f}", flush=True)
                    t0 = time.perf_counter()
                took = time.perf_counter() - t0
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt as e:
            stopped(out, e)
            db.close()
"""
BODY["close"] = """
    with open(log, "a") as out:
        try:
            for i in range(100000):
                db = DB(path, preprocessor="image")
                db.add(batch(), i * 100)
                db.close()
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt as e:
            stopped(out, e)
"""
BODY["merge"] = """
    sources = sys.argv[4:]
    with open(log, "a") as out:
        try:
            for i in range(100000):
                merge(f"{path}.{i}", sources)
                out.write(f"{i}\\n"); out.flush()
        except KeyboardInterrupt as e:
            stopped(out, e)
"""
OPS = ["add", "txn", "txn-commit", "close", "merge"]
SAMPLES_PER_STEP = {"add": 100, "txn": 400, "close": 100}


def child_code(op):
    return HEAD + textwrap.dedent(BODY["txn" if op == "txn-commit" else op])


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


def layers_of_all(paths):
    out = {}
    for p in paths:
        for k, v in layers_of(p).items():
            out.setdefault(k, []).extend(v)
    return out


def press(child, rnd, op, log):
    """Sends the first SIGINT: at a random moment of the loop (0 to 2 s after its first step),
    or (txn-commit) within the commit of the second to fourth block, at a random moment of
    1.2 times the span the commit before it took. Then one more every 3 s while the child
    runs."""
    if op == "txn-commit":
        for _ in range(rnd.randint(2, 4)):
            line = child.stdout.readline()
        time.sleep(rnd.uniform(0.0, 1.2 * float(line.split()[1])))
    else:
        while not (os.path.exists(log) and open(log).read().strip()) and child.poll() is None:
            time.sleep(0.01)
        time.sleep(rnd.uniform(0.0, 2.0))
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
    return presses


def trial(tmp, seed, op, sources):
    """(presses, problem, filed, said_committed) of one trial."""
    path, log = os.path.join(tmp, f"db{seed}.h5"), os.path.join(tmp, f"log{seed}")
    extra = sources if op == "merge" else (["aim"] if op == "txn-commit" else [])
    child = subprocess.Popen(
        [sys.executable, "-c", child_code(op), path, log, str(seed), *extra],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    presses = press(child, random.Random(seed), op, log)
    _, err = child.communicate()
    lines = open(log).read().splitlines()
    done = [int(x) for x in lines if x.isdigit()]
    last = lines[-1].split() if lines else []
    problem = None if last[:1] == ["interrupted"] else f"no KeyboardInterrupt caught: {err[-300:]}"
    said = last[1:] == ["1"]
    if problem is None and "Exception ignored" in err:
        problem = f"an interrupt was printed as ignored: {err[-600:]}"
    n = len(done)
    filed = False  # the interrupted step is in the file
    if op == "merge":
        want = {k: sorted(v) for k, v in layers_of_all(sources).items()}
        for i in range(n + 1):
            dest = f"{path}.{i}"
            if i == n and not os.path.exists(dest):
                continue  # the interrupted merge, not done at all
            filed = filed or i == n
            got = {k: sorted(v) for k, v in layers_of(dest).items()}
            if got != want:
                problem = problem or f"merge {i}: not the union of the sources"
        strays = [f for f in os.listdir(tmp) if f.startswith(f"db{seed}.h5") and f.endswith(".tmp")]
        if strays:
            problem = problem or f"temporary files left: {strays}"
    else:
        step = SAMPLES_PER_STEP["txn" if op == "txn-commit" else op]
        for layer, got in layers_of(path).items():
            if sorted(got) not in (list(range(n * step)), list(range((n + 1) * step))):
                problem = problem or f"{layer}: not every logged step once with the interrupted one whole"
            filed = filed or sorted(got) == list(range((n + 1) * step))
        from zizozova import DB

        DB(path, "a").close()  # no lock left behind
    if said and not filed:
        problem = problem or "the KeyboardInterrupt said committed, but the step is not in the file"
    return presses, problem, filed, said


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--op", choices=OPS, default="add")
    ap.add_argument("--dir", default=None, help="where the databases go (default: the temporary directory)")
    args = ap.parse_args()
    firsts = bad = filed_n = said_n = unsaid = 0
    with (
        tempfile.TemporaryDirectory(dir=args.dir) as tmp,
        concurrent.futures.ThreadPoolExecutor(args.workers) as pool,
    ):
        sources = make_sources(tmp) if args.op == "merge" else []
        futures = [pool.submit(trial, tmp, s, args.op, sources) for s in range(args.trials)]
        for s, fut in enumerate(futures):
            presses, problem, filed, said = fut.result()
            firsts += presses == 1 and problem is None
            bad += problem is not None
            filed_n += filed
            said_n += said
            unsaid += filed and not said
            where = ""
            if filed:
                where = "; the step was filed" + (
                    ", the exception said committed" if said else ", the exception did not say so"
                )
            print(f"trial {s:3d}: {presses} press(es): {problem or 'ok'}{where}", flush=True)
    print(f"{args.op}: {firsts} of {args.trials} stopped at the first press; {bad} with a problem")
    print(
        f"{args.op}: the interrupted step was filed in {filed_n} of {args.trials} ({said_n} said "
        f"committed); filed but raised without committed = True: {unsaid} of {args.trials}"
    )
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
