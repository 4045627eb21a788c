#!/usr/bin/env bash
# The main job: build the library and the tools (no tests: the install
# preset), start the virtual module and walk the command-line tool through a
# short session against it. Needs only a compiler, CMake, help2man,
# libsystemd's headers and python3 (scripts/simulator.sh's helper, which
# starts the virtual module and waits for its pty through a pipe).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/simulator.sh
work=$(mktemp -d)
trap 'stop_simulator; rm -rf "$work"' EXIT

scripts/deps.sh build
cmake --preset install >/dev/null
cmake --build --preset install -j "$(nproc)" >/dev/null

cli=build-install/cli/enrolink
start_simulator build-install/sim/enrolink-sim --quiet --users "$work/users.txt"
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
