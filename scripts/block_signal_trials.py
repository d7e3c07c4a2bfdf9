"""Signal trials at a block's end: a signal whose handler raises arrives while the last
statement of a DB.transaction() block runs (C code that takes no signals, so the handler runs
as __exit__ starts, or during the commit, or just after it).

    python scripts/block_signal_trials.py --trials 40          SIGINT, SIGTERM, SIGALRM

Each trial runs in a child: blocks of adds, the timer set at a random moment of the last one's
final statement. The signal kinds: SIGINT (KeyboardInterrupt), SIGTERM with a handler raising
SystemExit, SIGALRM with one raising TimeoutError. After the exception the child notes what the
file holds (through db.file), closes the database and reads the file again.

A trial fails when close() adds anything (what a failed block left committed later), when
the interrupted block is in the file in part, or when it is in the file although the
exception does not say committed = True. Counts per kind: blocks dropped (the exception came
before the commit was final), committed (it came after, committed = True), no exception
(the signal came once the block was over), failures.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent("""
    import json, signal, sys
    import numpy as np
    from zizozova import DB, Table

    path, kind, seed, delay = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    signum = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGALRM": signal.SIGALRM}[kind]
    raised = {"SIGINT": KeyboardInterrupt, "SIGTERM": SystemExit, "SIGALRM": TimeoutError}[kind]

    def handler(*_):
        raise raised(kind)

    signal.signal(signum, handler)
    rng = np.random.default_rng(seed)
    x = np.ones((700, 700))

    def stored(f):
        return sorted(int(i) for k in f for i in Table.frombytes(f[k][()]).idxs)

    db = DB(path, preprocessor="image")
    out = {"exception": None, "committed": False}
    block = 3
    for b in range(block):
        last = b == block - 1
        try:
            with db.transaction():
                for j in range(4):
                    acts = {"conv": rng.random((50, 4, 4, 4), dtype=np.float32),
                            "fc": rng.random((50, 32), dtype=np.float32)}
                    db.add(acts, (b * 4 + j) * 50)
                if last:
                    if kind == "SIGALRM":
                        signal.setitimer(signal.ITIMER_REAL, delay)
                    else:
                        import threading, os, time
                        threading.Timer(delay, os.kill, (os.getpid(), signum)).start()
                    x @ x
                    x @ x
        except (KeyboardInterrupt, SystemExit, TimeoutError) as e:
            out["exception"] = type(e).__name__
            out["committed"] = bool(getattr(e, "committed", False))
    # A late signal (after the loop) would land here: wait for it inside a guard.
    try:
        import time
        time.sleep(0.05)
    except (KeyboardInterrupt, SystemExit, TimeoutError) as e:
        out["late"] = type(e).__name__
    out["before_close"] = stored(db.file)
    out["cache_empty"] = db.cache == {}
    db.close()
    with DB(path, "r") as db:
        out["after_close"] = stored(db.file)
    print(json.dumps(out))
""")

KINDS = ["SIGINT", "SIGTERM", "SIGALRM"]
BLOCK = 200  # samples per block: 4 adds of 50


def trial(kind, seed, delay, tmp):
    path = os.path.join(tmp, f"{kind}-{seed}.h5")
    r = subprocess.run(
        [sys.executable, "-c", CHILD, path, kind, str(seed), f"{delay:.6f}"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if r.returncode != 0:
        return "failure", f"child exited {r.returncode}: {r.stderr[-400:]}"
    out = json.loads(r.stdout.strip().splitlines()[-1])
    earlier = set(range(2 * BLOCK))
    last = set(range(2 * BLOCK, 3 * BLOCK))
    before, after = set(out["before_close"]), set(out["after_close"])
    if before != after:
        return "failure", "close() changed the file"
    if not earlier <= before or len(out["before_close"]) != 2 * len(before):  # two layers
        return "failure", "earlier blocks not stored once per layer"
    if not out["cache_empty"]:
        return "failure", "the cache held tables after the block"
    has_last = before & last
    if has_last and has_last != last:
        return "failure", "the last block is in the file in part"
    if out["exception"] is None:
        return ("no exception" if has_last else "failure"), "" if has_last else "block lost"
    if has_last:
        return ("committed" if out["committed"] else "failure"), "" if out["committed"] else (
            "block in the file, exception without committed = True"
        )
    return ("failure", "committed = True but the block is absent") if out["committed"] else ("dropped", "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        for kind in KINDS:
            counts = {"dropped": 0, "committed": 0, "no exception": 0, "failure": 0}
            for t in range(args.trials):
                # The product takes tens of ms: most signals land inside it (then __exit__
                # takes them), some during or after the commit.
                outcome, why = trial(kind, t, rnd.uniform(0.0005, 0.08), tmp)
                counts[outcome] += 1
                if outcome == "failure":
                    print(f"  {kind} trial {t}: {why}")
            failed += counts["failure"]
            print(
                f"{kind}: {args.trials} trials: {counts['dropped']} dropped, {counts['committed']} "
                f"committed (committed = True), {counts['no exception']} without exception, "
                f"{counts['failure']} failures"
            )
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
