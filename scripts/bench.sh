#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them, then the Python package's
# status query against C's; extra arguments go to
# Google Benchmark, e.g. --benchmark_filter=GetStatus; then the C++
# interface's status query against C's, and the tool's start-up against a C
# host's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dev
cmake --preset bench -DENROLINK_BUILD_TOOLS=ON >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
build-bench/bench/enrolink_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"

# The status query through the Python package against the same through C,
# against enrolink-sim (from the default build) and the optimised library.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target enrolink-sim >/dev/null
/usr/bin/python3 bench/python_status.py build-bench/libenrolink.so.1 build/sim/enrolink-sim

# The status query through the C++ interface against the bare C call, and
# `enrolink status` against the smallest C host of one status query.
build-bench/bench/enrolinkxx_bench
/usr/bin/python3 bench/tool_startup.py build-bench/sim/enrolink-sim \
    build-bench/bench/enrolink_c_status_host build-bench/cli/enrolink
