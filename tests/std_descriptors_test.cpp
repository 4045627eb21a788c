// A host started with standard input, output or error closed (`2>&-`, as
// daemons often are): the port must not take the free low descriptor, or log
// text would go onto the module's line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "common/descriptor.h"
#include "enrolink.h"
#include "fixture.h"

namespace {

using vmod::Bytes;

// Everything the host has written to the line so far.
Bytes written_to_line(const common::Pty &pty) {
    Bytes out;
    uint8_t chunk[512];
    for (ssize_t n = 0; (n = read(pty.master(), chunk, sizeof chunk)) > 0;) {
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

class ClosedStandardDescriptor : public ::testing::TestWithParam<int> {};

TEST_P(ClosedStandardDescriptor, LineCarriesNothingButTheRequest) {
    const int closed = GetParam();
    common::Pty pty;  // the module stays silent: nothing reads the line
    std::optional<StderrCapture> capture;
    if (closed != STDERR_FILENO) {
        capture.emplace();
    }
    set_log_level(4);
    std::fflush(nullptr);
    const common::UniqueFd saved(dup(closed));
    ASSERT_TRUE(saved.valid());
    close(closed);  // the standard descriptor itself, given back by dup2 below

    // Nothing is checked while the descriptor is closed: a failure report
    // itself could need it.
    const int opened = module_init(pty.slave_path().c_str());
    const bool still_free = fcntl(closed, F_GETFD) == -1 && errno == EBADF;
    const int status = module_getStatus();

    dup2(saved.get(), closed);
    std::clearerr(stderr);
    std::clearerr(stdout);
    set_log_level(2);

    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(still_free) << "the port took descriptor " << closed;
    EXPECT_EQ(status, -1);
    // With the trace on, every log line would have followed the request.
    EXPECT_EQ(written_to_line(pty), (Bytes{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}));
    if (capture) {
        EXPECT_NE(capture->text().find("56\nmodule_recv Error\n"), std::string::npos)
            << "the log belongs on standard error";
    }
}

std::string descriptor_name(const ::testing::TestParamInfo<int> &info) {
    static const char *const names[] = {"StandardInput", "StandardOutput", "StandardError"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptor,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         descriptor_name);

}  // namespace
