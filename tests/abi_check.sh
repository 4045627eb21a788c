#!/usr/bin/env bash
# ABI guard of a C library of the project: it exports exactly the names of
# its Debian symbols file, all plain functions, under its SONAME, and its
# public header compiles as C99 and as C++, its declarations the same with
# and without 64-bit file offsets and time. NM and OBJDUMP are the target's.
# Usage: abi_check.sh LIBRARY SYMBOLS_FILE HEADER COUNT CC CXX [NM [OBJDUMP]] [-- -IDIR...]
#   COUNT  how many names the interface has: the symbols file must list them all
set -euo pipefail
lib=$1 symbols=$2 header=$3 count=$4 cc=$5 cxx=$6 nm=${7:-nm} objdump=${8:-objdump}
shift $(($# < 8 ? $# : 8))
[ "${1:-}" = "--" ] && shift
include_flags=("$@")

# The interface's names: those of the runtime package's symbols file, whose
# first line names the SONAME.
expected=$(awk '/@Base/ {sub(/@Base$/, "", $1); print $1}' "$symbols" | LC_ALL=C sort)
want_soname=$(awk 'NR == 1 {print $1}' "$symbols")
if [ "$(wc -l <<<"$expected")" -ne "$count" ]; then
    echo "$(basename "$symbols") lists $(wc -l <<<"$expected") names; the interface has $count"
    exit 1
fi

# Every defined dynamic symbol, with its type; the export list must be exactly
# these functions (type T): no C++ names, no data, nothing else.
exported=$("$nm" -D --defined-only "$lib" | awk '{print $2, $3}' | LC_ALL=C sort -k2)
names=$(echo "$exported" | awk '{print $2}')
if [ "$names" != "$expected" ]; then
    echo "exported names differ from the interface:"
    diff <(echo "$expected") <(echo "$names") || true
    exit 1
fi
if echo "$exported" | awk '$1 != "T"' | grep -q .; then
    echo "exports that are not plain functions:"
    echo "$exported" | awk '$1 != "T"'
    exit 1
fi
soname=$("$objdump" -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$soname" != "$want_soname" ]; then
    echo "SONAME is '$soname', expected $want_soname"
    exit 1
fi

"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only "${include_flags[@]}" -x c "$header"
"$cxx" -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only "${include_flags[@]}" -x c++ "$header"
# What the header declares, preprocessed with and without 64-bit offsets and
# time: the same text, so every record and call is the same either way.
declared() { "$cc" -std=c99 -E -P "${include_flags[@]}" "$@" -x c "$header" | grep -v '^ *$'; }
if ! diff <(declared -U_FILE_OFFSET_BITS -U_TIME_BITS) \
          <(declared -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64) >/dev/null; then
    echo "the header declares something else with 64-bit offsets and time:"
    diff <(declared -U_FILE_OFFSET_BITS -U_TIME_BITS) <(declared -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64) || true
    exit 1
fi
echo "ABI guard: $count functions exported, SONAME $soname, $(basename "$header") is C99 and C++" \
     "clean, its declarations the same with and without 64-bit offsets and time"
