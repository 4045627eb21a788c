// Two ways of one call, measured in blocks that take turns in one run: per
// block, wall time and the calling thread's CPU time per call (a virtual
// module's own thread is not counted); per pair of blocks, the second way's
// cost above the first's.
#ifndef ENROLINK_BENCH_INTERLEAVED_H
#define ENROLINK_BENCH_INTERLEAVED_H

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/descriptor.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace bench {

struct Cost {
    double wall_us = 0;
    double cpu_us = 0;
};

inline double seconds_of(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline Cost per_call(const std::function<void()> &call, int count) {
    const double wall = seconds_of(CLOCK_MONOTONIC);
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        call();
    }
    return {(seconds_of(CLOCK_MONOTONIC) - wall) * 1e6 / count,
            (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / count};
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// What `second` costs above `first`, per call, over `rounds` pairs of blocks
// of `calls` calls (which goes first alternates), after a warm-up.
struct Above {
    std::vector<double> wall_us;
    std::vector<double> cpu_us;
    std::vector<double> first_wall_us;
};

inline Above compare(const std::function<void()> &first, const std::function<void()> &second,
                     int calls, int rounds) {
    (void)per_call(first, calls / 10 + 1);
    (void)per_call(second, calls / 10 + 1);
    Above above;
    for (int round = 0; round < rounds; ++round) {
        Cost a;
        Cost b;
        if (round % 2 == 0) {
            a = per_call(first, calls);
            b = per_call(second, calls);
        } else {
            b = per_call(second, calls);
            a = per_call(first, calls);
        }
        above.wall_us.push_back(b.wall_us - a.wall_us);
        above.cpu_us.push_back(b.cpu_us - a.cpu_us);
        above.first_wall_us.push_back(a.wall_us);
    }
    return above;
}

// The table of `above`: min, median and max of each difference, after a
// line that says how the status query was measured.
inline void print_above(const char *heading, const Above &above, int calls, int rounds) {
    std::printf(
        "status query, %d rounds of %d calls each way, a module answering after 1 ms;\n"
        "module_getStatus() takes %.1f us a call (median)\n",
        rounds, calls, median(above.first_wall_us));
    auto row = [](const char *what, const std::vector<double> &values) {
        std::printf("| %s | %+.1f | %+.1f | %+.1f |\n", what,
                    *std::min_element(values.begin(), values.end()), median(values),
                    *std::max_element(values.begin(), values.end()));
    };
    std::printf("| %s | min | median | max |\n|---|---|---|---|\n", heading);
    row("wall", above.wall_us);
    row("CPU", above.cpu_us);
}

// A virtual module on a pty of its own that answers every request with a
// status reply of state 0, 1 ms after it came.
struct StatusModule {
    common::Pty pty;
    vmod::Device device{pty.master(), [](const vmod::Frame &) {
                            return vmod::Script{{1, vmod::reply(protocol::kStatus, 0, {0})}};
                        }};
};

}  // namespace bench

#endif
