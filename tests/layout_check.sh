#!/usr/bin/env bash
# The header's records are the module's bytes, 35 to a record, with and
# without 64-bit file offsets and time: both probes print the same layout,
# and it is the one the module's frames have.
# Usage: layout_check.sh PROBE_WITH_64_BIT_FLAGS PROBE_WITHOUT
set -euo pipefail
expected="module_enroll_data.enroll_attr 0 1
module_enroll_data.user_data 1 32
module_enroll_data.enroll_param1 33 1
module_enroll_data.enroll_param2 34 1
module_enroll_data 35
module_user_info.id_high 0 1
module_user_info.id_low 1 1
module_user_info.user_data 2 32
module_user_info.user_attr 34 1
module_user_info 35"
wide_all=$("$1")
plain_all=$("$2")
echo "with the build's flags: $(head -n 1 <<<"$wide_all"); without: $(head -n 1 <<<"$plain_all")"
case "$(head -n 1 <<<"$wide_all")" in
    "off_t 8 time_t 8") ;;
    *) echo "the build's flags do not give 64-bit off_t and time_t"; exit 1 ;;
esac
wide=$(tail -n +2 <<<"$wide_all")
plain=$(tail -n +2 <<<"$plain_all")
if [ "$wide" != "$expected" ]; then
    echo "the records with 64-bit offsets and time differ from the module's layout:"
    diff <(echo "$expected") <(echo "$wide") || true
    exit 1
fi
if [ "$plain" != "$wide" ]; then
    echo "the records without 64-bit offsets and time differ:"
    diff <(echo "$wide") <(echo "$plain") || true
    exit 1
fi
echo "records: module_enroll_data and module_user_info 35 bytes each, the same with and without 64-bit offsets and time"
