// Two modules driven at once from one C++ program: each on its own
// pseudo-terminal with an in-process virtual module that answers 1 ms after
// each request, each from a thread of its own, looping through status,
// enrol, the user id list, the user's record and its deletion, every result
// checked. The pair's wall time against one module's alone, taking turns,
// and each thread's CPU time per call.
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

double seconds_of(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A virtual module on a pty of its own, answering after 1 ms.
struct Line {
    common::Pty pty;
    std::mutex mutex;
    vmod::ModuleModel model;
    vmod::Device device{pty.master(), [this](const vmod::Frame &request) {
                            const std::lock_guard<std::mutex> hold(mutex);
                            return vmod::Script{{1, model.answer(request)}};
                        }};
};

[[noreturn]] void wrong(const std::string &module, const char *what, const std::string &name) {
    (void)std::fprintf(stderr, "wrong result: %s: %s %s\n", module.c_str(), what, name.c_str());
    std::exit(1);
}

// `loops` times through the five calls; the thread's CPU seconds.
double drive(enrolink::Module &module, const std::string &prefix, int loops) {
    const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < loops; ++i) {
        const std::string name = prefix + std::to_string(i);
        module.status();
        const enrolink::UserId id = module.enroll(name);
        const std::vector<enrolink::UserId> ids = module.user_ids();
        if (ids.size() != 1 || ids.front() != id) {
            wrong(prefix, "the id list after enrolling", name);
        }
        if (module.user(id).name() != name) {
            wrong(prefix, "the record of", name);
        }
        module.remove_user(id);
    }
    return seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const int loops = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    Line first;
    Line second;
    enrolink::Module one{first.pty.slave_path()};
    enrolink::Module two{second.pty.slave_path()};
    std::vector<double> alone;
    std::vector<double> pair;
    std::vector<double> cpu_per_call_us;
    for (int round = 0; round < rounds; ++round) {
        const double started = seconds_of(CLOCK_MONOTONIC);
        const double cpu = drive(one, "solo", loops);
        alone.push_back(seconds_of(CLOCK_MONOTONIC) - started);
        cpu_per_call_us.push_back(cpu * 1e6 / (loops * kCallsPerLoop));

        double cpu_one = 0;
        double cpu_two = 0;
        const double both_started = seconds_of(CLOCK_MONOTONIC);
        std::thread a([&] { cpu_one = drive(one, "north", loops); });
        std::thread b([&] { cpu_two = drive(two, "south", loops); });
        a.join();
        b.join();
        pair.push_back(seconds_of(CLOCK_MONOTONIC) - both_started);
        cpu_per_call_us.push_back(cpu_one * 1e6 / (loops * kCallsPerLoop));
        cpu_per_call_us.push_back(cpu_two * 1e6 / (loops * kCallsPerLoop));
    }
    std::printf(
        "%d rounds; each module %d loops of %d calls, every result checked;\n"
        "a virtual module answering 1 ms after each request\n",
        rounds, loops, kCallsPerLoop);
    std::printf("| Way | Wall (median) | Ratio |\n|---|---|---|\n");
    std::printf("| one module alone | %.3f s | 1.000 |\n", median(alone));
    std::printf("| two modules at once, a thread each | %.3f s | %.3f |\n", median(pair),
                median(pair) / median(alone));
    std::printf("CPU per call of a calling thread: %.1f us (median), %.1f to %.1f us\n",
                median(cpu_per_call_us),
                *std::min_element(cpu_per_call_us.begin(), cpu_per_call_us.end()),
                *std::max_element(cpu_per_call_us.begin(), cpu_per_call_us.end()));
    return 0;
}
