#!/usr/bin/env bash
# Formatting and static checks: clang-format and clang-tidy must be clean.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
clang-format --dry-run -Werror $(git ls-files '*.cpp' '*.h' '*.c')
# One clang-tidy per file, in parallel; any finding fails (WarningsAsErrors).
ls src/*.cpp sim/*.cpp cli/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p build
echo "lint clean"
