// Two ways of one call, measured in blocks that take turns in one run: per
// block, wall time and the calling thread's CPU time per call (a virtual
// module's own thread is not counted); per pair of blocks, the second way's
// cost above the first's and its ratio to the first.
//
// The module answers kAnswerDelayMs after each request: well after any
// caller's first look for the answer, and well before its first 10 ms
// polling step ends, so every call waits exactly one step. (An answer there
// at the first look skips the step, and a way doing more work could come
// out faster than the bare call.) Each call is timed: one under a step
// skipped it, and fails the run, as does a second way whose median ratio
// to the first is below 1 by more than the run's noise (check_above).
#ifndef ENROLINK_BENCH_INTERLEAVED_H
#define ENROLINK_BENCH_INTERLEAVED_H

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace bench {

constexpr int kAnswerDelayMs = 5;
constexpr double kStepSeconds = 0.010;

struct Cost {
    double wall_us = 0;
    double cpu_us = 0;
    int quick = 0;  // calls under one polling step: the step was skipped
};

inline double seconds_of(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline Cost per_call(const std::function<void()> &call, int count) {
    const double wall = seconds_of(CLOCK_MONOTONIC);
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    int quick = 0;
    for (int i = 0; i < count; ++i) {
        const double before = seconds_of(CLOCK_MONOTONIC);
        call();
        if (seconds_of(CLOCK_MONOTONIC) - before < kStepSeconds) {
            ++quick;
        }
    }
    return {(seconds_of(CLOCK_MONOTONIC) - wall) * 1e6 / count,
            (seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / count, quick};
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
    std::vector<double> ratio;  // the second's wall time per call against the first's
    int calls = 0;              // of each way, warm-up not counted
    int first_quick = 0;
    int second_quick = 0;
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
        above.ratio.push_back(b.wall_us / a.wall_us);
        above.calls += calls;
        above.first_quick += a.quick;
        above.second_quick += b.quick;
    }
    return above;
}

// A run's checks, each on a line of its own: "check: ...: ok", or
// FLATTERING on standard output and standard error.
class Checks {
  public:
    void say(bool good, const std::string &line) {
        if (good) {
            std::printf("check: %s: ok\n", line.c_str());
            return;
        }
        ++failed_;
        std::printf("FLATTERING: %s\n", line.c_str());
        (void)std::fprintf(stderr, "FLATTERING MEASUREMENT: %s\n", line.c_str());
    }
    // The exit status: 1 when any failed, with a line that says so.
    int status() const {
        if (failed_ != 0) {
            (void)std::fprintf(stderr, "%d checks failed: these figures flatter; do not use them\n",
                               failed_);
        }
        return failed_ != 0 ? 1 : 0;
    }

  private:
    int failed_ = 0;
};

// The checks of a run, each on a line of its own: no call of either way
// under one step, and the second way's median ratio to the first at least
// 1 less the noise, the first way's own spread from block to block in this
// run (what the second way adds is a few microseconds on its own path to
// the line, under that noise, so no figure can tell it closer). A failure
// says FLATTERING, on standard output and standard error; returns the exit
// status, 1 when any failed.
inline int check_above(const char *first, const char *second, const Above &above) {
    Checks checks;
    for (const auto &[name, quick] :
         {std::pair{first, above.first_quick}, std::pair{second, above.second_quick}}) {
        checks.say(quick == 0, std::string(name) + ": " + std::to_string(quick) + " of " +
                                   std::to_string(above.calls) + " calls under one 10 ms step");
    }
    char line[200];
    const double ratio = median(above.ratio);
    const auto [low, high] =
        std::minmax_element(above.first_wall_us.begin(), above.first_wall_us.end());
    const double noise = (*high - *low) / median(above.first_wall_us);
    (void)std::snprintf(line, sizeof line,
                        "%s against %s, wall per call >= 1 - %.4f (the noise): median %.4f over "
                        "%zu blocks (lowest %.4f)",
                        second, first, noise, ratio, above.ratio.size(),
                        *std::min_element(above.ratio.begin(), above.ratio.end()));
    checks.say(ratio >= 1 - noise, line);
    return checks.status();
}

// The table of `above`: min, median and max of each difference, after a
// line that says how the status query was measured.
inline void print_above(const char *heading, const Above &above, int calls, int rounds) {
    std::printf(
        "status query, %d rounds of %d calls each way, a module answering after %d ms;\n"
        "module_getStatus() takes %.1f us a call (median)\n",
        rounds, calls, kAnswerDelayMs, median(above.first_wall_us));
    auto row = [](const char *what, const std::vector<double> &values) {
        std::printf("| %s | %+.1f | %+.1f | %+.1f |\n", what,
                    *std::min_element(values.begin(), values.end()), median(values),
                    *std::max_element(values.begin(), values.end()));
    };
    std::printf("| %s | min | median | max |\n|---|---|---|---|\n", heading);
    row("wall", above.wall_us);
    row("CPU", above.cpu_us);
    std::printf("wall against module_getStatus(): %.4f (%.4f to %.4f)\n", median(above.ratio),
                *std::min_element(above.ratio.begin(), above.ratio.end()),
                *std::max_element(above.ratio.begin(), above.ratio.end()));
}

// A virtual module on a pty of its own that answers every request with a
// status reply of state 0, kAnswerDelayMs after it came.
struct StatusModule {
    common::Pty pty;
    vmod::Device device{
        pty.master(), [](const vmod::Frame &) {
            return vmod::Script{{kAnswerDelayMs, vmod::reply(protocol::kStatus, 0, {0})}};
        }};
};

}  // namespace bench

#endif
