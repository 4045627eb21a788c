#!/usr/bin/env bash
# The main job: build everything, start the virtual module and walk the
# command-line tool through a short session against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

sim=build/sim/enrolink-sim
cli=build/cli/enrolink
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$sim" --quiet --users "$work/users.txt" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
    [ -s "$work/sim.out" ] && break
    sleep 0.05
done
device=$(head -n 1 "$work/sim.out")
echo "virtual module on $device"

run() {
    echo
    echo "\$ enrolink $*"
    "$cli" --device "$device" "$@"
}
run status
run version
run enroll --name alice --attr 1
run enroll --name bob
run users
run info 1
run verify
run delete 1
run users
run --json users
echo
echo "virtual module stopped"
