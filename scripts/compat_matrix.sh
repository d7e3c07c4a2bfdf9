#!/usr/bin/env bash
# The test suite against both ends of the NumPy and h5py ranges in pyproject.toml: the oldest
# minor release each allows (its newest patch) and the newest release, one venv per pair.
# One wheel, built first, serves every pair: the extension uses no NumPy headers, only NumPy's
# Python API. Takes about 10 minutes on 2 cores, so it is not part of CI.
#
#   scripts/compat_matrix.sh [WORKDIR]     (WORKDIR keeps the wheel, venvs and logs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PYTHON:-python3}
if [[ $# -gt 0 ]]; then mkdir -p "$1" && work=$(cd "$1" && pwd); else work=$(mktemp -d); fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

# "numpy>=1.26,<3" gives the pair ("numpy==1.26.*", "numpy>=1.26,<3").
read -r -a ends < <("$py" - <<'EOF'
import re, tomllib
deps = tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]
for name in ("numpy", "h5py"):
    req = next(d for d in deps if re.match(rf"{name}\b", d)).replace(" ", "")
    lower = re.search(r">=([\d.]+)", req).group(1)
    print(f"{name}=={lower}.* {req}", end=" ")
print()
EOF
)
numpys=("${ends[0]}" "${ends[1]}")
h5pys=("${ends[2]}" "${ends[3]}")

echo "== wheel (into $work/wheel)"
start=$SECONDS
"$py" -m pip wheel . -w "$work/wheel" --no-deps -q
wheel=$(ls "$work"/wheel/zizozova-*.whl)
echo "   $(basename "$wheel") in $((SECONDS - start)) s"

# The base interpreter's site-packages is added as a plain path, so its packages (torch) need no
# second download, while its .pth hooks (an editable install of this project, say) do not run.
base_site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
pyver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
summary=()
failed=0
ends_named=(oldest newest)
for i in 0 1; do
    for j in 0 1; do
        np_req=${numpys[i]} h5_req=${h5pys[j]}
        name="numpy-${ends_named[i]}_h5py-${ends_named[j]}"
        venv="$work/$name"
        log="$work/$name.log"
        start=$SECONDS
        rm -rf "$venv"
        "$py" -m venv "$venv"
        echo "$base_site" >"$venv/lib/python$pyver/site-packages/_base_site.pth"
        status=passed
        # The wheel goes in on its own as well: a zizozova in the base site would otherwise
        # count as installed already.
        if ! "$venv/bin/pip" install -q "$wheel[test]" "$np_req" "$h5_req" torch==2.13.0 >"$log" 2>&1 ||
            ! "$venv/bin/pip" install -q --no-deps --force-reinstall "$wheel" >>"$log" 2>&1; then
            status="install failed"
        else
            versions=$(cd "$work" && "$venv/bin/python" -c '
import sys, h5py, numpy, torch, zizozova
assert zizozova.__file__.startswith(sys.prefix), "zizozova imported from " + zizozova.__file__
print(f"numpy {numpy.__version__}, h5py {h5py.__version__} (HDF5 {h5py.version.hdf5_version}), torch {torch.__version__}")
' 2>>"$log") || status="import failed"
            echo "== $versions" | tee -a "$log"
            if [[ $status == passed ]]; then
                result=$(cd "$root" && "$venv/bin/python" -m pytest -q -o cache_dir="$venv/.pytest_cache" 2>&1 | tee -a "$log" | tail -n 1) || status=failed
                status="$status: $result"
            fi
        fi
        [[ $status == passed:* ]] || failed=1
        summary+=("$(printf '%-26s %-60s %4d s  %s' "$name" "${versions:-?}" $((SECONDS - start)) "$status")")
        unset versions
    done
done
echo
echo "== summary (logs in $work; ${numpys[*]} x ${h5pys[*]})"
printf '%s\n' "${summary[@]}"
exit $failed
