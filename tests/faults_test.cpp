// What a faulty or hostile device can do to the line, and how each call ends.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

constexpr uint8_t kCanary = 0x5A;

const Bytes kStatusOk = vmod::reply(0x11, 0, {0x00});

class Faults : public ModuleTest {
  protected:
    // Discards what the line holds until nothing more comes.
    void drain_line() {
        for (int quiet = 0, rounds = 0; quiet < 5 && rounds < 500; ++rounds) {
            uart_clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            quiet = pty_->queued_for_host() == 0 ? quiet + 1 : 0;
        }
        ASSERT_EQ(pty_->queued_for_host(), 0);
    }

    // The library still works: a fresh status query succeeds.
    void expect_works_again() {
        clear_log();
        answer(kStatusOk);
        EXPECT_EQ(module_getStatus(), 0) << log();
    }
};

TEST_F(Faults, HangUpMidFrameFailsWithinTheBudget) {
    answer({0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11});
    auto call = std::async(std::launch::async,
                           [] { return elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); }); });
    ASSERT_TRUE(device_->wait_requests(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device_->stop();
    pty_->hang_up();
    const long ms = call.get();
    EXPECT_LT(ms, 3 * 200 + 1000);
    // The hung-up line gives up the rest of the frame: stage 3 fails.
    EXPECT_EQ(log(), "83\nmodule_recv Error\n");
}

TEST_F(Faults, AfterAHangUpANewPortWorks) {
    device_->stop();
    pty_->hang_up();
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "uart write failed with error Input/output error\n56\nmodule_recv Error\n");

    vmod::Pty fresh;
    vmod::Device device(fresh.master(), [](const vmod::Frame &) {
        return vmod::Script{{0, kStatusOk}};
    });
    ASSERT_EQ(module_init(fresh.slave_path().c_str()), 0);
    EXPECT_EQ(module_getStatus(), 0);
}

TEST_F(Faults, GarbageBeforeAFrameIsRefusedAndStaysQueued) {
    Bytes noisy{0x00, 0x13, 0x37};
    noisy.insert(noisy.end(), kStatusOk.begin(), kStatusOk.end());
    answer(noisy);
    EXPECT_EQ(module_getStatus(), -1);
    EXPECT_EQ(log(), "62\nmodule_recv Error\n");
    // There is no hunting for the sync bytes: the rest waits in the port.
    ASSERT_TRUE(device_->wait_requests(1, 1000));
    EXPECT_EQ(pty_->queued_for_host(), static_cast<int>(noisy.size() - 2));
    drain_line();
    expect_works_again();
}

TEST_F(Faults, GarbageBeforeAVerificationAnswerIsRefused) {
    Bytes noisy{0x42};
    const Bytes good = vmod::reply(0x12, 0, Bytes(35, 0x01));
    noisy.insert(noisy.end(), good.begin(), good.end());
    answer(noisy);
    module_user_info record;
    std::memset(&record, kCanary, sizeof record);
    EXPECT_EQ(module_verify(&record), -1);
    EXPECT_EQ(log(), "62\nmodule_recv Error");
    EXPECT_EQ(record.id_high, kCanary);
}

struct SplitCase {
    const char *name;
    int pause_ms;
    int result;
    const char *log;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class SplitFrame : public Faults, public ::testing::WithParamInterface<SplitCase> {};

// The status budget is 200 ms per stage; the data arrives after a pause.
TEST_P(SplitFrame, PauseInsideTheFrame) {
    answer_script(
        {{0, {0xEF, 0xAA, 0x00, 0x00, 0x03}}, {GetParam().pause_ms, {0x11, 0x00, 0x00, 0x12}}});
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), GetParam().result); });
    EXPECT_EQ(log(), GetParam().log);
    EXPECT_LT(ms, 200 * 3 + 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SplitFrame,
    ::testing::Values(SplitCase{"WithinTheBudget", 50, 0, ""},
                      SplitCase{"BeyondTheBudget", 600, -1, "83\nmodule_recv Error\n"}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

TEST_F(Faults, LateAnswerFailsAndIsSeenByTheNextCommand) {
    answer_script({{500, kStatusOk}});
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_LT(ms, 450);
    EXPECT_EQ(log(), "56\nmodule_recv Error\n");
    clear_log();

    // The late status answer is what a following delete reads first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    answer(vmod::reply(0x20, 0));
    EXPECT_EQ(module_deleteUser(3), -1);
    EXPECT_EQ(log(), "msgId Error\n");
    // Its own answer follows; let it come before the line is drained.
    ASSERT_TRUE(device_->wait_requests(2, 1000));
    drain_line();
    expect_works_again();
}

TEST_F(Faults, LargestFrameIsAccepted) {
    Bytes result{255};
    for (int i = 0; i < 255; ++i) {
        result.push_back(0x00);
        result.push_back(static_cast<uint8_t>(i));
    }
    result.resize(1016, 0xCC);  // with id and error code: 1018 data bytes
    answer(vmod::reply(0x24, 0, result));
    uint8_t list[600];
    std::memset(list, kCanary, sizeof list);
    EXPECT_EQ(module_getAllUserId(list), 255);
    EXPECT_EQ(list[510], 254);
    EXPECT_EQ(list[511], kCanary);
    EXPECT_EQ(log(), "");
}

TEST_F(Faults, FrameOneByteTooLargeIsRefused) {
    answer(vmod::reply(0x30, 0, Bytes(1017, 0x31)));
    uint8_t version[32];
    std::memset(version, kCanary, sizeof version);
    EXPECT_EQ(module_getVersion(version), -1);
    EXPECT_EQ(log(), "78\nmodule_recv Error");
    EXPECT_EQ(version[0], kCanary);
    drain_line();
    expect_works_again();
}

TEST_F(Faults, FloodOfFramesLargerThanAnyBufferIsRefused) {
    Bytes flood;
    while (flood.size() < 16384) {
        flood.insert(flood.end(), {0xEF, 0xAA, 0x00, 0xFF, 0xFF});
    }
    answer(flood);
    module_user_info record;
    std::memset(&record, kCanary, sizeof record);
    record.id_high = 0;
    record.id_low = 1;
    const module_user_info before = record;
    const long ms = elapsed_ms([&] { EXPECT_EQ(module_getUserInfo(&record), -1); });
    EXPECT_EQ(log(), "78\nmodule_recv Error");
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_LT(ms, 3 * 300 + 1000);
    device_->stop();  // stop flooding
    drain_line();
    vmod::Device device(pty_->master(), [](const vmod::Frame &) {
        return vmod::Script{{0, kStatusOk}};
    });
    EXPECT_EQ(module_getStatus(), 0);
}

TEST_F(Faults, EndlessTrickleCannotHoldACallPastThreeBudgets) {
    // One byte every 50 ms: each stage gets something and never all of it.
    vmod::Script trickle;
    const Bytes frame = vmod::reply(0x11, 0, Bytes(40, 0));
    for (uint8_t byte : frame) {
        trickle.push_back({50, {byte}});
    }
    answer_script(trickle);
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_LT(ms, 3 * 200 + 1000);
}

}  // namespace
