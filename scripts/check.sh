#!/usr/bin/env bash
# Every formatting and lint check in one command: clang-format and clang-tidy on the C++,
# ruff (lint and format) on the Python. Installs what is missing: ruff through pip,
# clang-format and clang-tidy through apt-get. Exit status 1 when any check fails.
#
#   scripts/check.sh            (PYTHON=python3, CMAKE_BUILD_PARALLEL_LEVEL=2 by default)
set -uo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
ruff_version=0.17.8  # new ruff releases add rules to the selected groups: pinned, bumped by hand

if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
    echo "== installing clang-format and clang-tidy"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format clang-tidy >/dev/null
fi
if [[ $("$py" -m ruff --version 2>/dev/null) != "ruff $ruff_version" ]]; then
    echo "== installing ruff $ruff_version"
    "$py" -m pip install -q "ruff==$ruff_version"
fi
"$py" -c "import nanobind" 2>/dev/null || "$py" -m pip install -q nanobind

failed=()
existing() { for d in "$@"; do [[ -e $d ]] && echo "$d"; done; }
mapfile -t cxx < <(find $(existing src tests/cpp) -name '*.cpp' -o -name '*.hpp' | sort)
mapfile -t python_dirs < <(existing tests bench examples scripts fuzz stubs)

echo "== clang-format ($(clang-format --version | grep -o 'version [0-9.]*'), ${#cxx[@]} files)"
clang-format --dry-run -Werror "${cxx[@]}" || failed+=(clang-format)

echo "== ruff check, ruff format --check (${python_dirs[*]})"
"$py" -m ruff check --quiet "${python_dirs[@]}" || failed+=("ruff check")
"$py" -m ruff format --check --quiet "${python_dirs[@]}" || failed+=("ruff format")

echo "== clang-tidy (src/, $jobs jobs)"
build=build/check
mkdir -p "$build"
if cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DPython_EXECUTABLE="$(command -v "$py")" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; false; }; then
    run-clang-tidy -p "$build" -j "$jobs" -quiet "$PWD/src/" >"$build/clang-tidy.log" 2>&1 ||
        { grep -E -A3 'warning:|error:' "$build/clang-tidy.log"; failed+=(clang-tidy); }
else
    failed+=("cmake configure")
fi

if ((${#failed[@]})); then
    echo "== FAILED: ${failed[*]}"
    exit 1
fi
echo "== all checks passed"
