"""Hostile-file trials: every kind of misleading file the tests build (tests/test_db_hostile_files.py)
against every operation, each in a child process of its own, so that a crash, a hang or a
runaway allocation shows as such instead of ending the run.

    python scripts/hostile_file_trials.py                 # every kind, every operation
    python scripts/hostile_file_trials.py --h5py          # with table I/O through h5py only
    python scripts/hostile_file_trials.py --kinds "deep chain of groups" --timeout 60

Per trial: the outcome (the answer, or the exception's type and first words; a signal or a
timeout), the growth of peak resident memory over opening the file (MiB), and whether the
answer carries a sample index of the outside file (31337) that a table may point to. Exits
non-zero when any trial crashed, hung, grew by 64 MiB or more, leaked outside data or raised
anything but ValueError.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import h5py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from test_db_hostile_files import BESIDE_KINDS, OPS, TABLE_KINDS, make_db, put_table  # noqa: E402

CHILD = """
    import resource, sys
    sys.path.insert(0, sys.argv[4])
    import zizozova
    from test_db_hostile_files import run
    zizozova._direct_hdf5(sys.argv[3] == "direct")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        out = repr(run(sys.argv[2], sys.argv[1]))
    except Exception as e:
        out = "raised " + type(e).__name__ + ": " + str(e)
    grew = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
    print(grew, out.replace(chr(10), " "))
"""


def trial(kind, op, where, timeout, path_taken):
    d = os.path.join(where, f"{len(os.listdir(where))}")
    os.makedirs(d)
    path = os.path.join(d, "hostile.h5")
    make_db(path)
    with h5py.File(path, "a") as f:
        put_table(f, pathlib.Path(d), kind)
    try:
        r = subprocess.run(
            [
                sys.executable,
                "-c",
                textwrap.dedent(CHILD),
                path,
                op,
                path_taken,
                os.path.join(HERE, "..", "tests"),
            ],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return None, f"hung (no answer in {timeout} s)"
    finally:
        shutil.rmtree(d, ignore_errors=True)
    if r.returncode != 0:
        return None, f"crashed (exit {r.returncode}) {r.stderr.strip().splitlines()[-1:]}"
    grew, _, out = r.stdout.strip().partition(" ")
    return int(grew), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kinds", nargs="*", default=[*TABLE_KINDS, *BESIDE_KINDS])
    ap.add_argument("--ops", nargs="*", default=OPS)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--h5py", action="store_true", help="table I/O through h5py only")
    args = ap.parse_args()
    bad = 0
    with tempfile.TemporaryDirectory() as where:
        for kind in args.kinds:
            for op in args.ops:
                grew, out = trial(kind, op, where, args.timeout, "h5py" if args.h5py else "direct")
                odd = out.startswith("raised ") and not out.startswith("raised ValueError")
                failed = grew is None or grew >= 64 or "31337" in out or odd
                bad += failed
                shown = out if len(out) < 110 else out[:107] + "..."
                mib = "-" if grew is None else grew
                print(f"{'FAIL' if failed else 'ok  '} {kind:26} {op:12} {mib:>4} MiB  {shown}")
    total = len(args.kinds) * len(args.ops)
    print(f"{bad} of {total} trials crashed, hung, grew 64 MiB, leaked or raised another type")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
