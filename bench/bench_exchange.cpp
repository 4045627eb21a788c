// What one exchange costs: round trips through a real pty against an
// in-process virtual module that answers at once, and the check byte alone.
//
// Per call: wall time ("Time"), CPU time of the calling thread ("CPU"; the
// module's thread is not counted), and the 10 ms polling steps the library
// slept ("poll_steps", counted by interposing clock_nanosleep).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/descriptor.h"
#include "enrolink.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace {

std::atomic<long> sleeps{0};

}  // namespace

// Counts the library's polling steps and passes every sleep on. Each step
// sleeps to its own deadline on the monotonic clock; a step cut short by a
// signal sleeps to the same deadline again, which is not a new step.
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec *request,
                               timespec *remaining) {
    using real_fn = int (*)(clockid_t, int, const timespec *, timespec *);
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    static thread_local timespec last_deadline{};
    if (clock == CLOCK_MONOTONIC && (flags & TIMER_ABSTIME) != 0 &&
        (request->tv_sec != last_deadline.tv_sec || request->tv_nsec != last_deadline.tv_nsec)) {
        last_deadline = *request;
        sleeps.fetch_add(1, std::memory_order_relaxed);
    }
    return real(clock, flags, request, remaining);
}

namespace {

// User and system CPU time of the calling thread, in microseconds.
struct ThreadCpu {
    double user_us;
    double sys_us;
};

ThreadCpu thread_cpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto microseconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {microseconds(usage.ru_utime), microseconds(usage.ru_stime)};
}

void report_cpu_split(benchmark::State &state, const ThreadCpu &before) {
    const ThreadCpu after = thread_cpu();
    state.counters["user_us"] =
        benchmark::Counter(after.user_us - before.user_us, benchmark::Counter::kAvgIterations);
    state.counters["sys_us"] =
        benchmark::Counter(after.sys_us - before.sys_us, benchmark::Counter::kAvgIterations);
}

// A module on a pty that answers every request with the same bytes.
class InstantModule {
  public:
    explicit InstantModule(vmod::Bytes answer)
        : answer_(std::move(answer)), device_(pty_.master(), [this](const vmod::Frame &) {
              return vmod::Script{{0, answer_}};
          }) {
        if (module_init(pty_.slave_path().c_str()) != 0) {
            std::abort();
        }
    }

  private:
    vmod::Bytes answer_;
    common::Pty pty_;
    vmod::Device device_;
};

template <typename Call>
void round_trips(benchmark::State &state, const vmod::Bytes &answer, size_t answer_frame_bytes,
                 Call call) {
    set_log_level(2);
    InstantModule module(answer);
    const long before = sleeps.load();
    const ThreadCpu cpu_before = thread_cpu();
    for (auto _ : state) {
        if (call() < 0) {
            state.SkipWithError("the command failed");
            break;
        }
    }
    report_cpu_split(state, cpu_before);
    state.counters["poll_steps"] = benchmark::Counter(static_cast<double>(sleeps.load() - before),
                                                      benchmark::Counter::kAvgIterations);
    state.counters["answer_bytes"] = static_cast<double>(answer_frame_bytes);
}

void BM_GetStatus(benchmark::State &state) {
    const vmod::Bytes answer = vmod::reply(protocol::kStatus, 0, {0x00});
    round_trips(state, answer, answer.size(), [] { return module_getStatus(); });
}

std::atomic<long> timer_signals{0};

void count_timer_signal(int /*signal*/) { timer_signals.fetch_add(1, std::memory_order_relaxed); }

// A 1 ms periodic timer signal aimed at the calling thread, its handler
// installed without SA_RESTART, as a host's profiler or toolkit timer might.
class TimerSignal {
  public:
    TimerSignal() {
        struct sigaction action {};
        action.sa_handler = count_timer_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        const itimerspec every_ms{{0, 1'000'000}, {0, 1'000'000}};
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0 ||
            timer_settime(timer_, 0, &every_ms, nullptr) != 0) {
            std::abort();
        }
    }
    ~TimerSignal() {
        timer_delete(timer_);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    TimerSignal(const TimerSignal &) = delete;
    TimerSignal &operator=(const TimerSignal &) = delete;

  private:
    timer_t timer_{};
    struct sigaction previous_ {};
};

// The same status query while a 1 ms timer signal interrupts it.
void BM_GetStatusUnderTimerSignal(benchmark::State &state) {
    const vmod::Bytes answer = vmod::reply(0x11, 0, {0x00});
    const long signals_before = timer_signals.load();
    {
        TimerSignal timer;
        round_trips(state, answer, answer.size(), [] { return module_getStatus(); });
    }
    state.counters["signals"] =
        benchmark::Counter(static_cast<double>(timer_signals.load() - signals_before),
                           benchmark::Counter::kAvgIterations);
}

void BM_GetUserInfo(benchmark::State &state) {
    vmod::Bytes result{0x00, 0x07};
    result.resize(2 + 32, 'u');
    result.push_back(0x01);
    const vmod::Bytes answer = vmod::reply(protocol::kUser, 0, result);
    round_trips(state, answer, answer.size(), [] {
        module_user_info info{};
        info.id_low = 0x07;
        return module_getUserInfo(&info);
    });
}

void BM_GetAllUserId255(benchmark::State &state) {
    vmod::Bytes result{255};
    for (uint16_t id = 1; id <= 255; ++id) {
        vmod::put_be16(&result, id);
    }
    const vmod::Bytes answer = vmod::reply(protocol::kUserIds, 0, result);
    round_trips(state, answer, answer.size(), [] {
        uint8_t list[511];
        return module_getAllUserId(list);
    });
}

// The largest frame a host accepts: 1018 data bytes through all three stages.
void BM_LargestFrame(benchmark::State &state) {
    const vmod::Bytes answer = vmod::reply(protocol::kVersion, 0, vmod::Bytes(1016, 'v'));
    round_trips(state, answer, answer.size(), [] {
        uint8_t version[32];
        return module_getVersion(version);
    });
}

// The floor: the same system calls as one status exchange, made directly on
// the pty without the library (one write, four queue checks, one 10 ms sleep,
// three reads).
void BM_SystemCallFloor(benchmark::State &state) {
    const vmod::Bytes answer = vmod::reply(protocol::kStatus, 0, {0x00});
    common::Pty pty;
    vmod::Device device(pty.master(), [&](const vmod::Frame &) {
        return vmod::Script{{0, answer}};
    });
    const common::UniqueFd port(open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY));
    const int fd = port.get();
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    const vmod::Bytes request = vmod::frame(protocol::kStatus, {});
    uint8_t buffer[16];
    const ThreadCpu cpu_before = thread_cpu();
    for (auto _ : state) {
        int queued = 0;
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            state.SkipWithError("write");
            break;
        }
        ioctl(fd, FIONREAD, &queued);
        usleep(10000);
        for (size_t want : {2, 3, 4}) {
            ioctl(fd, FIONREAD, &queued);
            if (read(fd, buffer, want) != static_cast<ssize_t>(want)) {
                state.SkipWithError("read");
            }
        }
    }
    report_cpu_split(state, cpu_before);
}

// A 10 ms sleep alone: how much CPU time the wake-up itself is charged.
void BM_SleepOnly(benchmark::State &state) {
    const ThreadCpu cpu_before = thread_cpu();
    for (auto _ : state) {
        usleep(10000);
    }
    report_cpu_split(state, cpu_before);
}

void BM_Checksum1KiB(benchmark::State &state) {
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 31);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(module_checksum(data.data(), static_cast<uint32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_GetStatus)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetStatusUnderTimerSignal)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetUserInfo)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_GetAllUserId255)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LargestFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SystemCallFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SleepOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Checksum1KiB);

BENCHMARK_MAIN();
