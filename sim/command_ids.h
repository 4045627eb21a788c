// The module's commands, by the id a request carries in its msgId. The
// tests, the benchmarks and the fuzz target name commands by these.
#ifndef ENROLINK_SIM_COMMAND_IDS_H
#define ENROLINK_SIM_COMMAND_IDS_H

#include <cstdint>

namespace vmod {

enum CommandId : uint8_t {
    kReset = 0x10,
    kStatus = 0x11,
    kVerify = 0x12,
    kEnrol = 0x1D,
    kDeleteUser = 0x20,
    kDeleteAll = 0x21,
    kUserInfo = 0x22,
    kUserList = 0x24,
    kVersion = 0x30,
};

}  // namespace vmod

#endif
