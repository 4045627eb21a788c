/*
 * Holds one row per module command with what a test needs to run it: the call itself, a good reply
 * and the result that reply gives. Tests walk the rows through command_calls() or pick one by name
 * through command_call(); both hand out views of the same table.
 */
#include "command_calls.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using vmod::Bytes;

// A user record reply to the canary-filled record's user, 0x5A5A.
Bytes user_record_reply(uint8_t id) {
    // GetUserInfo accepts only a reply for the user its record names, and a canary-filled record
    // names 0x5A5A. The result is 2 id bytes, 32 of user data and the attribute, 35 in all.
    Bytes result{CallerArea::kCanary, CallerArea::kCanary};
    result.resize(2 + 32, 'h');
    result.push_back(0x01);
    return vmod::reply(id, 0, result);
}

const std::vector<CommandCall> &table() {
    // Built on the first call and kept until the program ends, so the span and references given
    // out stay valid.
    static const std::vector<CommandCall> calls = {
        {{"Reset"},
         protocol::kReset,
         "module_recv Error",
         false,
         false,
         [](CallerArea &) { return module_reset(); },
         vmod::reply(protocol::kReset, 0),
         0},
        {{"GetStatus"},
         protocol::kStatus,
         "module_recv Error\n",
         true,
         false,
         [](CallerArea &) { return module_getStatus(); },
         vmod::reply(protocol::kStatus, 0, {0}),
         0},
        {{"Verify"},
         protocol::kVerify,
         "module_recv Error",
         false,
         false,
         [](CallerArea &area) { return module_verify(area.record()); },
         user_record_reply(protocol::kVerify),
         0},
        {{"EnrollSingle"},
         protocol::kEnroll,
         "module_recv Error",
         false,
         true,
         [](CallerArea &) { return module_enrollSingle(sample_enrolment()); },
         vmod::reply(protocol::kEnroll, 0, {0x00, 0x07}),
         7},
        {{"DeleteUser"},
         protocol::kDelete,
         "module_recv Error\n",
         true,
         false,
         [](CallerArea &) { return module_deleteUser(7); },
         vmod::reply(protocol::kDelete, 0),
         0},
        {{"DeleteAll"},
         protocol::kDeleteAll,
         "module_recv Error",
         false,
         false,
         [](CallerArea &) { return module_deleteAll(); },
         vmod::reply(protocol::kDeleteAll, 0),
         0},
        {{"GetUserInfo"},
         protocol::kUser,
         "module_recv Error",
         true,
         false,
         [](CallerArea &area) { return module_getUserInfo(area.record()); },
         user_record_reply(protocol::kUser),
         0},
        {{"GetAllUserId"},
         protocol::kUserIds,
         "module_recv Error",
         false,
         false,
         [](CallerArea &area) { return module_getAllUserId(area.bytes()); },
         vmod::reply(protocol::kUserIds, 0, {2, 0, 1, 0, 7}),
         2},
        {{"GetVersion"},
         protocol::kVersion,
         "module_recv Error",
         false,
         false,
         [](CallerArea &area) { return module_getVersion(area.bytes()); },
         vmod::reply(protocol::kVersion, 0, Bytes(32, 'v')),
         0},
    };
    return calls;
}

}  // namespace

std::span<const CommandCall> command_calls() { return table(); }

const CommandCall &command_call(const std::string &name) {
    for (const CommandCall &c : table()) {
        if (name == c.name) {
            return c;
        }
    }
    // A mistyped name in a test ends in an exception, so it cannot pass for some other row.
    throw std::invalid_argument("no command call " + name);
}

module_enroll_data sample_enrolment() {
    // The braces zero the record, so the 27 bytes of user_data after the five letters are 0
    // without a terminator being copied. The request test compares all 32 bytes.
    module_enroll_data request{};
    request.enroll_attr = 0x01;
    std::memcpy(request.user_data, "alice", 5);
    request.enroll_param1 = 0x02;
    request.enroll_param2 = 0x03;
    return request;
}
