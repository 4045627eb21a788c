// Two modules driven at once from one C++ program: each on its own
// pseudo-terminal with an in-process virtual module that answers 5 ms after
// each request (so that every call waits exactly one 10 ms polling step),
// each from a thread of its own, looping through status, enrol, the user id
// list, the user's record and its deletion, every result checked. The
// pair's wall time against one module's alone, taking turns (which goes
// first alternates), and each thread's CPU time per call.
//
// Every call is timed: one under a step skipped it. The pair cannot take
// less time than one alone, but its work runs in parallel, so the median of
// the rounds' ratios is held to 1 less the spread of the alone rounds (this
// run's noise). Either failing says FLATTERING and exits 1.
//
//   enrolink_two_modules_bench [LOOPS] [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptor.h"
#include "enrolink.hpp"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

namespace {

constexpr int kCallsPerLoop = 5;
constexpr int kAnswerDelayMs = 5;
constexpr double kStepSeconds = 0.010;

double seconds_of(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A virtual module on a pty of its own, answering after kAnswerDelayMs.
struct Line {
    common::Pty pty;
    std::mutex mutex;
    vmod::ModuleModel model;
    vmod::Device device{pty.master(), [this](const vmod::Frame &request) {
                            const std::lock_guard<std::mutex> hold(mutex);
                            return vmod::Script{{kAnswerDelayMs, model.answer(request)}};
                        }};
};

[[noreturn]] void wrong(const std::string &module, const char *what, const std::string &name) {
    (void)std::fprintf(stderr, "wrong result: %s: %s %s\n", module.c_str(), what, name.c_str());
    std::exit(1);
}

// One thread's loops: its CPU seconds, and its calls under one step.
struct Driven {
    double cpu = 0;
    int quick = 0;
};

// `call`'s result, its time counted in `quick` when under one step.
template <typename Call>
auto timed(int *quick, Call call) {
    const double started = seconds_of(CLOCK_MONOTONIC);
    auto result = call();
    if (seconds_of(CLOCK_MONOTONIC) - started < kStepSeconds) {
        ++*quick;
    }
    return result;
}

// `loops` times through the five calls.
Driven drive(enrolink::Module &module, const std::string &prefix, int loops) {
    Driven driven;
    int *quick = &driven.quick;
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < loops; ++i) {
        const std::string name = prefix + std::to_string(i);
        (void)timed(quick, [&] {
            module.status();
            return 0;
        });
        const enrolink::UserId id = timed(quick, [&] { return module.enroll(name); });
        const std::vector<enrolink::UserId> ids = timed(quick, [&] { return module.user_ids(); });
        if (ids.size() != 1 || ids.front() != id) {
            wrong(prefix, "the id list after enrolling", name);
        }
        if (timed(quick, [&] { return module.user(id); }).name() != name) {
            wrong(prefix, "the record of", name);
        }
        (void)timed(quick, [&] {
            module.remove_user(id);
            return 0;
        });
    }
    driven.cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu;
    return driven;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const int loops = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    Line first;
    Line second;
    enrolink::Module one{first.pty.slave_path()};
    enrolink::Module two{second.pty.slave_path()};
    std::vector<double> alone;
    std::vector<double> pair;
    std::vector<double> cpu_per_call_us;
    int quick = 0;
    int calls = 0;
    auto count = [&](const Driven &driven) {
        cpu_per_call_us.push_back(driven.cpu * 1e6 / (loops * kCallsPerLoop));
        quick += driven.quick;
        calls += loops * kCallsPerLoop;
    };
    auto solo = [&] {
        const double started = seconds_of(CLOCK_MONOTONIC);
        const Driven driven = drive(one, "solo", loops);
        alone.push_back(seconds_of(CLOCK_MONOTONIC) - started);
        count(driven);
    };
    auto both = [&] {
        Driven north;
        Driven south;
        const double started = seconds_of(CLOCK_MONOTONIC);
        std::thread a([&] { north = drive(one, "north", loops); });
        std::thread b([&] { south = drive(two, "south", loops); });
        a.join();
        b.join();
        pair.push_back(seconds_of(CLOCK_MONOTONIC) - started);
        count(north);
        count(south);
    };
    (void)drive(one, "warm", loops / 10 + 1);
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            solo();
            both();
        } else {
            both();
            solo();
        }
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < pair.size(); ++i) {
        ratios.push_back(pair[i] / alone[i]);
    }
    auto lowest = [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
    };
    auto highest = [](const std::vector<double> &v) {
        return *std::max_element(v.begin(), v.end());
    };
    std::printf(
        "%d rounds; each module %d loops of %d calls, every result checked;\n"
        "a virtual module answering %d ms after each request; median (lowest to highest)\n",
        rounds, loops, kCallsPerLoop, kAnswerDelayMs);
    std::printf("| Way | Wall | Against one alone |\n|---|---|---|\n");
    std::printf("| one module alone | %.3f (%.3f to %.3f) s | 1 |\n", median(alone), lowest(alone),
                highest(alone));
    std::printf(
        "| two modules at once, a thread each | %.3f (%.3f to %.3f) s | %.4f (%.4f to %.4f) |\n",
        median(pair), lowest(pair), highest(pair), median(ratios), lowest(ratios), highest(ratios));
    std::printf("CPU per call of a calling thread: %.1f us (median), %.1f to %.1f us\n",
                median(cpu_per_call_us), lowest(cpu_per_call_us), highest(cpu_per_call_us));

    int failed = 0;
    auto say = [&failed](bool good, const char *line) {
        if (good) {
            std::printf("check: %s: ok\n", line);
            return;
        }
        ++failed;
        std::printf("FLATTERING: %s\n", line);
        (void)std::fprintf(stderr, "FLATTERING MEASUREMENT: %s\n", line);
    };
    char line[200];
    (void)std::snprintf(line, sizeof line, "every thread: %d of %d calls under one 10 ms step",
                        quick, calls);
    say(quick == 0, line);
    const double noise = (highest(alone) - lowest(alone)) / median(alone);
    (void)std::snprintf(line, sizeof line,
                        "two modules at once against one alone, wall >= 1 - %.4f (the noise): "
                        "median %.4f over %zu rounds (lowest %.4f)",
                        noise, median(ratios), ratios.size(), lowest(ratios));
    say(median(ratios) >= 1 - noise, line);
    if (failed != 0) {
        (void)std::fprintf(stderr, "%d checks failed: these figures flatter; do not use them\n",
                           failed);
    }
    return failed != 0 ? 1 : 0;
}
