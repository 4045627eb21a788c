// The simulator's device as a long-running program: a request that stalls
// part way is dropped after a gap and costs no later request, and the
// request history stays bounded however many requests come.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cases.h"
#include "module_line.h"
#include "protocol/facts.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

namespace {

using vmod::Bytes;

const Bytes kStatusRequest = vmod::frame(protocol::kStatus, {});
const Bytes kStatusAnswer = vmod::reply(protocol::kStatus, vmod::kErrNone, {0x00});
// The start of a request announcing 1018 data bytes that never come.
const Bytes kStalledHeader = {0xEF, 0xAA, protocol::kStatus, 0x03, 0xFA};
const Bytes kDeleteRequest = vmod::frame(protocol::kDelete, {0x00, 0x01});
const Bytes kDeleteWithoutCheckByte(kDeleteRequest.begin(), kDeleteRequest.end() - 1);

// One write from the host, after a pause.
struct Write {
    int pause_ms;
    Bytes bytes;
};

struct StallCase : NamedCase {
    std::vector<Write> writes;
    Bytes answers;              // everything the module sends back
    std::vector<size_t> drops;  // the partial requests dropped, by size
};

class Stall : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stall, PartialRequestsAreDroppedAfterAGapAndHuntingGoesOn) {
    ModuleLine line;
    for (const Write &write : GetParam().writes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(write.pause_ms));
        line.send(write.bytes);
    }
    EXPECT_EQ(line.receive(GetParam().answers.size(), 2000), GetParam().answers);
    EXPECT_TRUE(line.wait_drops(GetParam().drops.size(), 2000));
    // Long enough for a drop that should not come to be reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * vmod::kRequestGapMs));
    EXPECT_EQ(line.drops(), GetParam().drops);
    EXPECT_EQ(line.receive(1, 0), Bytes{}) << "more answers than requests";
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Stall,
    ::testing::Values(
        StallCase{{"WholeRequestIsNotDropped"}, {{0, kStatusRequest}}, kStatusAnswer, {}},
        StallCase{{"StalledHeaderIsDropped"}, {{0, kStalledHeader}}, {}, {5}},
        StallCase{{"StalledDataIsDropped"}, {{0, kDeleteWithoutCheckByte}}, {}, {7}},
        StallCase{{"LoneFirstSyncByteIsDropped"}, {{0, {0xEF}}}, {}, {1}},
        // The request sent while the stalled one held the line is taken in
        // as its data, and found again from the stalled one's second byte.
        StallCase{{"RequestBehindAStalledOneIsAnswered"},
                  {{0, joined({kStalledHeader, kStatusRequest})}},
                  kStatusAnswer,
                  {11}},
        StallCase{{"RequestAfterTheGapIsAnswered"},
                  {{0, kStalledHeader}, {4 * vmod::kRequestGapMs, kStatusRequest}},
                  kStatusAnswer,
                  {5}},
        // Every part left after hunting on has stalled as well.
        StallCase{{"TwoStalledPartsAreBothDropped"},
                  {{0, joined({kStalledHeader, {0xEF, 0xAA, 0x00, 0x03, 0xFA}})}},
                  {},
                  {10, 5}},
        // A pause shorter than the gap is a slow line, not a stall.
        StallCase{
            {"ShortPauseInsideARequestIsWaitedFor"},
            {{0, Bytes(kStatusRequest.begin(), kStatusRequest.begin() + 3)},
             {vmod::kRequestGapMs / 5, Bytes(kStatusRequest.begin() + 3, kStatusRequest.end())}},
            kStatusAnswer,
            {}}),
    CaseName());

TEST(Stall, TheNextRequestIsAnsweredWithinOneGap) {
    ModuleLine line;
    const auto start = std::chrono::steady_clock::now();
    line.send(joined({kStalledHeader, kStatusRequest}));
    EXPECT_EQ(line.receive(kStatusAnswer.size(), 2000), kStatusAnswer);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_GE(waited, vmod::kRequestGapMs - 5);  // poll's clock may round down a little
    EXPECT_LT(waited, vmod::kRequestGapMs + 1000);
}

void ignore_signal(int /*signal*/) {}

// Sends `signal` to every thread of this process but the calling one.
void signal_other_threads(int signal) {
    DIR *tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    const long self = syscall(SYS_gettid);
    while (const dirent *task = readdir(tasks)) {
        const std::string name = task->d_name;
        if (name != "." && name != ".." && std::stol(name) != self) {
            syscall(SYS_tgkill, getpid(), std::stol(name), signal);
        }
    }
    closedir(tasks);
}

// A host's signal handler may run on the module's thread (a process-wide
// timer lands on any thread): a pause before an answer then still ends
// with the answer, after its full time.
TEST(Signals, APauseBeforeAnAnswerOutlastsHandlers) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: calls end with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    constexpr int kDelayMs = 150;
    ModuleLine line(kDelayMs);
    const auto start = std::chrono::steady_clock::now();
    line.send(kStatusRequest);
    ASSERT_TRUE(line.device().wait_requests(1, 2000));
    for (int i = 0; i < 50; ++i) {
        signal_other_threads(SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(line.receive(kStatusAnswer.size(), 2000), kStatusAnswer);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_GE(waited, kDelayMs - 5);
    sigaction(SIGALRM, &previous, nullptr);
}

TEST(History, KeepsACountAndTheLatestRequestsOnly) {
    ModuleLine line;
    const size_t sent = vmod::Device::kKeptRequests + 10;
    for (size_t i = 0; i < sent; ++i) {
        // Each request a different one, to tell them apart.
        const Bytes request = vmod::frame(protocol::kUser, {0x00, static_cast<uint8_t>(i)});
        line.send(request);
        ASSERT_EQ(line.receive(6 + 2, 2000).size(), 8u) << "request " << i;
    }
    ASSERT_TRUE(line.device().wait_requests(sent, 2000));
    EXPECT_EQ(line.device().request_count(), sent);
    EXPECT_FALSE(line.device().request(sent - vmod::Device::kKeptRequests - 1));
    ASSERT_TRUE(line.device().request(sent - vmod::Device::kKeptRequests));
    EXPECT_EQ(line.device().request(sent - vmod::Device::kKeptRequests)->data,
              (Bytes{0x00, static_cast<uint8_t>(sent - vmod::Device::kKeptRequests)}));
    ASSERT_TRUE(line.device().request(sent - 1));
    EXPECT_EQ(line.device().request(sent - 1)->raw,
              vmod::frame(protocol::kUser, {0x00, static_cast<uint8_t>(sent - 1)}));
    EXPECT_FALSE(line.device().request(sent));
    const std::vector<vmod::Frame> kept = line.device().requests();
    ASSERT_EQ(kept.size(), vmod::Device::kKeptRequests);
    EXPECT_EQ(kept.front().raw, line.device().request(sent - vmod::Device::kKeptRequests)->raw);
    EXPECT_EQ(kept.back().raw, line.device().request(sent - 1)->raw);
}

}  // namespace
