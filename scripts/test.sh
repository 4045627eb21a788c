#!/usr/bin/env bash
# Builds the library, the tools and the test suite, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default
