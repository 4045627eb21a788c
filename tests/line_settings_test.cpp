// Someone else changes the line's settings between two commands (a second
// program, an administrator's stty, a modem prober, the pty's far end): the
// next command must still end within its budget, never block in a read.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <future>
#include <utility>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

const Bytes kStatusOk = vmod::reply(0x11, 0, {0x00});

// What `stty sane` does to a raw line: canonical mode, echo, signals.
void like_stty_sane(termios *settings) {
    settings->c_lflag |= ICANON | ISIG | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
    settings->c_iflag |= BRKINT | ICRNL | IMAXBEL;
    settings->c_oflag |= OPOST | ONLCR;
}

void vmin_one(termios *settings) { settings->c_cc[VMIN] = 1; }

// Reads wait for 5 bytes, then up to 25.5 s between bytes.
void vmin_five_with_longest_byte_timer(termios *settings) {
    settings->c_cc[VMIN] = 5;
    settings->c_cc[VTIME] = 255;
}

struct LineChange {
    const char *name;
    void (*change)(termios *);
    vmod::Script (*answer)();
    const char *log;
};

// Names the case in test listings.
void PrintTo(const LineChange &c, std::ostream *os) { *os << c.name; }

const LineChange kChanges[] = {
    {"CanonicalModeNoAnswer", like_stty_sane, [] { return vmod::Script{}; },
     "56\nmodule_recv Error\n"},
    {"VminOneNoAnswer", vmin_one, [] { return vmod::Script{}; }, "56\nmodule_recv Error\n"},
    // The sync bytes and one header byte: the header stage ends with 1 of 3
    // bytes queued, which the last read takes at once.
    {"VminFiveAnswerStopsInTheHeader", vmin_five_with_longest_byte_timer,
     [] {
         return vmod::Script{{0, {0xEF, 0xAA, 0x00}}};
     },
     "83\nmodule_recv Error\n"},
};

class LineChangedBehindTheHost : public ModuleTest,
                                 public ::testing::WithParamInterface<LineChange> {};

TEST_P(LineChangedBehindTheHost, NextStatusEndsWithinItsBudget) {
    answer(kStatusOk);
    ASSERT_EQ(module_getStatus(), 0);

    // A second descriptor on the same pty changes the line.
    termios raw{};
    ASSERT_EQ(tcgetattr(pty_->held_slave(), &raw), 0);
    termios changed = raw;
    GetParam().change(&changed);
    ASSERT_EQ(tcsetattr(pty_->held_slave(), TCSANOW, &changed), 0);

    answer_script(GetParam().answer());
    auto call = std::async(std::launch::async, [] {
        int result = 0;
        const long ms = elapsed_ms([&] { result = module_getStatus(); });
        return std::make_pair(result, ms);
    });
    if (call.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the status query is still blocked after 3 s";
        device_->stop();
        pty_->hang_up();  // releases the blocked read
        call.wait();
        return;
    }
    const auto [result, ms] = call.get();
    EXPECT_EQ(result, -1);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(log(), GetParam().log);

    // Once the line is raw again, commands work as before.
    ASSERT_EQ(tcsetattr(pty_->held_slave(), TCSANOW, &raw), 0);
    clear_log();
    answer(kStatusOk);
    EXPECT_EQ(module_getStatus(), 0) << log();
    EXPECT_EQ(log(), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, LineChangedBehindTheHost, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<LineChange> &info) {
                             return info.param.name;
                         });

}  // namespace
