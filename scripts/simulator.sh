# Sourced by the scripts that run enrolink-sim in the background:
#   start_simulator SIM [OPTION...]   start it; sets sim_pid, sim_device and sim_control
#   stop_simulator                    stop it; does nothing when none runs
# Both through the package's simulator helper, the one the Python tests use
# (python/enrolink/testing.py, run by its path: the standard library only,
# none of the package's libraries): start_simulator returns once the
# simulator has printed its pty's path, read from a pipe, and fails, the
# helper saying why (with the simulator's log), when it has not within 10 s
# (100 s when ENROLINK_EMULATOR names an emulator). sim_pid is the helper's:
# it stops the simulator when it gets SIGTERM.
sim_pid=
sim_device=
sim_control=
sim_fd=
simulator_helper=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/python/enrolink/testing.py

start_simulator() {
    exec {sim_fd}< <(exec /usr/bin/python3 -I "$simulator_helper" "$@" </dev/null)
    sim_pid=$!
    if IFS= read -r -u "$sim_fd" sim_device && IFS= read -r -u "$sim_fd" sim_control; then
        return 0
    fi
    stop_simulator
    return 1
}

stop_simulator() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
    if [ -n "$sim_fd" ]; then
        exec {sim_fd}<&-
        sim_fd=
    fi
}
