#!/usr/bin/env bash
# Builds the libFuzzer target and runs it for the given number of seconds
# (default 60) from the seed corpus. A crash or a broken check fails the run
# and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh dev
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
work=build-fuzz/corpus
mkdir -p "$work" build-fuzz/artifacts
cp fuzz/corpus/* fuzz/regressions/* "$work"/
status=0
build-fuzz/fuzz/fuzz_answers -close_fd_mask=2 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/ "$work" >build-fuzz/fuzz.log 2>&1 || status=$?
grep -E 'INITED|DONE|^stat::|^Done|ERROR|SUMMARY|Test unit written' build-fuzz/fuzz.log || true
if [ "$status" -ne 0 ]; then
    tail -n 60 build-fuzz/fuzz.log
    echo "fuzzing found a fault (exit $status): see build-fuzz/artifacts/"
    exit 1
fi
