#!/usr/bin/env bash
# The main job: build everything, start the virtual module and walk the
# command-line tool through a short session against it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/simulator.sh
work=$(mktemp -d)
trap 'stop_simulator; rm -rf "$work"' EXIT

scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

cli=build/cli/enrolink
start_simulator build/sim/enrolink-sim "$work" --quiet --users "$work/users.txt"
echo "virtual module on $sim_device"

run() {
    echo
    echo "\$ enrolink $*"
    "$cli" --device "$sim_device" "$@"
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
stop_simulator
echo
echo "virtual module stopped"
