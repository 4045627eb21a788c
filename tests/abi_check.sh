#!/usr/bin/env bash
# ABI guard: the library exports exactly its C interface, and the public
# header compiles as C99 and as C++, its declarations the same with and
# without 64-bit file offsets and time. NM and OBJDUMP are the target's.
# Usage: abi_check.sh LIBRARY HEADER_DIR CC CXX [NM [OBJDUMP]]
set -euo pipefail
lib=$1 include_dir=$2 cc=$3 cxx=$4 nm=${5:-nm} objdump=${6:-objdump}

# The interface's names: those of the runtime package's symbols file.
expected=$(awk '/@Base/ {sub(/@Base$/, "", $1); print $1}' "$(dirname "$0")/../cmake/libenrolink1.symbols" | LC_ALL=C sort)
if [ "$(wc -l <<<"$expected")" -ne 17 ]; then
    echo "cmake/libenrolink1.symbols lists $(wc -l <<<"$expected") names; the interface has 17"
    exit 1
fi

# Every defined dynamic symbol, with its type; the export list must be exactly
# these 17 functions (type T): no C++ names, no data, nothing else.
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
if [ "$soname" != "libenrolink.so.1" ]; then
    echo "SONAME is '$soname', expected libenrolink.so.1"
    exit 1
fi

"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c "$include_dir/enrolink.h"
"$cxx" -std=c++11 -Wall -Wextra -pedantic -Werror -fsyntax-only -x c++ "$include_dir/enrolink.h"
# What the header declares, preprocessed with and without 64-bit offsets and
# time: the same text, so every record and call is the same either way.
declared() { "$cc" -std=c99 -E -P "$@" -x c "$include_dir/enrolink.h" | grep -v '^ *$'; }
if ! diff <(declared -U_FILE_OFFSET_BITS -U_TIME_BITS) \
          <(declared -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64) >/dev/null; then
    echo "the header declares something else with 64-bit offsets and time:"
    diff <(declared -U_FILE_OFFSET_BITS -U_TIME_BITS) <(declared -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64) || true
    exit 1
fi
echo "ABI guard: 17 functions exported, SONAME $soname, header is C99 and C++ clean," \
     "its declarations the same with and without 64-bit offsets and time"
