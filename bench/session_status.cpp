// The status query through a session of the session library against the
// bare module_getStatus() of the C library, in one run, on one pty against
// an in-process virtual module that answers 5 ms after each request (so that
// every call of either way waits exactly one 10 ms polling step, and the rest
// is the way's own cost): blocks of calls each way taking turns, and the
// min-max of the session's wall and CPU time per call above the C call's,
// and the checks that no call skipped its step and that the session's call
// is no faster than the C one (exit 1 if not).
//
//   enrolink_session_bench [CALLS_PER_BLOCK] [ROUNDS]
#include <cstdio>
#include <cstdlib>

#include "bench/interleaved.h"
#include "common/descriptor.h"
#include "enrolink.h"
#include "enrolink_session.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    bench::StatusModule line;
    common::Pty &pty = line.pty;
    // The session holds the lock; module_init takes none, so both open it.
    enrolink_failure why{};
    enrolink_session *session =
        enrolink_session_open(pty.slave_path().c_str(), nullptr, nullptr, &why);
    if (session == nullptr || module_init(pty.slave_path().c_str()) != 0) {
        (void)std::fprintf(stderr, "cannot open %s\n", pty.slave_path().c_str());
        return 1;
    }
    const bench::Above above = bench::compare(
        [] {
            if (module_getStatus() != 0) {
                std::abort();
            }
        },
        [session] {
            if (enrolink_session_status(session, 0) != 0) {
                std::abort();
            }
        },
        calls, rounds);
    enrolink_session_close(session);
    bench::print_above("Session above C, per call (us)", above, calls, rounds);
    return bench::check_above("module_getStatus()", "enrolink_session_status()", above);
}
