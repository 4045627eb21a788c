#!/usr/bin/env bash
# Measures what BENCHMARKS.md reports, each figure beside its peer or floor
# in the same run (interleaved rounds, medians, ratios: the machine may be
# shared and noisy).
#
#   scripts/bench.sh [SECTION...] [--benchmark_...]
#
# Sections (all when none is named):
#   exchange  the library's round trips and their system-call floor (Google
#             Benchmark; --benchmark_... options go to it)
#   python    the status query through the Python package against C, and two
#             modules driven at once from one Python program
#   cxx       the status query through the C++ interface against C
#   session   the status query through a session against C
#   tool      `enrolink status` against the smallest C host of one status query
#   storm     a status query and a no-answer budget under a 1 ms setitimer
#             storm against the same quiet
#   decode    enrolink decode against xxd -p / xxd -r -p over the same bytes
#             (sessions, status polling, hostile traces), quiet and beside a
#             busy loop per core
#   views     enrolink decode --summary and --plot over an hour, 4 hours and a
#             day of a busy line: memory and the picture's size against plain
#             decode's
#   relay     enrolink sniff against a bare relay of the same ptys and
#             against socat -x -v
#   start     import enrolink against import serial, and the first byte of a
#             one-shot script against a pyserial one
#   fuzz      each fuzz target's inputs a second on 4 KiB inputs against the
#             5,000 a second a worker should run
#   service   status calls through enrolinkd against the direct C call (many
#             clients, one and two modules), and a call's CPU time in the
#             service against the smallest sd-bus service of the same call
set -euo pipefail
cd "$(dirname "$0")/.."

sections=()
benchmark_args=()
for arg in "$@"; do
    case "$arg" in
        --benchmark_*) benchmark_args+=("$arg") ;;
        exchange | python | cxx | session | tool | storm | decode | views | relay | start | fuzz | service) sections+=("$arg") ;;
        *) echo "usage: scripts/bench.sh [exchange|python|cxx|session|tool|storm|decode|views|relay|start|fuzz]..." \
                "[--benchmark_...]" >&2
           exit 2 ;;
    esac
done
if [ ${#sections[@]} -eq 0 ] && [ ${#benchmark_args[@]} -gt 0 ]; then
    sections=(exchange)  # scripts/bench.sh --benchmark_filter=GetStatus: that one alone
elif [ ${#sections[@]} -eq 0 ]; then
    sections=(exchange python cxx session tool storm decode views relay start fuzz service)
fi
wanted() { [[ " ${sections[*]} " == *" $1 "* ]]; }

scripts/deps.sh dev
jobs=$(nproc)
cmake --preset bench -DENROLINK_BUILD_TOOLS=ON >/dev/null
cmake --build --preset bench -j "$jobs" >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target enrolink-sim enrolink_cli >/dev/null
library=build-bench/libenrolink.so.1

# An enrolink-sim for the sections that need a module, answering 5 ms after
# each request, so that every call waits exactly one 10 ms polling step (an
# answer there at the library's first look skips it: see bench/steps.py).
sim_pid=
start_sim() {
    coproc SIM { exec build/sim/enrolink-sim --quiet --delay 5; }
    sim_pid=$SIM_PID
    read -r device <&"${SIM[0]}"
}
stop_sim() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
    sim_pid=
}
trap stop_sim EXIT

if wanted exchange; then
    echo "== exchange: round trips through a pty, and their floor"
    build-bench/bench/enrolink_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        ${benchmark_args[@]+"${benchmark_args[@]}"}
fi

if wanted python; then
    echo "== python: the status query through the package against C"
    /usr/bin/python3 bench/python_status.py "$library" build/sim/enrolink-sim
    /usr/bin/python3 bench/python_two_modules.py "$library" build/sim/enrolink-sim
fi

if wanted cxx; then
    echo "== cxx: the status query through the C++ interface against C"
    build-bench/bench/enrolinkxx_bench
fi

if wanted session; then
    echo "== session: the status query through a session against C"
    build-bench/bench/enrolink_session_bench
fi

if wanted tool; then
    echo "== tool: enrolink status against the smallest C host"
    /usr/bin/python3 bench/tool_startup.py build-bench/sim/enrolink-sim \
        build-bench/bench/enrolink_c_status_host build-bench/cli/enrolink
fi

if wanted storm; then
    echo "== storm: a 1 ms setitimer storm against the quiet"
    start_sim
    build-bench/bench/enrolink_signal_storm "$device" 15 "$PWD/$library"
    stop_sim
fi

if wanted decode; then
    echo "== decode: against xxd over the same bytes"
    /usr/bin/python3 bench/decode_speed.py --rounds 5 --mb 16 build/cli/enrolink 2>/dev/null
    echo "== decode: the same beside a busy loop per core"
    /usr/bin/python3 bench/decode_speed.py --rounds 5 --mb 16 --busy build/cli/enrolink 2>/dev/null
fi

if wanted views; then
    echo "== views: decode --summary and --plot from an hour to a day"
    cmake --build --preset default -j "$jobs" --target enrolink_hour_capture >/dev/null
    /usr/bin/python3 bench/views_memory.py build/tests/enrolink_hour_capture build/cli/enrolink
fi

if wanted relay; then
    echo "== relay: sniff against a bare relay and socat -x -v"
    /usr/bin/python3 bench/relay_speed.py build/cli/enrolink build-bench/bench/enrolink_bare_relay
fi

if wanted start; then
    echo "== start: import and first byte against pyserial"
    /usr/bin/python3 bench/python_start.py "$PWD/$library"
fi

if wanted fuzz; then
    echo "== fuzz: inputs a second per worker on 4 KiB inputs"
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs" >/dev/null
    work=$(mktemp -d)
    /usr/bin/python3 bench/fuzz_corpus.py "$work/session" 16
    mkdir -p "$work/random"
    for i in $(seq 1 64); do head -c 4096 /dev/urandom >"$work/random/input-$i"; done
    echo "| Target | Inputs | Inputs a second | / 5,000 |"
    echo "|---|---|---|---|"
    for target in build-fuzz/fuzz/fuzz_*; do
        name=$(basename "$target")
        for kind in session random; do
            corpus=$work/$kind/$name
            [ "$kind" = random ] && corpus=$work/random
            [ -d "$corpus" ] || continue
            run=$(mktemp -d)
            cp "$corpus"/* "$run"/
            rate=$("$target" -max_len=4096 -max_total_time=20 -print_final_stats=1 -close_fd_mask=3 \
                "$run" 2>&1 | sed -n 's/^stat::average_exec_per_sec: *//p')
            rm -rf "$run"
            echo "| $name | 4 KiB $kind | $rate | $(awk -v r="$rate" 'BEGIN { printf "%.2f", r / 5000 }') |"
        done
    done
    rm -rf "$work"
fi

if wanted service; then
    echo "== service: status calls through enrolinkd against the direct call"
    /usr/bin/python3 bench/service_load.py build-bench/service/enrolinkd build-bench/sim/enrolink-sim \
        "$library"
    echo "== service: a call's CPU time against the smallest sd-bus service"
    /usr/bin/python3 bench/service_cost.py build-bench/service/enrolinkd \
        build-bench/bench/enrolink_minimal_status_service build-bench/sim/enrolink-sim "$library"
fi
