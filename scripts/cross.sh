#!/usr/bin/env bash
# Cross-builds the library, the tools, the service and the test suite for
# another architecture on its sysroot (scripts/deps.sh cross ARCH assembles
# it) and runs the whole suite under qemu-user, the Python package's tests
# by the target's python3, then lists what was skipped under emulation and
# why.
#   scripts/cross.sh ARCH [TEST_JOBS]
#     ARCH: arm64, armhf or s390x (cmake/cross/targets)
#     TEST_JOBS: tests at once (default: the preset's 4); fewer when several
#           suites run side by side, so that the tests' time limits hold
#           under the load. The build takes the machine's processors.
# The build is build-cross-ARCH (preset cross-ARCH: optimised at -O1, the
# quickest to build and run here, with warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: scripts/cross.sh ARCH [TEST_JOBS] (ARCH: arm64, armhf or s390x)}
test_jobs=${2:-}
scripts/deps.sh cross "$arch"
cmake --preset "cross-$arch"
cmake --build --preset "cross-$arch" -j "$(nproc)"
status=0
ctest --preset "cross-$arch" ${test_jobs:+-j "$test_jobs"} || status=$?
# Each skip's reason, as the test printed it.
echo "Skipped under emulation on $arch:"
awk '/^[0-9]+\/[0-9]+ Testing: / {sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0}
     /skipped under emulation/ && !/^Command:/ && !/Regex=/ {
         sub(/.*skipped under emulation/, "skipped under emulation"); print "  " name ": " $0}' "build-cross-$arch/Testing/Temporary/LastTest.log"
exit "$status"
