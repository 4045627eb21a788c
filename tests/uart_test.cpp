/*
 * Runs the library's line functions against pseudo-terminals: the library opens the slave side and
 * the test plays the module at the master side. Settings are checked twice, as handed to tcsetattr
 * and as the pty kept them. The transfer functions take no handle, so a test that moves bytes
 * first puts its own pty under the library with uart_init or module_init. The later tests measure
 * time limits, suspend the output or hang the line up, and check the result, the log and how long
 * the call took.
 */
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <thread>

#include "common/line_rates.h"
#include "enrolink.h"
#include "fixture.h"
#include "poll_probe.h"
#include "protocol/facts.h"
#include "support/emulation.h"
#include "tcsetattr_probe.h"

namespace {

// Descriptors of this process that are open on `path`.
std::vector<int> fds_open_on(const std::string &path) {
    std::vector<int> found;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir)) {
        // readlink() does not end its result with a zero; the cleared buffer and the size one
        // short of it do.
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // The entries "." and ".." are no links, so readlink() fails on them and std::stoi is not
        // reached with a name that is no number.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) {
            found.push_back(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    return found;
}

// The library's descriptor on the pty: the one that is not the pty's own.
int library_fd(const common::Pty &pty) {
    for (int fd : fds_open_on(pty.slave_path())) {
        if (fd != pty.held_slave()) {
            return fd;
        }
    }
    // -1 tells that the library has no descriptor on this pty, which the tests of closing rely on.
    return -1;
}

termios settings_kept_by(const common::Pty &pty) {
    termios kept{};
    // Settings belong to the terminal, not to one descriptor, so the pty's own slave descriptor
    // shows what the library set through another.
    EXPECT_EQ(tcgetattr(pty.held_slave(), &kept), 0);
    return kept;
}

// ---- Line settings: a fresh pty per case ----

TEST(UartInit, RawLineAt115200EightNoneOne) {
    common::Pty pty;
    // The record is kept for the whole process, so what earlier tests and the setting up of this
    // pty left there has to go first.
    forget_tcsetattr_calls();
    ASSERT_EQ(uart_init(pty.slave_path().c_str(), 115200, 8, 'N', 1), 0);

    const std::vector<termios> calls = tcsetattr_calls();
    // A successful init makes two calls. UartRefused shows that the first comes before the data
    // size and parity are judged, so the finished settings are in the last one.
    ASSERT_EQ(calls.size(), 2u);
    const termios &last = calls.back();
    EXPECT_EQ(last.c_cflag, static_cast<tcflag_t>(CLOCAL | CREAD | B115200 | CS8));
    EXPECT_EQ(last.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(last.c_oflag, 0u);
    EXPECT_EQ(last.c_lflag, 0u);
    // With VMIN and VTIME both 0 a read returns at once with whatever is queued; the waiting is
    // left to uart_read and its budget.
    EXPECT_EQ(last.c_cc[VMIN], 0);
    EXPECT_EQ(last.c_cc[VTIME], 0);

    const termios kept = settings_kept_by(pty);
    EXPECT_EQ(cfgetospeed(&kept), static_cast<speed_t>(B115200));
    // CSTOPB and CRTSCTS are in the mask to show that they are clear: one stop bit and no hardware
    // flow control.
    EXPECT_EQ(kept.c_cflag & (CLOCAL | CREAD | CSTOPB | CRTSCTS),
              static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(kept.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(kept.c_oflag, 0u);
    EXPECT_EQ(kept.c_lflag, 0u);
    EXPECT_EQ(kept.c_cc[VMIN], 0);
    EXPECT_EQ(kept.c_cc[VTIME], 0);
}

TEST(UartInit, ModuleInitIsTheSameLine) {
    common::Pty pty;
    forget_tcsetattr_calls();
    ASSERT_EQ(module_init(pty.slave_path().c_str()), 0);
    const std::vector<termios> calls = tcsetattr_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().c_cflag, static_cast<tcflag_t>(CLOCAL | CREAD | B115200 | CS8));
}

struct LineCase : NamedCase {
    int baud;
    int data_bits;
    char parity;
    speed_t speed;
    tcflag_t cflag;  // exactly, as handed to the final tcsetattr
    tcflag_t iflag;
};

class UartLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(UartLine, SetsSizeParityAndSpeed) {
    const LineCase &c = GetParam();
    if (c.speed == B921600) {
        SKIP_UNDER_EMULATION(
            "qemu-user translates no line speed above 460800 between the program and "
            "the kernel: B921600 set reads back as speed 0");
    }
    common::Pty pty;
    forget_tcsetattr_calls();
    // The stop bits are given as 2 here and as 1 in the other tests, and CSTOPB has to stay clear
    // either way.
    ASSERT_EQ(uart_init(pty.slave_path().c_str(), c.baud, c.data_bits, c.parity, 2), 0);

    const std::vector<termios> calls = tcsetattr_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().c_cflag, static_cast<tcflag_t>(CLOCAL | CREAD | c.speed | c.cflag));
    EXPECT_EQ(calls.back().c_iflag, c.iflag);

    // The pty keeps speed, PARODD, CSTOPB and the input flags as written.
    const termios kept = settings_kept_by(pty);
    EXPECT_EQ(cfgetispeed(&kept), c.speed);
    EXPECT_EQ(kept.c_cflag & PARODD, c.cflag & PARODD);
    EXPECT_EQ(kept.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(kept.c_iflag, c.iflag);
}

// The parity letter counts in both cases. Even parity sets PARENB, odd adds PARODD, and both turn
// on INPCK so that received parity is checked; 'S' gives the same flags as no parity.
INSTANTIATE_TEST_SUITE_P(
    Settings, UartLine,
    ::testing::Values(
        LineCase{{"EvenLower"}, 9600, 8, 'e', B9600, CS8 | PARENB, IGNPAR | INPCK},
        LineCase{{"EvenSevenBits"}, 19200, 7, 'E', B19200, CS7 | PARENB, IGNPAR | INPCK},
        LineCase{{"OddUpper"}, 57600, 8, 'O', B57600, CS8 | PARENB | PARODD, IGNPAR | INPCK},
        LineCase{{"OddLower"}, 300, 7, 'o', B300, CS7 | PARENB | PARODD, IGNPAR | INPCK},
        LineCase{{"SpaceUpper"}, 921600, 8, 'S', B921600, CS8, IGNPAR},
        LineCase{{"NoneLower"}, 230400, 8, 'n', B230400, CS8, IGNPAR}),
    CaseName());

struct RefusedCase : NamedCase {
    int baud;
    int data_bits;
    char parity;
    const char *log;
    size_t writes_before_refusal;  // tcsetattr calls made before the check
};

class UartRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(UartRefused, FailsClosesAndKeepsTheSlot) {
    const RefusedCase &c = GetParam();
    // A port that works is opened first, so that there is something for the refused call to leave
    // in place.
    common::Pty working;
    ASSERT_EQ(uart_init(working.slave_path().c_str(), 115200, 8, 'N', 1), 0);
    common::Pty pty;
    forget_tcsetattr_calls();
    StderrCapture capture;

    EXPECT_EQ(uart_init(pty.slave_path().c_str(), c.baud, c.data_bits, c.parity, 1), -1);
    EXPECT_EQ(capture.text(), c.log);
    EXPECT_EQ(tcsetattr_calls().size(), c.writes_before_refusal);
    EXPECT_EQ(library_fd(pty), -1) << "the refused port stays open";

    // The earlier port is still the library's.
    const uint8_t ping[] = {0x01, 0x02};
    // uart_write takes no port, so these bytes show which one the library still uses: they must
    // come out at the first pty.
    ASSERT_EQ(uart_write(ping, sizeof ping, 0), 0);
    uint8_t got[2] = {};
    for (int i = 0; i < 100 && read(working.master(), got, sizeof got) != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got[0], 0x01);
    EXPECT_EQ(got[1], 0x02);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UartRefused,
    ::testing::Values(
        // An unknown rate is refused before the line is touched.
        RefusedCase{{"Rate600"},
                    600,
                    8,
                    'N',
                    "Baudrate fail!current = 600\nuart_init: set uart parameter failed\n",
                    0},
        RefusedCase{{"NineDataBits"}, 115200, 9, 'N', "uart_init: set uart parameter failed\n", 1},
        RefusedCase{{"ParityX"}, 115200, 8, 'x', "uart_init: set uart parameter failed\n", 1}),
    CaseName());

// The tools' rate table (protocol/protocol.json) is the library's: of the
// rates termios names, uart_init takes exactly the ones the table lists.
TEST(UartInit, TakesExactlyTheProtocolsRates) {
    for (const common::TermiosRate &termios : common::termios_rates()) {
        const unsigned rate = termios.rate;
        const bool listed = std::find(std::begin(protocol::kRates), std::end(protocol::kRates),
                                      rate) != std::end(protocol::kRates);
        common::Pty pty;
        StderrCapture capture;
        // Comparing success with being listed catches both errors, a rate taken that the table
        // lacks and a listed one refused.
        EXPECT_EQ(uart_init(pty.slave_path().c_str(), static_cast<int>(rate), 8, 'N', 1) == 0,
                  listed)
            << rate << " baud: " << capture.text();
    }
}

TEST(UartInit, MissingPathLogsTheSystemError) {
    StderrCapture capture;
    EXPECT_EQ(uart_init("/nonexistent/ttyX", 115200, 8, 'N', 1), -1);
    EXPECT_EQ(capture.text(),
              "uart_init: unable to open device /nonexistent/ttyX, error is No such file or "
              "directory\n");
}

TEST(UartInit, NullPathFailsWithoutStoppingTheHost) {
    StderrCapture capture;
    EXPECT_EQ(uart_init(nullptr, 115200, 8, 'N', 1), -1);
    EXPECT_EQ(module_init(nullptr), -1);
    // Both calls log the same line under the name uart_init, so a null path given to module_init
    // ends in the same check.
    EXPECT_EQ(capture.text(), "uart_init: no device path given\nuart_init: no device path given\n");
}

TEST(UartInit, SecondInitClosesTheReplacedPort) {
    common::Pty first;
    common::Pty second;
    ASSERT_EQ(module_init(first.slave_path().c_str()), 0);
    // Without this check the -1 expected later would prove nothing, as the port might not have
    // been open at all.
    ASSERT_NE(library_fd(first), -1);
    ASSERT_EQ(module_init(second.slave_path().c_str()), 0);
    EXPECT_EQ(library_fd(first), -1);
    EXPECT_NE(library_fd(second), -1);
}

TEST(UartInit, PortIsClosedOnExec) {
    common::Pty pty;
    ASSERT_EQ(module_init(pty.slave_path().c_str()), 0);
    const int fd = library_fd(pty);
    ASSERT_NE(fd, -1);
    // This flag belongs to the descriptor and is read with F_GETFD, while O_NONBLOCK below belongs
    // to the open file and is read with F_GETFL.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Neither a read nor a write waits in the call: a read takes only what is
    // queued, a write that finds the line full waits under its time limit.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// ---- Transfers ----

class UartTransfer : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(module_init(pty_.slave_path().c_str()), 0); }

    void module_sends(const vmod::Bytes &bytes) {
        ASSERT_EQ(write(pty_.master(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        // The bytes must be queued on the library's side before a test goes on; otherwise the
        // result of a read or a clear would depend on timing.
        ASSERT_TRUE(pty_.wait_queued_for_host(static_cast<int>(bytes.size()), 200));
    }

    common::Pty pty_;
};

TEST_F(UartTransfer, WriteSendsEveryByte) {
    // 300 bytes run through all 256 values and start again at 0. Among them is 0x0A, which a line
    // with output processing could send as two bytes.
    vmod::Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(uart_write(data.data(), static_cast<uint32_t>(data.size()), 200), 0);
    vmod::Bytes got;
    for (int i = 0; i < 200 && got.size() < data.size(); ++i) {
        uint8_t chunk[512];
        const ssize_t n = read(pty_.master(), chunk, sizeof chunk);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(got, data);
}

TEST_F(UartTransfer, WriteOfNothingSucceeds) {
    EXPECT_EQ(uart_write(nullptr, 0, 0), 0);
    uint8_t byte;
    // The master side does not block, so -1 is how an empty line shows here.
    EXPECT_EQ(read(pty_.master(), &byte, 1), -1) << "nothing may reach the line";
}

TEST_F(UartTransfer, ReadsTheWholeCountWhenQueued) {
    module_sends({1, 2, 3, 4, 5, 6});
    uint8_t buf[8] = {};
    // The length goes both ways: the count wanted on the way in, the count received on the way
    // out. Of six bytes queued five are taken, and the sixth must stay for the next read.
    uint32_t len = 5;
    EXPECT_EQ(uart_read(buf, &len, 100), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(buf[4], 5);
    EXPECT_EQ(buf[5], 0) << "read more than asked";
    EXPECT_EQ(pty_.queued_for_host(), 1);
}

TEST_F(UartTransfer, ReturnsThePartThatArrivedWhenTheBudgetEnds) {
    module_sends({7, 8, 9});
    uint8_t buf[5] = {};
    uint32_t len = 5;
    const long ms = elapsed_ms([&] { EXPECT_EQ(uart_read(buf, &len, 50), 0); });
    // A part counts as success, so a caller has to look at the length to learn that 3 of 5 bytes
    // came.
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(buf[2], 9);
    EXPECT_GE(ms, 40);
}

TEST_F(UartTransfer, WaitsForBytesThatArriveLater) {
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const uint8_t bytes[] = {0xEF, 0xAA};
        (void)!write(pty_.master(), bytes, sizeof bytes);
    });
    uint8_t buf[2] = {};
    uint32_t len = 2;
    EXPECT_EQ(uart_read(buf, &len, 1000), 0);
    // The thread uses the pty of this test and has to end before the pty does.
    late.join();
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(buf[1], 0xAA);
}

struct SilentCase : NamedCase {
    uint32_t budget_ms;
    // The shortest wait accepted may lie under the budget, 20 for 25 and 90 for 100, but a budget
    // of 0 still has to wait 10.
    long min_ms;
};

class UartSilent : public ::testing::TestWithParam<SilentCase> {
  protected:
    void SetUp() override { ASSERT_EQ(module_init(pty_.slave_path().c_str()), 0); }
    common::Pty pty_;
};

TEST_P(UartSilent, FailsQuietlyAfterTheBudget) {
    const SilentCase &c = GetParam();
    StderrCapture capture;
    uint8_t buf[4];
    uint32_t len = 4;
    const long ms = elapsed_ms([&] { EXPECT_EQ(uart_read(buf, &len, c.budget_ms), -1); });
    // When nothing came, the length keeps the count asked for and is not set to 0; the return
    // value alone tells the failure.
    EXPECT_EQ(len, 4u);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.min_ms + 1000);
    EXPECT_EQ(capture.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Budgets, UartSilent,
                         ::testing::Values(SilentCase{{"ZeroActsAsTen"}, 0, 10},
                                           SilentCase{{"NotAMultipleOfTen"}, 25, 20},
                                           SilentCase{{"Hundred"}, 100, 90}),
                         CaseName());

TEST_F(UartTransfer, ReadOfNothingReturnsAtOnce) {
    uint8_t buf[1];
    uint32_t len = 0;
    // The large budget makes a mistaken wait plain: a read that waited it out would take 5
    // seconds.
    const long ms = elapsed_ms([&] { EXPECT_EQ(uart_read(buf, &len, 5000), 0); });
    EXPECT_EQ(len, 0u);
    EXPECT_LT(ms, 1000);
}

TEST_F(UartTransfer, ClearDiscardsPendingInput) {
    module_sends({1, 2, 3});
    ASSERT_EQ(pty_.queued_for_host(), 3);
    uart_clear();
    EXPECT_EQ(pty_.queued_for_host(), 0);
}

TEST_F(UartTransfer, WriteToAHungUpLineFailsWithItsReason) {
    pty_.hang_up();
    StderrCapture capture;
    const uint8_t byte = 1;
    EXPECT_EQ(uart_write(&byte, 1, 0), -1);
    EXPECT_EQ(capture.text(), "uart write failed with error Input/output error\n");
}

// ---- Writing to a line that takes nothing ----

struct SuspendedCase : NamedCase {
    int rate;
    uint32_t bytes;
    // Rounded up to whole milliseconds: 6 bytes are 60 bits, 0.52 ms at 115200, so 1; 12 bytes are
    // 120 bits, 100 ms at 1200.
    long line_ms;  // what the bytes take at the rate, 10 bits each
};

class UartSuspended : public ::testing::TestWithParam<SuspendedCase> {};

// Another program suspended the output (tcflow TCOOFF): a write waits for
// its bytes' time on the line and the margin, then fails; once the output
// is resumed the line works again.
TEST_P(UartSuspended, WriteFailsAfterItsTimeOnTheLine) {
    const SuspendedCase &c = GetParam();
    common::Pty pty;
    ASSERT_EQ(uart_init(pty.slave_path().c_str(), c.rate, 8, 'N', 1), 0);
    // The suspension applies to the terminal, so setting it through the pty's own descriptor also
    // stops what the library writes.
    ASSERT_EQ(tcflow(pty.held_slave(), TCOOFF), 0);
    const std::vector<uint8_t> data(c.bytes, 0x55);
    StderrCapture capture;
    const long ms = elapsed_ms([&] { EXPECT_EQ(uart_write(data.data(), c.bytes, 200), -1); });
    EXPECT_EQ(capture.text(), "uart write failed with error Connection timed out\n");
    // The wait grows with the bytes and the rate, so the slow case must hold out about 99 ms
    // longer than the fast one.
    const long limit = c.line_ms + protocol::kWriteMarginMs;
    EXPECT_GE(ms, limit - 5);
    EXPECT_LT(ms, limit + 500);

    ASSERT_EQ(tcflow(pty.held_slave(), TCOON), 0);
    EXPECT_EQ(uart_write(data.data(), c.bytes, 200), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartSuspended,
                         ::testing::Values(SuspendedCase{{"StatusRequestAt115200"}, 115200, 6, 1},
                                           SuspendedCase{{"TwelveBytesAt1200"}, 1200, 12, 100}),
                         CaseName());

// A far end that takes the bytes slowly, for longer in all than the limit
// of the whole write: each bit of progress renews the limit for the rest.
TEST(UartWrite, ALineThatTakesBytesSlowlyIsNoFailure) {
    common::Pty pty;
    ASSERT_EQ(uart_init(pty.slave_path().c_str(), 921600, 8, 'N', 1), 0);
    const std::vector<uint8_t> data(size_t{32} * 1024, 0xA5);
    size_t got = 0;
    std::thread far_end([&] {
        // The number of rounds is bounded, 400 of 30 ms or 12 seconds, so that the join below
        // returns even if the write gave up early.
        for (int i = 0; i < 400 && got < data.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            uint8_t chunk[1024];
            const ssize_t n = read(pty.master(), chunk, sizeof chunk);
            got += n > 0 ? static_cast<size_t>(n) : 0;
        }
    });
    StderrCapture capture;
    // 32 KiB at 921600 bits/s take 356 ms; the far end takes 1 KiB every
    // 30 ms, about 600 ms for what the pty does not hold.
    const long ms = elapsed_ms(
        [&] { EXPECT_EQ(uart_write(data.data(), static_cast<uint32_t>(data.size()), 200), 0); });
    // The count is changed by the other thread without a lock, so it may be read only after the
    // join.
    far_end.join();
    EXPECT_EQ(got, data.size());
    // The write must really have outlasted the limit for the whole of it; a faster run would pass
    // without showing that progress renews the limit.
    EXPECT_GT(ms, 356 + static_cast<long>(protocol::kWriteMarginMs));
    EXPECT_EQ(capture.text(), "");
}

// A line that takes the bytes at once gets one write and nothing else.
TEST_F(UartTransfer, WriteToAWritableLineNeverWaits) {
    const int port = library_fd(pty_);
    // The count is kept per descriptor and over the whole run, so the difference from this value
    // is what the writes below add.
    const int polls_before = poll_calls_on(port);
    const uint8_t request[] = {0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11};
    ASSERT_EQ(uart_write(request, sizeof request, 200), 0);
    EXPECT_EQ(poll_calls_on(port), polls_before);
    // The probe sees the library's waits: a suspended line makes one.
    ASSERT_EQ(tcflow(pty_.held_slave(), TCOOFF), 0);
    EXPECT_EQ(uart_write(request, sizeof request, 200), -1);
    EXPECT_GT(poll_calls_on(port), polls_before);
    ASSERT_EQ(tcflow(pty_.held_slave(), TCOON), 0);
}

TEST_F(UartTransfer, ReadFromAHungUpLineFails) {
    pty_.hang_up();
    StderrCapture capture;
    uint8_t buf[2];
    uint32_t len = 2;
    // A hang-up must end in failure and leave the length as asked, as a silent line does.
    const long ms = elapsed_ms([&] { EXPECT_EQ(uart_read(buf, &len, 100), -1); });
    EXPECT_EQ(len, 2u);
    EXPECT_LT(ms, 1000);
}

}  // namespace
