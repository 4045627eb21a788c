// The simulator runs for hours: its resident size must not grow with the
// number of requests. A program of its own, so that AddressSanitizer's
// quarantine of freed memory, which would look like growth, can be kept
// small here without weakening the other tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "module_line.h"
#include "protocol/facts.h"
#include "sim/virtual_module.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENROLINK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ENROLINK_ASAN 1
#endif

#ifdef ENROLINK_ASAN
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=1"; }
#endif

namespace {

// The resident size in bytes, as the kernel counts it.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Sends `count` status requests, a batch at a time, and reads every answer.
void status_requests(ModuleLine &line, int count) {
    constexpr int kBatch = 100;
    const vmod::Bytes request = vmod::frame(protocol::kStatus, {});
    const vmod::Bytes answer = vmod::reply(protocol::kStatus, 0, {0x00});
    vmod::Bytes batch;
    for (int i = 0; i < kBatch; ++i) {
        batch.insert(batch.end(), request.begin(), request.end());
    }
    for (int sent = 0; sent < count; sent += kBatch) {
        line.send(batch);
        ASSERT_EQ(line.receive(answer.size() * kBatch, 5000).size(), answer.size() * kBatch);
    }
}

TEST(Memory, ResidentSizeStaysFlatOver100000Requests) {
    ModuleLine line;
    status_requests(line, 30000);  // the allocator's pools settle
    const long before = resident_bytes();
    status_requests(line, 100000);
    const long grown = resident_bytes() - before;
    ASSERT_TRUE(line.device().wait_requests(130000, 2000));
    // Keeping every request grew it by about 10 MB here (13 MB under
    // AddressSanitizer); bounded, it grows by well under 1 MB (up to about
    // 2.5 MB under AddressSanitizer while its allocator settles).
    EXPECT_LT(grown, 4L << 20) << "grew by " << grown << " bytes";
}

}  // namespace
