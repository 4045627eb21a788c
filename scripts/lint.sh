#!/usr/bin/env bash
# Formatting and static checks: clang-format and clang-tidy must be clean on
# every C and C++ file of the project.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dev
# Compile commands of every target (the benchmarks too), nothing built.
cmake --preset lint >/dev/null
# File names go NUL-separated from git to the tools, so no name is split.
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror
# One clang-tidy per source file, in parallel; any finding fails (WarningsAsErrors).
git ls-files -z 'src/*.cpp' 'common/*.cpp' 'diagnostics/*.cpp' 'sim/*.cpp' 'cli/*.cpp' 'tests/*.cpp' 'tests/*.c' \
    'fuzz/*.cpp' 'bench/*.cpp' |
    xargs -0 -P "$(nproc)" -n 1 clang-tidy --quiet -p build-lint
echo "lint clean"
