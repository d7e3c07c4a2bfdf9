#!/usr/bin/env bash
# Builds the extension with AddressSanitizer + UndefinedBehaviorSanitizer into a venv of its
# own and runs the whole pytest suite against that build.
#
#   scripts/sanitize.sh [pytest args...]     (default: the whole suite, as configured)
#
# Environment: SANITIZE_DIR (default build/sanitize: venv, build tree, logs), CXX (default
# g++; its libasan is preloaded, because the interpreter itself is not instrumented).
# Exits non-zero when the build or a test fails or when either sanitizer reported anything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${SANITIZE_DIR:-build/sanitize}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
venv=$dir/venv
logs=$dir/logs
cxx=${CXX:-g++}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

t0=$(date +%s)
[ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
# The build and test tools come from the system site when present (--system-site-packages).
"$venv/bin/python" -c "import scikit_build_core, nanobind" 2>/dev/null ||
    "$venv/bin/pip" install -q scikit-build-core nanobind
"$venv/bin/python" -c "import pytest, torch, h5py, tqdm, sklearn, dask.distributed" 2>/dev/null ||
    "$venv/bin/pip" install -q pytest h5py torch==2.13.0 tqdm scikit-learn "dask[distributed]"

san="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize=vptr"
CXX=$cxx "$venv/bin/pip" install -q --no-build-isolation --force-reinstall --no-deps . \
    --config-settings=build-dir="$dir/build" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings="cmake.define.CMAKE_CXX_FLAGS=$san" \
    --config-settings="cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
t1=$(date +%s)

# An editable install of zizozova elsewhere on the system site (a developer's) adds an import
# hook that would win over this venv's module; this venv's sitecustomize drops such hooks, so
# the tests and every interpreter they start import the sanitized build.
site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
cat >"$site/sitecustomize.py" <<'PY'
import sys

sys.meta_path[:] = [f for f in sys.meta_path
                    if "zizozova" not in (getattr(f, "known_wheel_files", None) or {})]
PY
# libstdc++ is preloaded with libasan: the interpreter does not link it, and without it ASan
# cannot resolve the real __cxa_throw when the extension throws its first exception.
preload="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)"
so=$(LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
     "$venv/bin/python" -c "import zizozova; print(zizozova.__file__)" 2>/dev/null || true)
case $so in
"$venv"/*) ;;
*) echo "sanitize.sh: zizozova resolves to $so, not to the sanitized build in $venv" >&2; exit 1 ;;
esac
syms=$(nm -D "$so")
if ! ldd "$so" | grep libasan >/dev/null || [[ $syms != *__asan_report* ]] ||
    [[ $syms != *__ubsan_handle* ]]; then
    echo "sanitize.sh: $so is not instrumented with ASan and UBSan" >&2
    exit 1
fi

rm -rf "$logs"
mkdir -p "$logs"
# Python keeps its interned objects and arenas until exit by design: no leak checking. ASan
# reports go to files; UBSan writes to the process's stderr, so pytest captures only at the
# Python level (--capture=sys) and the log keeps what the extension and child processes write.
set +e
(
    LD_PRELOAD=$preload \
    ASAN_OPTIONS="detect_leaks=0:log_path=$logs/asan:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
    UBSAN_OPTIONS=print_stacktrace=1 \
    PYTHONMALLOC=malloc \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
) 2>&1 | tee "$logs/pytest.log"
status=${PIPESTATUS[0]}
set -e
t2=$(date +%s)

reports=$(find "$logs" -name 'asan.*' | sort)
ub=$(grep -c 'runtime error:' "$logs/pytest.log" || true)
# pytest's own summary line ("N passed, M skipped in ..."), repeated with the timings.
summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error)' "$logs/pytest.log" | tail -1 | tr -d '=' | xargs || true)
echo "sanitize.sh: build $((t1 - t0)) s, tests $((t2 - t1)) s (${summary:-no pytest summary}), pytest exit $status"
if [ -n "$reports" ] || [ "$ub" -gt 0 ]; then
    echo "sanitize.sh: sanitizer reports ($ub from UBSan, in $logs/pytest.log):"
    grep -A12 'runtime error:' "$logs/pytest.log" || true
    for f in $reports; do
        echo "== $f"
        cat "$f"
    done
    exit 1
fi
echo "sanitize.sh: no sanitizer reports"
exit "$status"
