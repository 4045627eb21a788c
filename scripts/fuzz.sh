#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each from its seeds, sharing the given
# number of seconds (default 60) equally between them. A crash or a broken
# check fails the run and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# One line per target: its name, then the folders of its seeds.
targets=(
    "fuzz_answers fuzz/corpus fuzz/regressions"
    "fuzz_decoder fuzz/decoder_corpus"
)
share=$(( seconds / ${#targets[@]} > 0 ? seconds / ${#targets[@]} : 1 ))
scripts/deps.sh
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build-fuzz/artifacts
for line in "${targets[@]}"; do
    read -r target seeds <<<"$line"
    work=build-fuzz/corpus/$target
    mkdir -p "$work"
    for folder in $seeds; do
        cp "$folder"/* "$work"/
    done
    echo "== $target, $share s"
    status=0
    "build-fuzz/fuzz/$target" -close_fd_mask=2 -max_total_time="$share" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$target-" "$work" >"build-fuzz/$target.log" 2>&1 ||
        status=$?
    grep -E 'INITED|DONE|^stat::|^Done|ERROR|SUMMARY|Test unit written' "build-fuzz/$target.log" ||
        true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "build-fuzz/$target.log"
        echo "fuzzing $target found a fault (exit $status): see build-fuzz/artifacts/"
        exit 1
    fi
done
