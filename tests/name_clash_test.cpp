// Host programs that define their own log_print and uart_init: the library's
// internal calls must stay inside the library. Each host runs as its own
// process against the virtual module.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/descriptor.h"
#include "sim/virtual_module.h"

namespace {

using vmod::Bytes;

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n = 0; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Runs `program PORT` with its standard output and error captured. The
// output is far below a pipe's capacity, so one pipe can be drained first.
HostRun run_host(const char *program, const std::string &port) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    const bool piped = pipe(out) == 0 && pipe(err) == 0;
    common::UniqueFd out_read(out[0]);
    common::UniqueFd out_write(out[1]);
    common::UniqueFd err_read(err[0]);
    common::UniqueFd err_write(err[1]);
    if (!piped) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_read.get());
    posix_spawn_file_actions_addclose(&actions, err_read.get());
    char *const argv[] = {const_cast<char *>(program), const_cast<char *>(port.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the host holds the write ends now: reading ends when it does.
    out_write.reset();
    err_write.reset();
    HostRun run;
    if (spawned == 0) {
        run.out = read_all(out_read.get());
        run.err = read_all(err_read.get());
        waitpid(pid, &run.status, 0);
    } else {
        ADD_FAILURE() << "cannot run " << program;
    }
    return run;
}

// The library's own log of the two status queries: the first traced at
// level 4, the second refused for its state at level 2.
constexpr char kLibraryLog[] =
    "\ncmd = module_getStatus\n"
    "\n-------------send start ------------\n"
    "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t"
    "\n-------------send end -------------\n"
    "\n-------------recv start-------------\n"
    "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t"
    "\n-------------recv end -------------\n"
    "state code = 0x1\n";

constexpr char kResults[] = "module_init: 0\nmodule_getStatus: 0\nmodule_getStatus: -1\n";

struct Host {
    const char *name;
    const char *program;
    const char *own_output;  // what the host's own functions print
};

// Names the case in test listings.
void PrintTo(const Host &host, std::ostream *os) { *os << host.name; }

const Host kHosts[] = {
    {"WithoutOwnNames", ENROLINK_PLAIN_HOST, ""},
    {"WithOwnLogPrintAndUartInit", ENROLINK_NAME_CLASH_HOST,
     "host log 2: a message of the host's own\n"
     "host uart_init /dev/host-own 9600 7 E 2\n"
     "uart_init: 42\n"
     "host log_print calls: 1, host uart_init calls: 1\n"},
};

class HostNames : public ::testing::TestWithParam<Host> {};

TEST_P(HostNames, LibraryCallsStayInsideTheLibrary) {
    common::Pty pty;
    std::atomic<int> answered{0};
    vmod::Device device(pty.master(), [&](const vmod::Frame &) {
        const uint8_t state = answered++ == 0 ? 0x00 : 0x01;
        return vmod::Script{{0, vmod::reply(0x11, 0, {state})}};
    });

    const HostRun run = run_host(GetParam().program, pty.slave_path());

    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.out, std::string(kResults) + GetParam().own_output);
    EXPECT_EQ(run.err, kLibraryLog);
    const std::vector<vmod::Frame> requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const vmod::Frame &request : requests) {
        EXPECT_EQ(request.raw, (Bytes{0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11}));
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostNames, ::testing::ValuesIn(kHosts),
                         [](const ::testing::TestParamInfo<Host> &info) {
                             return info.param.name;
                         });

}  // namespace
