"""Ctrl-C trials: a child files batches in a loop on its main thread and logs each batch after
its add returns; the parent sends SIGINT at a random moment and counts the presses until the
child stops with KeyboardInterrupt (one more every 3 s, at most 5), then checks the file: every
logged batch stored once, the interrupted one whole or absent; counts the trials where it is
present (its Ctrl-C came after its commit was final, and surfaced as the add returned).

    python scripts/ctrl_c_trials.py --trials 40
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

CHILD = textwrap.dedent("""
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


def trial(tmp, seed):
    path, log = os.path.join(tmp, f"db{seed}.h5"), os.path.join(tmp, f"log{seed}")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, log, str(seed)], stderr=subprocess.PIPE, text=True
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
    from zizozova import DB, Table

    with DB(path, "r") as db:
        layers = {}
        for k in db.file:
            layers.setdefault(k.rsplit("_", 1)[0], []).extend(Table.frombytes(db.file[k][()]).idxs.tolist())
    n = len(done)
    late = False  # the interrupted add is in the file: its interrupt came after its commit
    for layer, got in layers.items():
        if sorted(got) not in (list(range(n * 100)), list(range((n + 1) * 100))):
            problem = problem or f"{layer}: not every logged add once with the interrupted one whole"
        late = late or sorted(got) == list(range((n + 1) * 100))
    return presses, problem, late


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    firsts = bad = lates = 0
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        futures = [pool.submit(trial, tmp, s) for s in range(args.trials)]
        for s, fut in enumerate(futures):
            presses, problem, late = fut.result()
            firsts += presses == 1 and problem is None
            bad += problem is not None
            lates += late
            where = "; the interrupted add committed" if late else ""
            print(f"trial {s:2d}: {presses} press(es): {problem or 'ok'}{where}", flush=True)
    print(f"{firsts} of {args.trials} stopped at the first press; {bad} with a problem")
    print(f"{lates} of {args.trials} raised KeyboardInterrupt after the interrupted add had committed")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
