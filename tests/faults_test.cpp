// What a faulty or hostile device can do to the line, and how each call ends.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/library_messages.h"
#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

const Bytes kStatusOk = vmod::reply(protocol::kStatus, 0, {0x00});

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

    common::Pty fresh;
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
    const Bytes good = vmod::reply(protocol::kVerify, 0, Bytes(35, 0x01));
    noisy.insert(noisy.end(), good.begin(), good.end());
    answer(noisy);
    CallerArea area;
    EXPECT_EQ(module_verify(area.record()), -1);
    EXPECT_EQ(log(), "62\nmodule_recv Error");
    EXPECT_TRUE(area.untouched_from(0));
}

struct SplitCase : NamedCase {
    vmod::Script script;
    int result;
    const char *log;
};

class SplitFrame : public Faults, public ::testing::WithParamInterface<SplitCase> {};

// The status budget is 200 ms per stage: a pause inside the frame shorter
// than that costs nothing, a longer one fails the stage it falls in.
TEST_P(SplitFrame, PausesInsideTheFrame) {
    answer_script(GetParam().script);
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), GetParam().result); });
    EXPECT_EQ(log(), GetParam().log);
    EXPECT_LT(ms, 200 * 3 + 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SplitFrame,
    ::testing::Values(
        SplitCase{{"DataWithinTheBudget"},
                  {{0, {0xEF, 0xAA, 0x00, 0x00, 0x03}}, {50, {0x11, 0x00, 0x00, 0x12}}},
                  0,
                  ""},
        SplitCase{
            {"SyncPairAndHeaderSplitWithinTheBudget"},
            {{0, {0xEF}}, {60, {0xAA, 0x00}}, {60, {0x00, 0x03, 0x11}}, {60, {0x00, 0x00, 0x12}}},
            0,
            ""},
        SplitCase{{"DataBeyondTheBudget"},
                  {{0, {0xEF, 0xAA, 0x00, 0x00, 0x03}}, {600, {0x11, 0x00, 0x00, 0x12}}},
                  -1,
                  "83\nmodule_recv Error\n"}),
    CaseName());

TEST_F(Faults, LateAnswerFailsAndIsSeenByTheNextCommand) {
    answer_script({{500, kStatusOk}});
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_LT(ms, 450);
    EXPECT_EQ(log(), "56\nmodule_recv Error\n");
    clear_log();

    // The late status answer is what a following delete reads first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    answer(vmod::reply(protocol::kDelete, 0));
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
    answer(vmod::reply(protocol::kUserIds, 0, result));
    CallerArea list;
    EXPECT_EQ(module_getAllUserId(list.bytes()), 255);
    EXPECT_EQ(list.first(511), Bytes(result.begin(), result.begin() + 511));
    EXPECT_TRUE(list.untouched_from(511));
    EXPECT_EQ(log(), "");
}

TEST_F(Faults, FrameOneByteTooLargeIsRefused) {
    answer(vmod::reply(protocol::kVersion, 0, Bytes(1017, 0x31)));
    CallerArea version;
    EXPECT_EQ(module_getVersion(version.bytes()), -1);
    EXPECT_EQ(log(), "78\nmodule_recv Error");
    EXPECT_TRUE(version.untouched_from(0));
    drain_line();
    expect_works_again();
}

TEST_F(Faults, FloodOfFramesLargerThanAnyBufferIsRefused) {
    Bytes flood;
    while (flood.size() < 16384) {
        flood.insert(flood.end(), {0xEF, 0xAA, 0x00, 0xFF, 0xFF});
    }
    answer(flood);
    CallerArea area;
    const long ms = elapsed_ms([&] { EXPECT_EQ(module_getUserInfo(area.record()), -1); });
    EXPECT_EQ(log(), "78\nmodule_recv Error");
    EXPECT_TRUE(area.untouched_from(0));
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
    const Bytes frame = vmod::reply(protocol::kStatus, 0, Bytes(40, 0));
    for (uint8_t byte : frame) {
        trickle.push_back({50, {byte}});
    }
    answer_script(trickle);
    const long ms = elapsed_ms([] { EXPECT_EQ(module_getStatus(), -1); });
    EXPECT_LT(ms, 3 * 200 + 1000);
}

}  // namespace

namespace {

// Every failure of the serial layer logs a row of the message table, of the
// port kind; together they meet every port row but one (F_SETFL on a port
// just opened cannot be made to fail from outside).
TEST_F(Faults, EveryPortFailureLogsAPortRowOfTheTable) {
    auto *nowhere = reinterpret_cast<uint8_t *>(1);  // the kernel refuses it: EFAULT
    const std::string port = pty_->slave_path();
    EXPECT_EQ(uart_init(nullptr, 115200, 8, 'N', 1), -1);
    EXPECT_EQ(uart_init("/nonexistent/port", 115200, 8, 'N', 1), -1);
    EXPECT_EQ(uart_init(port.c_str(), 12345, 8, 'N', 1), -1);
    EXPECT_EQ(uart_init("/dev/null", 115200, 8, 'N', 1), -1);
    ASSERT_EQ(module_init(port.c_str()), 0);
    EXPECT_EQ(uart_write(nowhere, 4, 0), -1);
    device_->send({0x01, 0x02});
    ASSERT_TRUE(pty_->wait_queued_for_host(2, 2000));
    uint32_t count = 2;
    EXPECT_EQ(uart_read(nowhere, &count, 100), -1);

    std::set<std::string> met;
    for (const std::string &line : common::split_library_log(log())) {
        std::vector<std::string> values;
        const common::LibraryMessage *row = common::find_library_message(line, &values);
        ASSERT_NE(row, nullptr) << line;
        EXPECT_EQ(row->kind, protocol::Kind::kPort) << line;
        met.insert(row->text);
    }
    for (const protocol::Message &message : protocol::kMessages) {
        if (message.kind == protocol::Kind::kPort && !message.session_only &&
            std::strcmp(message.text, "uart_init: fcntl failed with error %s") != 0) {
            EXPECT_TRUE(met.contains(message.text)) << message.text;
        }
    }
}

// Every rate of the protocol's table is one the library sets a port to.
TEST_F(Faults, EveryRateOfTheTableOpensThePort) {
    const std::string port = pty_->slave_path();
    for (const unsigned rate : protocol::kRates) {
        EXPECT_EQ(uart_init(port.c_str(), static_cast<int>(rate), 8, 'N', 1), 0) << rate;
    }
    EXPECT_EQ(log(), "");
    ASSERT_EQ(module_init(port.c_str()), 0);
}

}  // namespace
