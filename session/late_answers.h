// After a failed call: what a late answer may leave on the line, and how to
// clear it. For the layers that run calls on sessions (the C++ interface,
// the service); not installed.
#ifndef ENROLINK_SESSION_LATE_ANSWERS_H
#define ENROLINK_SESSION_LATE_ANSWERS_H

#include <cstdint>

#include "enrolink_session.h"
#include "protocol/facts.h"

namespace late_answers {

// A late answer still on its way would be read as the next command's own
// answer. So read and drop what arrives until the line has been quiet this
// long; a line that never goes quiet is given up on after 20 checks (6 s).
inline constexpr uint32_t kQuietMs = 300;
inline constexpr int kMostQuietChecks = 20;

inline void discard_until_quiet(enrolink_session *session) {
    enrolink_session_discard(session);
    for (int check = 0; check < kMostQuietChecks; ++check) {
        uint8_t dropped[protocol::kReceiveBuffer];
        uint32_t count = sizeof dropped;
        if (enrolink_session_read(session, dropped, &count, kQuietMs) != 0 || count == 0) {
            return;
        }
    }
}

// What a failure may have left on the line: the rest of a bad frame, or a
// late answer. A refusal is a whole reply to this very command, and so is a
// state from the status reply; a notice of state answering an enrolment may
// still be followed by the reply.
inline bool may_leave_bytes(const enrolink_failure &failure, protocol::CommandId command) {
    switch (failure.kind) {
    case ENROLINK_KIND_MODULE_ERROR:
        return false;
    case ENROLINK_KIND_NOT_READY:
        return protocol::find_command(command)->accepts_notice;
    default:
        return true;
    }
}

}  // namespace late_answers

#endif
