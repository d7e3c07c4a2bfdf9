#!/usr/bin/env bash
# Builds the core fuzz targets (libFuzzer + ASan + UBSan) and runs each for SECONDS.
#
#   fuzz/run.sh SECONDS [TARGET...]   replay regressions and seeds, then fuzz each target
#   fuzz/run.sh replay                replay regressions and seeds only (any C++20 compiler)
#
# Targets: record_decode, record_roundtrip, merge, argmax, top_units, journal_recover, memo. Seeds are read from fuzz/corpus/TARGET;
# new inputs go to the work corpus under $FUZZ_BUILD (default fuzz/build), crashes to
# $FUZZ_BUILD/crashes/TARGET. Copy a crash to fuzz/regressions/TARGET/ once it is fixed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../src" && pwd)
out=${FUZZ_BUILD:-$here/build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
all_targets=(record_decode record_roundtrip merge argmax top_units journal_recover memo)
core=("$src"/core/*.cpp)
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$src" -I"$here")
san=(-fsanitize=address,undefined -fno-sanitize-recover=all)

if [ $# -lt 1 ]; then
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
mode=$1
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# compile DIR COMPILER FLAGS... : the core's objects, two at a time, into DIR.
compile() {
    local dir=$1 cxx=$2
    shift 2
    rm -rf "$dir"  # no stale objects of files since renamed or removed
    mkdir -p "$dir"
    printf '%s\n' "${core[@]}" | xargs -P 2 -I{} sh -c \
        'f={}; exec "$0" "$@" -c "$f" -o "'"$dir"'/$(basename "$f" .cpp).o"' "$cxx" "$@"
}

# Replay: every saved crash and every seed, with the target's checks and the sanitizers on.
replay_cxx=${CXX:-$(command -v clang++ || command -v g++)}
compile "$out/obj_replay" "$replay_cxx" "${common[@]}" "${san[@]}"
for t in "${targets[@]}"; do
    "$replay_cxx" "${common[@]}" "${san[@]}" -o "$out/replay_$t" \
        "$here/$t.cpp" "$here/replay.cpp" "$out"/obj_replay/*.o -lz
    mkdir -p "$here/regressions/$t"
    printf '%-17s ' "$t:"
    "$out/replay_$t" "$here/regressions/$t" "$here/corpus/$t"
done
[ "$mode" = replay ] && exit 0

seconds=$mode
case $seconds in '' | *[!0-9]*) echo "run.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac
command -v clang++ >/dev/null || {
    echo "run.sh: needs clang++ with libFuzzer (Debian: apt-get install clang libclang-rt-dev)" >&2
    exit 2
}
# The core is instrumented for coverage too: it is what the targets explore.
compile "$out/obj_fuzz" clang++ "${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link
status=0
summary=()
for t in "${targets[@]}"; do
    clang++ "${common[@]}" "${san[@]}" -fsanitize=fuzzer -o "$out/fuzz_$t" "$here/$t.cpp" \
        "$out"/obj_fuzz/*.o -lz
    mkdir -p "$out/corpus/$t" "$out/crashes/$t"
    log=$out/$t.log
    start=$(date +%s.%N)
    set +e
    # -timeout: an input that runs a second is a hang (in 900 s runs of every target no input
    # came near a second).
    "$out/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=1 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/crashes/$t/" \
        "$out/corpus/$t" "$here/corpus/$t" >"$log" 2>&1
    rc=$?
    set -e
    end=$(date +%s.%N)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corp=$(ls "$out/corpus/$t" | wc -l)
    line=$(printf '%-17s %10s execs in %6.1f s, cov %s, work corpus %s, exit %s' \
        "$t:" "${execs:-?}" "$(awk "BEGIN{print $end - $start}")" "${cov:-?}" "$corp" "$rc")
    summary+=("$line")
    if [ "$rc" -ne 0 ]; then
        status=1
        tail -40 "$log" >&2
        ls "$out/crashes/$t" >&2
    fi
done
printf '%s\n' "${summary[@]}"
exit $status
