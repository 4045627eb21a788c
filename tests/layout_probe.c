/* The header's records as this compiler lays them out: first the sizes of
 * off_t and time_t this build has ("off_t 8 time_t 8"), then one line per
 * field, "record.field offset size", and one per record, "record size".
 * Built twice, with the build's 64-bit file offsets and time and without
 * them (layout_check.sh). */
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "enrolink.h"

#define FIELD(record, field)                                                    \
    printf("%s.%s %u %u\n", #record, #field, (unsigned)offsetof(record, field), \
           (unsigned)sizeof(((record *)0)->field))
#define RECORD(record) printf("%s %u\n", #record, (unsigned)sizeof(record))

int main(void) {
    printf("off_t %u time_t %u\n", (unsigned)sizeof(off_t), (unsigned)sizeof(time_t));
    FIELD(module_enroll_data, enroll_attr);
    FIELD(module_enroll_data, user_data);
    FIELD(module_enroll_data, enroll_param1);
    FIELD(module_enroll_data, enroll_param2);
    RECORD(module_enroll_data);
    FIELD(module_user_info, id_high);
    FIELD(module_user_info, id_low);
    FIELD(module_user_info, user_data);
    FIELD(module_user_info, user_attr);
    RECORD(module_user_info);
    return 0;
}
