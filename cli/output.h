// How results are shown: for people, or as one JSON object with --json.
#ifndef ENROLINK_CLI_OUTPUT_H
#define ENROLINK_CLI_OUTPUT_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/invocation.h"
#include "common/json.h"
#include "common/library_messages.h"
#include "enrolink.hpp"

namespace cli {

// A failure the tool finds itself (a file it cannot read or write, a port
// it opens itself), told as every failure is: the main program reports it.
struct ToolFailure : std::runtime_error {
    ToolFailure(common::FailureKind failure_kind, const std::string &why)
        : std::runtime_error(why), kind(failure_kind) {}
    common::FailureKind kind;
};

// What a command prints on standard output, line end included.
// A plain confirmation: `human` for people, `json` with --json.
std::string done_text(const Invocation &inv, const std::string &human,
                      const common::JsonObject &json);
// "LEADuser 7: data "alice", attr 1", or its JSON object.
std::string user_text(const Invocation &inv, const char *lead, const enrolink::User &user);
// The ids of a user id list.
std::string user_ids_text(const Invocation &inv, const std::vector<enrolink::UserId> &ids);
// The 32 version bytes.
std::string version_bytes_text(const Invocation &inv,
                               const std::array<uint8_t, enrolink::kVersionSize> &version);

// The process's standard error stream as it was when the tool started: while
// a module call runs, the C stream `stderr` collects the library's lines, and
// what the tool says from another thread (an interrupt) must not go there.
FILE *tool_stderr();

// A failure: "enrolink: LINE" on standard error and, with --json, one object
// on standard output that tells a program the same:
// {"ok":false,"command":"info","error":{"kind":"module-error","code":5,
//  "message":"...","log":["error code = 0x5"]}}
void report_failure(const Invocation &inv, const std::string &line,
                    const common::FailureReport &failure);
// A failure as one line of standard output among results (verify --loop):
// `line` for people, or the object report_failure writes with --json.
std::string failure_line(const Invocation &inv, const std::string &line,
                         const common::FailureReport &failure);
// The same for a failure found by the tool itself: no library messages.
void report_failure(const Invocation &inv, const std::string &line, common::FailureKind kind,
                    const std::string &words);
// What report_failure would write for such a failure, to be written later
// (from a signal handler): the text for standard error, and for standard
// output ("" without --json).
std::pair<std::string, std::string> failure_texts(const Invocation &inv, const std::string &line,
                                                  common::FailureKind kind,
                                                  const std::string &words);

}  // namespace cli

#endif
