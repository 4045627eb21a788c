// The status query through the C++ interface against the bare C call, in
// one run, on one pty against an in-process virtual module that answers at
// once: blocks of calls each way, taking turns; the median wall time per
// call of each, and the ratio.
//
//   enrolinkxx_bench [CALLS_PER_BLOCK] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "enrolink.h"
#include "enrolink.hpp"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace {

double per_call_ms(const std::function<void()> &call, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        call();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    common::Pty pty;
    const vmod::Bytes answer = vmod::reply(protocol::kStatus, 0, {0});
    vmod::Device device(pty.master(), [&](const vmod::Frame &) {
        return vmod::Script{{0, answer}};
    });
    // The Module opens the port; the C calls then use the same one.
    enrolink::Module module{pty.slave_path()};
    const std::function<void()> c_status = [] {
        if (module_getStatus() != 0) {
            std::abort();
        }
    };
    const std::function<void()> cxx_status = [&module] { module.status(); };
    std::vector<double> c_times;
    std::vector<double> cxx_times;
    (void)per_call_ms(c_status, calls / 10 + 1);  // warm up
    (void)per_call_ms(cxx_status, calls / 10 + 1);
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            c_times.push_back(per_call_ms(c_status, calls));
            cxx_times.push_back(per_call_ms(cxx_status, calls));
        } else {
            cxx_times.push_back(per_call_ms(cxx_status, calls));
            c_times.push_back(per_call_ms(c_status, calls));
        }
    }
    const double c = median(c_times);
    const double cxx = median(cxx_times);
    std::printf("status query, %d rounds of %d calls each way (medians):\n", rounds, calls);
    std::printf("| Way | Wall per call | Ratio to C | Above C |\n|---|---|---|---|\n");
    std::printf("| C module_getStatus() | %.3f ms | 1.0000 | +0 us |\n", c);
    std::printf("| C++ Module::status() | %.3f ms | %.4f | %+.0f us |\n", cxx, cxx / c,
                (cxx - c) * 1000);
    return 0;
}
