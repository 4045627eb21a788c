#!/usr/bin/env bash
# ABI guard of the C++ interface: libenrolinkxx exports only names of the
# enrolink namespace (functions, and the type information and virtual tables
# of its exceptions), under its own SONAME, and its header compiles as C++17
# and as C++20 with every warning an error.
# NM and OBJDUMP are the target's.
# Usage: abi_check_cxx.sh LIBRARY HEADER_DIR C_HEADER_DIR CXX [NM [OBJDUMP]]
set -euo pipefail
lib=$1 include_dir=$2 c_include_dir=$3 cxx=$4 nm=${5:-nm} objdump=${6:-objdump}

exported=$("$nm" -DC --defined-only "$lib" | cut -d' ' -f2-)
outside=$(echo "$exported" | grep -Ev '^[TVW] (enrolink::|typeinfo for enrolink::|typeinfo name for enrolink::|vtable for enrolink::)' || true)
if [ -n "$outside" ]; then
    echo "exports outside the enrolink namespace:"
    echo "$outside"
    exit 1
fi
# Every public name of the header is there.
for name in 'enrolink::Module::Module(' 'enrolink::Module::status()' 'enrolink::Module::user_ids()' \
    'enrolink::set_log_handler(' 'enrolink::set_log_level(' 'enrolink::kind_name(' \
    'enrolink::checksum(' 'enrolink::Error::sent() const' 'typeinfo for enrolink::PortError' \
    'vtable for enrolink::Error'; do
    if ! echo "$exported" | grep -qF "$name"; then
        echo "not exported: $name"
        exit 1
    fi
done
# None of the C library's functions is defined here: they stay in libenrolink.
if "$nm" -D --defined-only "$lib" | grep -Eq ' (module_|uart_|log_print|set_log_level$)'; then
    echo "the C library's functions are defined in $lib"
    exit 1
fi
soname=$("$objdump" -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$soname" != "libenrolinkxx.so.1" ]; then
    echo "SONAME is '$soname', expected libenrolinkxx.so.1"
    exit 1
fi
for standard in c++17 c++20; do
    "$cxx" -std=$standard -Wall -Wextra -pedantic -Wconversion -Wshadow -Werror -fsyntax-only \
        -I "$include_dir" -I "$c_include_dir" -x c++ "$include_dir/enrolink.hpp"
done
count=$(echo "$exported" | wc -l)
echo "ABI guard: $count enrolink:: names exported, SONAME $soname, header is C++17 and C++20 clean"
