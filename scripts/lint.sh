#!/usr/bin/env bash
# Formatting and static checks: clang-format and clang-tidy must be clean on
# every C and C++ file of the project, its headers included.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh dev
# Compile commands of every target (the benchmarks too), nothing built.
cmake --preset lint >/dev/null
# File names go NUL-separated from git to the tools, so no name is split.
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.c' | xargs -0 clang-format --dry-run -Werror

# A text matched as itself in a POSIX extended regular expression.
regex_literal() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g'; }

# clang-tidy matches its header filter against each header's absolute path,
# so no fixed pattern can tell the project's headers from the rest wherever
# it is checked out. The filter is made here: the source folder the compile
# commands name, then any top-level folder in which git tracks C or C++
# files. Every header of the project is checked, also in a checkout whose
# path holds "/src/"; the system's headers are not, nor is the build's
# generated protocol/facts.h (build-lint/ is no tracked folder: that header
# is written by protocol/generate.cmake, which is where its layout changes).
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' build-lint/CMakeCache.txt)
folders=$(git ls-files '*.cpp' '*.h' '*.c' | sed -n 's|/.*||p' | sort -u |
    while read -r folder; do regex_literal "$folder"; echo; done | paste -sd '|')
header_filter="^$(regex_literal "$source_dir")/($folders)/"

# One clang-tidy per source file, in parallel; any finding fails (WarningsAsErrors).
git ls-files -z 'src/*.cpp' 'session/*.cpp' 'common/*.cpp' 'bus/*.cpp' 'cxx/*.cpp' 'diagnostics/*.cpp' 'sim/*.cpp' 'cli/*.cpp' 'service/*.cpp' 'tests/*.cpp' 'tests/*.c' \
    'fuzz/*.cpp' 'bench/*.cpp' |
    xargs -0 -P "$(nproc)" -n 1 clang-tidy --quiet -p build-lint --header-filter="$header_filter"
echo "lint clean"
