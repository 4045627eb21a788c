# Sourced by the scripts that run enrolink-sim in the background:
#   start_simulator SIM WORKDIR [OPTION...]   start it; sets sim_pid and sim_device
#   stop_simulator                            stop it; does nothing when none runs
# start_simulator fails, saying why, when no device path appears within 5 s.
# (Python tests and benchmarks have the same in tests/support/simulator.py.)
sim_pid=
sim_device=

start_simulator() {
    local sim=$1 work=$2
    shift 2
    "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    local _ status
    for _ in $(seq 100); do
        # The path is whole once its line has ended.
        if IFS= read -r sim_device <"$work/sim.out"; then
            return 0
        fi
        if ! kill -0 "$sim_pid" 2>/dev/null; then
            wait "$sim_pid" && status=0 || status=$?
            sim_pid=
            echo "enrolink-sim exited (status $status) before printing its device path:" >&2
            cat "$work/sim.err" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "enrolink-sim printed no device path within 5 s:" >&2
    cat "$work/sim.err" >&2
    stop_simulator
    return 1
}

stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}
