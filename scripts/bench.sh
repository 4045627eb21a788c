#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them, then the Python package's
# status query against C's; extra arguments go to
# Google Benchmark, e.g. --benchmark_filter=GetStatus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dev
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
build-bench/bench/enrolink_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

# The status query through the Python package against the same through C,
# against enrolink-sim (from the default build) and the optimised library.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target enrolink-sim >/dev/null
/usr/bin/python3 bench/python_status.py build-bench/libenrolink.so.1 build/sim/enrolink-sim
