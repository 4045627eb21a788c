#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them; extra arguments go to
# Google Benchmark, e.g. --benchmark_filter=GetStatus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
build-bench/bench/enrolink_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
