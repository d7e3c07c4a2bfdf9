"""SIGKILL trials: a child files batches and logs each batch after its add returns; it is killed,
then the parent checks that the file opens read-only and for writing (recovering it from its
journal first), that every logged batch is stored exactly once and the batch in flight whole or
not at all, and that it takes another add.

    python scripts/crash_trials.py --trials 300            random kills, all scenarios
    python scripts/crash_trials.py --every-write            a kill at every write call of one
                                                            add and one close, and of recovery

Random scenarios: "loop" (kills anywhere in an add loop that closes and reopens every 10 adds),
"create" (kills from just after DB(path) creates the file through its first adds), "close"
(kills while close writes). --every-write needs strace (apt-get install strace): it makes the
child's Nth call of a syscall (pwrite64, ftruncate, fsync, unlink) kill it, for every N.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

BATCH = 100
SHAPES = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}

WRITER = textwrap.dedent("""
    import os, sys
    import numpy as np
    from zizozova import DB
    path, log, seed, scenario = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    first = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    rng = np.random.default_rng(seed)
    shapes = {"l1": (16, 8, 8), "l2": (32, 4, 4), "fc1": (256,), ".pred": (10,)}
    batch = 100
    def acts():
        return {k: rng.random((batch,) + s, dtype=np.float32) for k, s in shapes.items()}
    with open(log, "a") as out:
        def note(text):
            out.write(text + "\\n"); out.flush(); os.fsync(out.fileno())
        note("ready")
        if scenario == "one":  # one add and one close
            db = DB(path, preprocessor="image")
            db.add(acts(), first * batch)
            note(str(first))
            db.close()
            note("closed")
            sys.exit(0)
        for i in range(first, 100000):
            if scenario == "close":  # big adds, so that close has much to write
                db = DB(path, preprocessor="image")
                db.add(acts(), i * batch)
                note(str(i))
                note("closing")
                db.close()
                continue
            if i % 10 == 0 or scenario == "create" and i == 0:
                db = DB(path, preprocessor="image")
            db.add(acts(), i * batch)
            note(str(i))
            if i % 10 == 9:
                db.close()
""")


def read_log(log):
    try:
        with open(log) as f:
            return [int(x) for x in f.read().split() if x.isdigit()]
    except FileNotFoundError:
        return []


def check(path, done, batch=BATCH):
    """None when the file passes, else what failed. Needs zizozova importable here."""
    from zizozova import DB, Table

    if not os.path.exists(path):
        return None if not done else "file missing although adds returned"
    try:
        with DB(path, "r") as db:
            layers = {}
            for key in db.file:
                t = Table.frombytes(db.file[key][()])
                if len(t.idxs) != len(t.vals):
                    return f"table {key} half-written"
                layers.setdefault(key.rsplit("_", 1)[0], []).extend(t.idxs.tolist())
    except Exception as e:
        return f"read-only open failed: {type(e).__name__}: {e}"
    want = set()
    for i in done:
        want.update(range(i * batch, (i + 1) * batch))
    nxt = (max(done) + 1) if done else 0
    in_flight = set(range(nxt * batch, (nxt + 1) * batch))
    for layer, got in layers.items():
        if len(got) != len(set(got)):
            return f"{layer}: a sample filed twice"
        got = set(got)
        if not want <= got:
            return f"{layer}: {len(want - got)} logged samples missing"
        extra = got - want
        if extra and extra != in_flight:
            return f"{layer}: {len(extra)} samples beyond the logged adds, not the add in flight"
    if done and sorted(layers) != ["table_.pred", "table_fc1", "table_l1", "table_l2"]:
        return f"layers missing: {sorted(layers)}"
    try:
        import numpy as np

        marker = 10**12
        with DB(path, preprocessor="image") as db:
            db.add({k: np.ones((1, *s), np.float32) for k, s in SHAPES.items()}, marker)
        with DB(path, "r") as db:
            if not any(marker in Table.frombytes(db.file[k][()]).idxs for k in db.file):
                return "the add after recovery is missing"
    except Exception as e:
        return f"open for writing or another add failed: {type(e).__name__}: {e}"
    return None


def spawn(path, log, seed, scenario, first=0, strace=None):
    cmd = [sys.executable, "-c", WRITER, path, log, str(seed), scenario, str(first)]
    if strace:
        cmd = ["strace", "-f", "-qq", "-o", "/dev/null", *strace, *cmd]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def wait_ready(child, log):
    while not (os.path.exists(log) and open(log).read().startswith("ready")):
        time.sleep(0.005)
        if child.poll() is not None:
            raise RuntimeError("writer failed to start: " + child.stderr.read())


def random_trial(tmp, seed, scenario, lo, hi):
    path, log = os.path.join(tmp, f"db{seed}.h5"), os.path.join(tmp, f"log{seed}")
    child = spawn(path, log, seed, scenario)
    wait_ready(child, log)
    rnd = random.Random(seed)
    if scenario == "close":
        # Kill during a close: wait for a "closing" line, then a moment within the close.
        target = rnd.randint(1, 3)
        while open(log).read().count("closing") < target and child.poll() is None:
            time.sleep(0.001)
        time.sleep(rnd.uniform(0.0, 0.05))
    else:
        time.sleep(rnd.uniform(lo, hi))
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stderr.close()
    done = read_log(log)
    return f"{scenario:6s} {len(done):4d} adds logged", check(path, done)


def prepared(tmp, name, adds):
    """A database with `adds` batches filed by a child process run to completion."""
    path, log = os.path.join(tmp, f"{name}.h5"), os.path.join(tmp, f"{name}.log")
    for i in range(adds):
        child = spawn(path, log, i, "one", i)
        child.wait()
        assert child.returncode == 0, child.stderr.read()
        child.stderr.close()
    return path, log


def count_calls(tmp, base, syscall, adds):
    path = os.path.join(tmp, f"count_{syscall}.h5")
    shutil.copy(base, path)
    trace = os.path.join(tmp, f"count_{syscall}.trace")
    child = spawn(
        path,
        os.path.join(tmp, "count.log"),
        adds,
        "one",
        adds,
        strace=["-o", trace, "-e", f"trace={syscall}"],
    )
    child.wait()
    with open(trace) as f:
        return sum(1 for line in f if f"{syscall}(" in line)


def write_trial(tmp, base, adds, syscall, n):
    tag = f"{syscall}{n}"
    path, log = os.path.join(tmp, f"w{tag}.h5"), os.path.join(tmp, f"w{tag}.log")
    shutil.copy(base, path)
    child = spawn(
        path,
        log,
        adds,
        "one",
        adds,
        strace=["-e", f"trace={syscall}", "-e", f"inject={syscall}:signal=SIGKILL:when={n}"],
    )
    child.wait()
    child.stderr.close()
    done = list(range(adds)) + read_log(log)
    out = check(path, done)
    os.remove(path)
    return f"{syscall} #{n}", out


def recovery_trial(tmp, hot, n):
    """A hot journal (the child killed at the journal's removal), then recovery killed at its
    Nth pwrite64, then the normal check (which recovers again)."""
    path = os.path.join(tmp, f"r{n}.h5")
    shutil.copy(hot, path)
    shutil.copy(hot + "-journal", path + "-journal")
    code = "import sys\nfrom zizozova import DB\nDB(sys.argv[1], 'r').close()"
    r = subprocess.run(
        [
            "strace",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=pwrite64",
            "-e",
            f"inject=pwrite64:signal=SIGKILL:when={n}",
            sys.executable,
            "-c",
            code,
            path,
        ],
        capture_output=True,
    )
    killed = r.returncode != 0
    return f"recovery pwrite64 #{n} ({'killed' if killed else 'ran through'})", check(path, HOT_DONE)


HOT_DONE = [0, 1]


def run_all(jobs, workers):
    failures = total = 0
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for t, fut in enumerate([pool.submit(*j) for j in jobs]):
            label, problem = fut.result()
            total += 1
            failures += problem is not None
            print(f"trial {t:3d}: {label}: {problem or 'ok'}", flush=True)
    return total, failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=20, help="random kills over all scenarios")
    ap.add_argument("--min", type=float, default=0.0, help="earliest kill, s after start-up")
    ap.add_argument("--max", type=float, default=6.0, help="latest kill")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--every-write", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.every_write:
            base, _ = prepared(tmp, "base", 2)
            jobs = []
            for syscall in ("pwrite64", "ftruncate", "fsync", "unlink"):
                n = count_calls(tmp, base, syscall, 2)
                print(f"{syscall}: {n} calls in one add and one close", flush=True)
                jobs += [(write_trial, tmp, base, 2, syscall, i) for i in range(1, n + 1)]
            # A hot journal for the recovery trials.
            hot = os.path.join(tmp, "hot.h5")
            shutil.copy(base, hot)
            child = spawn(
                hot,
                os.path.join(tmp, "hot.log"),
                2,
                "one",
                2,
                strace=["-e", "trace=unlink", "-e", "inject=unlink:signal=SIGKILL:when=1"],
            )
            child.wait()
            assert os.path.exists(hot + "-journal"), "no hot journal made"
            records = os.path.getsize(hot + "-journal") // 4096 + 2
            jobs += [(recovery_trial, tmp, hot, i) for i in range(1, records + 1)]
        else:
            jobs = []
            for t in range(args.trials):
                scenario = ("loop", "loop", "create", "close")[t % 4]
                lo, hi = (args.min, args.max) if scenario == "loop" else (0.0, 0.4)
                jobs.append((random_trial, tmp, args.seed + t, scenario, lo, hi))
        total, failures = run_all(jobs, args.workers)
    print(f"{total - failures} of {total} trials survived")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
