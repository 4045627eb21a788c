// A host whose thread is interrupted by signal handlers: a periodic timer
// (with and without SA_RESTART) or a burst from another thread. Budgets must
// hold, answers must be read and no call may fail because a handler ran.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

std::atomic<long> handled{0};

void count_signal(int /*signal*/) { handled.fetch_add(1, std::memory_order_relaxed); }

enum class Source { kPeriodicTimer, kBurst };

struct SignalSetup {
    const char *name;
    Source source;
    bool restart;           // SA_RESTART on the handler
    long period_us = 1000;  // kPeriodicTimer
};

// Signals aimed at the thread that built it, and only at it: the virtual
// module's thread goes on serving the line undisturbed.
class SignalsAtThisThread {
  public:
    explicit SignalsAtThisThread(const SignalSetup &setup) : setup_(setup) {
        struct sigaction action {};
        action.sa_handler = count_signal;
        action.sa_flags = setup.restart ? SA_RESTART : 0;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        if (setup.source == Source::kPeriodicTimer) {
            start_timer();
        } else {
            start_burst();
        }
    }
    ~SignalsAtThisThread() {
        if (setup_.source == Source::kPeriodicTimer) {
            timer_delete(timer_);
        } else {
            burst_.join();
        }
        sigaction(SIGALRM, &previous_, nullptr);
    }
    SignalsAtThisThread(const SignalsAtThisThread &) = delete;
    SignalsAtThisThread &operator=(const SignalsAtThisThread &) = delete;

  private:
    // Every 1 ms by default, as a host's profiler or toolkit timer might.
    void start_timer() {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        const timespec period{0, setup_.period_us * 1000};
        const itimerspec every{period, period};
        ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer_), 0);
        ASSERT_EQ(timer_settime(timer_, 0, &every, nullptr), 0);
    }

    // Signals about every 100 us from 30 ms to 90 ms after the call starts:
    // the header stage of an answer whose header comes after 100 ms.
    void start_burst() {
        const pthread_t target = pthread_self();
        burst_ = std::thread([target] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
            while (std::chrono::steady_clock::now() < end) {
                pthread_kill(target, SIGALRM);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    SignalSetup setup_;
    struct sigaction previous_ {};
    timer_t timer_{};
    std::thread burst_;
};

const Bytes kStatusRequest{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11};
const Bytes kUserInfoRequest{0xEF, 0xAA, 0x22, 0x00, 0x02, 0x00, 0x07, 0x27};

Bytes user_info_reply() {
    Bytes result{0x00, 0x07};
    const Bytes data = bytes_of("signal-proof user", 32);
    result.insert(result.end(), data.begin(), data.end());
    result.push_back(0x03);
    return vmod::reply(0x22, 0, result);
}

// One command with one way of answering, and what the host must see.
struct Exchange {
    const char *name;
    vmod::Script (*script)();
    int (*call)();
    int result;
    const char *log;
    long min_ms;  // the budget, or when the answer came
    long max_ms;  // generous: machines are noisy
    const Bytes *request;
};

int get_status() { return module_getStatus(); }

int get_user_info() {
    module_user_info info{};
    info.id_low = 0x07;
    const int result = module_getUserInfo(&info);
    if (result == 0) {
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.user_data), 17),
                  "signal-proof user");
        EXPECT_EQ(info.user_attr, 0x03);
    }
    return result;
}

const Exchange kExchanges[] = {
    {"NoAnswer", [] { return vmod::Script{}; }, get_status, -1, "56\nmodule_recv Error\n", 190,
     200 + 1500, &kStatusRequest},
    {"AnsweredAfter150ms",
     [] {
         return vmod::Script{{150, vmod::reply(0x11, 0, {0x00})}};
     },
     get_status, 0, "", 140, 150 + 1500, &kStatusRequest},
    // Sync bytes at once, the header after 100 ms, the rest 100 ms later.
    {"AnswerInThreePieces",
     [] {
         const Bytes reply = user_info_reply();
         return vmod::Script{{0, Bytes(reply.begin(), reply.begin() + 2)},
                             {100, Bytes(reply.begin() + 2, reply.begin() + 5)},
                             {100, Bytes(reply.begin() + 5, reply.end())}};
     },
     get_user_info, 0, "", 190, 200 + 1500, &kUserInfoRequest},
};

const SignalSetup kSetups[] = {
    {"Timer1msWithRestart", Source::kPeriodicTimer, true},
    {"Timer1msWithoutRestart", Source::kPeriodicTimer, false},
    {"BurstInTheHeaderStage", Source::kBurst, false},
};

// Names the cases in test listings.
void PrintTo(const SignalSetup &setup, std::ostream *os) { *os << setup.name; }
void PrintTo(const Exchange &exchange, std::ostream *os) { *os << exchange.name; }

class UnderSignals : public ModuleTest,
                     public ::testing::WithParamInterface<std::tuple<SignalSetup, Exchange>> {};

TEST_P(UnderSignals, BudgetsHoldAndAnswersAreRead) {
    const SignalSetup &setup = std::get<0>(GetParam());
    const Exchange &exchange = std::get<1>(GetParam());
    answer_script(exchange.script());
    const long before = handled.load();
    long ms = 0;
    int result = 0;
    {
        SignalsAtThisThread signals(setup);
        ms = elapsed_ms([&] { result = exchange.call(); });
    }
    const long signals = handled.load() - before;

    EXPECT_EQ(result, exchange.result);
    EXPECT_EQ(log(), exchange.log) << "no call may fail because a signal handler ran";
    EXPECT_GE(ms, exchange.min_ms);
    EXPECT_LT(ms, exchange.max_ms);
    EXPECT_EQ(request(0), *exchange.request);
    // Proof that the call really was interrupted, many times.
    EXPECT_GE(signals, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, UnderSignals,
    ::testing::Combine(::testing::ValuesIn(kSetups), ::testing::ValuesIn(kExchanges)),
    [](const ::testing::TestParamInfo<std::tuple<SignalSetup, Exchange>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Every interrupted sleep wakes a little late (the kernel's timer slack, the
// handler, the scheduler). Those delays must not add up over a budget: each
// polling step ends at its own deadline, so only the last one's lateness
// shows. A signal every 250 us stretched a 500 ms wait by about a fifth
// when each interrupted step slept its remainder again.
class SignalDrift : public ModuleTest {};

TEST_F(SignalDrift, LongBudgetUnderAFastTimerEndsOnTime) {
    constexpr uint32_t kBudgetMs = 500;
    const long before = handled.load();
    uint8_t buf[2];
    uint32_t len = sizeof buf;
    int result = 0;
    long ms = 0;
    {
        SignalsAtThisThread signals(
            {"Timer250usWithoutRestart", Source::kPeriodicTimer, false, 250});
        ms = elapsed_ms([&] { result = uart_read(buf, &len, kBudgetMs); });
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(len, sizeof buf);
    EXPECT_EQ(log(), "");
    EXPECT_GE(ms, kBudgetMs);
    EXPECT_LT(ms, kBudgetMs + 40) << "interrupted sleeps added up";
    EXPECT_GE(handled.load() - before, 1000);
}

// A write that blocks because the far end does not read yet is interrupted
// over and over; it must still deliver every byte, in order.
TEST(UartWriteUnderSignals, BlockedWriteGoesOnUntilEveryByteIsSent) {
    common::Pty pty;
    ASSERT_EQ(module_init(pty.slave_path().c_str()), 0);
    Bytes data(size_t{256} * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    Bytes got;
    std::thread reader([&] {
        // Long enough for the write to fill the line and block.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint8_t chunk[4096];
        for (int idle = 0; got.size() < data.size() && idle < 2000;) {
            const ssize_t n = read(pty.master(), chunk, sizeof chunk);
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
                idle = 0;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    StderrCapture capture;
    const long before = handled.load();
    int result = 0;
    {
        SignalsAtThisThread signals({"Timer1msWithoutRestart", Source::kPeriodicTimer, false});
        result = uart_write(data.data(), static_cast<uint32_t>(data.size()), 200);
    }
    const long signals = handled.load() - before;
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
    EXPECT_GE(signals, 20);
}

}  // namespace
