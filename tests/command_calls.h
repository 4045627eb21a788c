// The nine commands as a host calls them: one row each, for the tests that
// run every command alike, over the real library or over its core alone.
#ifndef ENROLINK_TESTS_COMMAND_CALLS_H
#define ENROLINK_TESTS_COMMAND_CALLS_H

#include <functional>
#include <span>
#include <string>

#include "caller_area.h"
#include "cases.h"
#include "enrolink.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

struct CommandCall : NamedCase {
    protocol::CommandId id;
    const char *recv_error;
    bool short_budget;  // a silent module is waited out only for these
    bool accepts_notice;
    // Calls the command with the caller's buffer or record in `area`;
    // allocates nothing itself.
    std::function<int(CallerArea &area)> call;
    vmod::Bytes good_answer;  // a reply the call takes (for a canary-filled area)
    int good_result;
};

std::span<const CommandCall> command_calls();
const CommandCall &command_call(const std::string &name);

// The enrolment request the calls send.
module_enroll_data sample_enrolment();

#endif
