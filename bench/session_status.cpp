// The status query through a session of the session library against the
// bare module_getStatus() of the C library, in one run, on one pty against
// an in-process virtual module that answers 1 ms after each request (so that
// every call of either way waits exactly one 10 ms polling step, and the rest
// is the way's own cost). Blocks of calls each way take turns; for each
// adjacent pair of blocks, the session's wall and CPU time per call above the
// C call's. Prints the min-max of those differences, and the medians.
//
//   enrolink_session_bench [CALLS_PER_BLOCK] [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "common/descriptor.h"
#include "enrolink.h"
#include "enrolink_session.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace {

struct Cost {
    double wall_us = 0;
    double cpu_us = 0;
};

double seconds_of(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Per call, of `count` calls: wall time, and the calling thread's CPU time
// (the virtual module's thread is not counted).
Cost per_call(const std::function<void()> &call, int count) {
    const double wall = seconds_of(CLOCK_MONOTONIC);
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        call();
    }
    return {(seconds_of(CLOCK_MONOTONIC) - wall) * 1e6 / count,
            (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / count};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_row(const char *what, const std::vector<double> &values) {
    std::printf("| %s | %+.1f | %+.1f | %+.1f |\n", what,
                *std::min_element(values.begin(), values.end()), median(values),
                *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    common::Pty pty;
    const vmod::Bytes answer = vmod::reply(protocol::kStatus, 0, {0});
    vmod::Device device(pty.master(), [&](const vmod::Frame &) {
        return vmod::Script{{1, answer}};
    });
    // The session holds the lock; module_init takes none, so both open it.
    enrolink_failure why{};
    enrolink_session *session =
        enrolink_session_open(pty.slave_path().c_str(), nullptr, nullptr, &why);
    if (session == nullptr || module_init(pty.slave_path().c_str()) != 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.slave_path().c_str());
        return 1;
    }
    const std::function<void()> c_status = [] {
        if (module_getStatus() != 0) {
            std::abort();
        }
    };
    const std::function<void()> session_status = [session] {
        if (enrolink_session_status(session, 0) != 0) {
            std::abort();
        }
    };
    (void)per_call(c_status, calls / 10 + 1);  // warm up
    (void)per_call(session_status, calls / 10 + 1);
    std::vector<double> wall_above;
    std::vector<double> cpu_above;
    std::vector<double> c_wall;
    for (int round = 0; round < rounds; ++round) {
        Cost c;
        Cost s;
        if (round % 2 == 0) {
            c = per_call(c_status, calls);
            s = per_call(session_status, calls);
        } else {
            s = per_call(session_status, calls);
            c = per_call(c_status, calls);
        }
        wall_above.push_back(s.wall_us - c.wall_us);
        cpu_above.push_back(s.cpu_us - c.cpu_us);
        c_wall.push_back(c.wall_us);
    }
    enrolink_session_close(session);
    std::printf(
        "status query, %d rounds of %d calls each way, a module answering after 1 ms;\n"
        "module_getStatus() takes %.1f us a call (median)\n",
        rounds, calls, median(c_wall));
    std::printf("| Session above C, per call (us) | min | median | max |\n|---|---|---|---|\n");
    print_row("wall", wall_above);
    print_row("CPU", cpu_above);
    return 0;
}
