#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each from its seed corpus, sharing
# the given number of seconds (default 60) between them. A crash or a broken
# check fails the run and leaves the input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/deps.sh dev
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

# One line per target: its name, then the folders of inputs it starts from.
targets=(
    "fuzz_answers fuzz/corpus fuzz/regressions"
    "fuzz_requests fuzz/requests_corpus"
    "fuzz_store fuzz/store_corpus"
    "fuzz_scenario fuzz/scenario_corpus"
    "fuzz_decoder fuzz/decoder_corpus"
)
share=$((seconds / ${#targets[@]}))
[ "$share" -gt 0 ] || share=1
mkdir -p build-fuzz/artifacts
status=0
for line in "${targets[@]}"; do
    read -r -a fields <<<"$line"
    target=${fields[0]}
    work=build-fuzz/corpus/$target
    log=build-fuzz/$target.log
    mkdir -p "$work"
    for folder in "${fields[@]:1}"; do
        cp "$folder"/* "$work"/
    done
    echo "== $target, $share s"
    target_status=0
    "build-fuzz/fuzz/$target" -close_fd_mask=2 -max_total_time="$share" -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/ "$work" >"$log" 2>&1 || target_status=$?
    grep -E 'INITED|DONE|^stat::|^Done|ERROR|SUMMARY|Test unit written' "$log" || true
    if [ "$target_status" -ne 0 ]; then
        tail -n 60 "$log"
        echo "fuzzing $target found a fault (exit $target_status): see build-fuzz/artifacts/"
        status=1
    fi
done
exit "$status"
