// What a storm of timer signals does to the library's waits, as a host sees
// it: a single-threaded process with a 1 ms setitimer() and a SIGALRM
// handler installed without SA_RESTART, as a profiler or a toolkit's timer
// would set up.
//
// Usage: enrolink_signal_storm DEVICE ROUNDS LIBRARY...
//
// DEVICE is a module that answers a fixed 5 ms after each request
// (enrolink-sim --delay 5), so that every status query waits exactly one
// 10 ms polling step: answering at once, a query whose first look for the
// answer is put off by a signal finds it there and skips the step, and the
// storm would flatter. Each LIBRARY (a
// path to libenrolink.so) is loaded on its own; in every round each one
// makes, in turn and in an order that rotates:
//   - a block of status queries on DEVICE, quiet and under the storm;
//   - one status query on a pty of its own that nobody answers (its 200 ms
//     budget runs out), quiet and under the storm.
// It prints the medians per call and, as medians of each round's ratio, storm
// against quiet for each library and each library against the first. Then
// its check: no status query under one step (a failure says FLATTERING and
// exits 1). Storm against quiet is not held to at least 1: it has come out
// at 0.998 with no step skipped, the storm waking the process every
// millisecond (a quiet 10 ms sleep may wake later, from a deeper idle
// state; that is a guess, not measured).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/interleaved.h"
#include "common/descriptor.h"

namespace {

constexpr int kCallsPerBlock = 20;
constexpr double kStepSeconds = 0.010;

// Status queries under one polling step: each one skipped it.
int quick_calls = 0;

volatile sig_atomic_t signals_seen = 0;

void count_signal(int /*signal*/) { signals_seen = signals_seen + 1; }

// The library's functions, from one copy of it.
struct Library {
    std::string path;
    int (*module_init)(const char *);
    int (*module_getStatus)();
    void (*set_log_level)(int);
};

Library load(const std::string &path) {
    // RTLD_LOCAL and a path: two builds of the same library load side by side.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        (void)std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        std::exit(1);
    }
    auto symbol = [&](const char *name) {
        void *found = dlsym(handle, name);
        if (found == nullptr) {
            (void)std::fprintf(stderr, "%s has no %s\n", path.c_str(), name);
            std::exit(1);
        }
        return found;
    };
    Library library{path, reinterpret_cast<int (*)(const char *)>(symbol("module_init")),
                    reinterpret_cast<int (*)()>(symbol("module_getStatus")),
                    reinterpret_cast<void (*)(int)>(symbol("set_log_level"))};
    library.set_log_level(1);  // the no-answer case's failure lines are expected
    return library;
}

// A 1 ms interval timer for the life of the object.
class Storm {
  public:
    explicit Storm(bool on) : on_(on) {
        if (!on_) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        const itimerval every_ms{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every_ms, nullptr);
    }
    ~Storm() {
        if (on_) {
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
        }
    }
    Storm(const Storm &) = delete;
    Storm &operator=(const Storm &) = delete;

  private:
    bool on_;
};

double seconds_per_call(const Library &library, int calls, bool storm, int expected) {
    const Storm timer(storm);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto before = std::chrono::steady_clock::now();
        if (library.module_getStatus() != expected) {
            (void)std::fprintf(stderr, "%s: unexpected status result\n", library.path.c_str());
            std::exit(1);
        }
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() <
            kStepSeconds) {
            ++quick_calls;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median over the rounds of each round's value against its reference
// in the same round: neighbours in time share the machine's mood.
double median_ratio(const std::vector<double> &values, const std::vector<double> &reference) {
    std::vector<double> ratios;
    for (size_t i = 0; i < values.size() && i < reference.size(); ++i) {
        ratios.push_back(values[i] / reference[i]);
    }
    return median(ratios);
}

// One row of measurements: per library, its values over the rounds.
struct Row {
    const char *name;
    std::vector<std::vector<double>> values;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        (void)std::fprintf(stderr, "usage: %s DEVICE ROUNDS LIBRARY...\n", argv[0]);
        return 2;
    }
    const std::string device = argv[1];
    const int rounds = std::atoi(argv[2]);
    std::vector<Library> libraries;
    for (int i = 3; i < argc; ++i) {
        libraries.push_back(load(argv[i]));
    }
    // A line nobody answers.
    const common::UniqueFd silent(posix_openpt(O_RDWR | O_NOCTTY));
    if (silent.get() < 0 || grantpt(silent.get()) != 0 || unlockpt(silent.get()) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    const std::string silent_path = ptsname(silent.get());

    const size_t count = libraries.size();
    Row rows[] = {{"status, quiet", {}},
                  {"status, 1 ms setitimer storm", {}},
                  {"no answer (200 ms budget), quiet", {}},
                  {"no answer (200 ms budget), 1 ms setitimer storm", {}}};
    for (Row &row : rows) {
        row.values.resize(count);
    }
    long storm_signals = 0;
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < count; ++turn) {
            const size_t which = (turn + static_cast<size_t>(round)) % count;
            const Library &library = libraries[which];
            for (const bool storm : {round % 2 == 0, round % 2 != 0}) {
                const long before = signals_seen;
                if (library.module_init(device.c_str()) != 0) {
                    return 1;
                }
                rows[storm ? 1 : 0].values[which].push_back(
                    seconds_per_call(library, kCallsPerBlock, storm, 0));
                if (library.module_init(silent_path.c_str()) != 0) {
                    return 1;
                }
                rows[storm ? 3 : 2].values[which].push_back(
                    seconds_per_call(library, 1, storm, -1));
                storm_signals += signals_seen - before;
            }
        }
    }
    std::printf("%d rounds, interleaved; medians per call; %ld storm signals in all\n", rounds,
                storm_signals);
    std::printf("| Library | Case | Per call | Storm / quiet | / first library |\n");
    std::printf("|---|---|---|---|---|\n");
    for (size_t which = 0; which < count; ++which) {
        for (size_t r = 0; r < 4; ++r) {
            const std::vector<double> &values = rows[r].values[which];
            std::printf("| %s | %s | %.3f ms | %.4f | %.4f |\n", libraries[which].path.c_str(),
                        rows[r].name, median(values) * 1e3,
                        median_ratio(values, rows[r & ~size_t{1}].values[which]),
                        median_ratio(values, rows[r].values[0]));
        }
    }

    bench::Checks checks;
    const int status_calls = rounds * 2 * kCallsPerBlock * static_cast<int>(count);
    checks.say(quick_calls == 0, "status: " + std::to_string(quick_calls) + " of " +
                                     std::to_string(status_calls) + " calls under one 10 ms step");
    return checks.status();
}
