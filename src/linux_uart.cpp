#include "linux_uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "session.h"

namespace enrolink::core {

namespace {

constexpr message kBaudrateFail = failure_message("Baudrate fail!current = %d\n");
constexpr message kNoPath = failure_message("uart_init: no device path given\n");
constexpr message kCannotOpen =
    failure_message("uart_init: unable to open device %s, error is %s\n");
constexpr message kFcntlFailed = failure_message("uart_init: fcntl failed with error %s\n");
constexpr message kSetParamFailed = failure_message("uart_init: set uart parameter failed\n");
constexpr message kWriteFailed = failure_message("uart write failed with error %s\n");
constexpr message kReadFailed = failure_message("uart read failed with error %s\n");
constexpr message kNotSerial = failure_message("enrolink_session_open: %s is not a serial port\n");
constexpr message kBusy =
    failure_message("enrolink_session_open: %s is busy, another program holds its lock\n");
constexpr message kCannotLock =
    failure_message("enrolink_session_open: cannot lock %s, error is %s\n");

constexpr speed_entry speed_table[] = {
    {300, B300},       {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Calls `call` again for as long as it fails with EINTR: a signal handler
// of the host that ran meanwhile is no reason for a call to fail.
template <typename Call>
auto retry_on_signal(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// The polling steps of one wait, each ending at its own deadline on the
// monotonic clock, one step after the deadline before it. A signal handler
// that ends a sleep early only sends it back to the same deadline, so
// signals add no drift: a wait of n steps ends n steps after its first
// began, however often it was interrupted. The clock is read only when a
// first step is needed (and in user space, through the vDSO), so an answer
// already queued costs no extra system call.
struct poll_deadline {
    bool started;
    timespec at;
};

void sleep_one_step(poll_deadline *deadline) {
    if (!deadline->started) {
        (void)clock_gettime(CLOCK_MONOTONIC, &deadline->at);
        deadline->started = true;
    }
    deadline->at.tv_nsec += static_cast<long>(kPollStepMs) * 1000000L;
    if (deadline->at.tv_nsec >= 1000000000L) {
        deadline->at.tv_nsec -= 1000000000L;
        ++deadline->at.tv_sec;
    }
    // clock_nanosleep gives its error number as its result, not in errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline->at, nullptr) == EINTR) {
    }
}

// Asks the driver how many bytes it holds for reading; `queued` keeps its
// value when the query fails.
void query_queued(int fd, int *queued) {
    (void)retry_on_signal([&] { return ioctl(fd, FIONREAD, queued); });
}

// The line's bits per second, or 0 when its speed is not in the table.
int line_rate(const termios &line) {
    const speed_t bits = cfgetospeed(&line);
    for (const speed_entry &entry : speed_table) {
        if (entry.bits == bits) {
            return entry.rate;
        }
    }
    return 0;
}

// Start bit, data bits, parity bit and stop bits of one character.
int bits_per_character(const termios &line) {
    int data = 8;
    switch (line.c_cflag & CSIZE) {
    case CS5:
        data = 5;
        break;
    case CS6:
        data = 6;
        break;
    case CS7:
        data = 7;
        break;
    default:
        break;
    }
    return 1 + data + ((line.c_cflag & PARENB) != 0 ? 1 : 0) +
           ((line.c_cflag & CSTOPB) != 0 ? 2 : 1);
}

// How long `count` bytes take on the line, in milliseconds, rounded up;
// 0 when the line's settings or speed cannot be read.
int64_t line_time_ms(int fd, uint32_t count) {
    termios line{};
    if (tcgetattr(fd, &line) != 0) {
        return 0;
    }
    const int rate = line_rate(line);
    if (rate == 0) {
        return 0;
    }
    const int64_t bits = static_cast<int64_t>(count) * bits_per_character(line);
    return (bits * 1000 + rate - 1) / rate;
}

int64_t monotonic_ms() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Only when the line takes nothing: waits until it takes bytes again, for as
// long as `count` bytes take at the port's rate and the margin; false when
// that ran out first (errno ETIMEDOUT). A signal does not end the wait early.
bool wait_until_writable(int fd, uint32_t count) {
    const int64_t deadline = monotonic_ms() + line_time_ms(fd, count) + kWriteMarginMs;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd line{fd, POLLOUT, 0};
        const int ready = poll(&line, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;  // writable, or an error the next write reports
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Codes of uart_set_param; uart_init reports them all with one message.
enum set_param_result {
    kSetParamOk = 0,
    kSetParamReadBack = 1,
    kSetParamParity = 2,
    kSetParamRate = 3,
    kSetParamWrite = 4,
    kSetParamDataBits = 5,
};

bool speed_bits_for(int baud, speed_t *bits) {
    for (const speed_entry &entry : speed_table) {
        if (entry.rate == baud) {
            *bits = entry.bits;
            return true;
        }
    }
    return false;
}

bool set_data_bits(termios *options, int data_bits) {
    options->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    if (data_bits == 7) {
        options->c_cflag |= CS7;
    } else if (data_bits == 8) {
        options->c_cflag |= CS8;
    } else {
        return false;
    }
    return true;
}

bool set_parity(termios *options, char parity) {
    switch (parity) {
    case 'n':
    case 'N':
        options->c_cflag &= ~static_cast<tcflag_t>(PARENB);
        options->c_iflag &= ~static_cast<tcflag_t>(INPCK);
        return true;
    case 'o':
    case 'O':
        options->c_cflag |= (PARODD | PARENB);
        options->c_iflag |= INPCK;
        return true;
    case 'e':
    case 'E':
        options->c_cflag |= PARENB;
        options->c_cflag &= ~static_cast<tcflag_t>(PARODD);
        options->c_iflag |= INPCK;
        return true;
    case 's':
    case 'S':
        options->c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
        return true;
    default:
        return false;
    }
}

// Raw mode in two phases: speed first (the line runs at it from then on),
// then character size, parity and the rest on the settings read back.
int uart_set_param(session &s, int fd, int baud, int data_bits, char parity) {
    speed_t speed = B0;
    // An unknown rate would leave speed B0, which hangs up a real line:
    // refuse it before anything is written to the line.
    if (!speed_bits_for(baud, &speed)) {
        report(s, kBaudrateFail, 0, baud);
        return kSetParamRate;
    }

    termios options{};
    (void)tcgetattr(fd, &options);
    options.c_cflag = CLOCAL | CREAD | speed;
    options.c_iflag = IGNPAR;
    options.c_oflag = 0;
    (void)retry_on_signal([&] { return tcsetattr(fd, TCSANOW, &options); });
    (void)retry_on_signal([&] { return tcflush(fd, TCIFLUSH); });

    if (tcgetattr(fd, &options) != 0) {
        return kSetParamReadBack;
    }
    if (!set_data_bits(&options, data_bits)) {
        return kSetParamDataBits;
    }
    if (!set_parity(&options, parity)) {
        return kSetParamParity;
    }
    options.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    options.c_lflag = 0;
    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = 0;
    if (retry_on_signal([&] { return tcsetattr(fd, TCSANOW, &options); }) != 0) {
        return kSetParamWrite;
    }
    (void)retry_on_signal([&] { return tcflush(fd, TCIFLUSH); });
    return kSetParamOk;
}

// Opens the port above standard input, output and error: a host started with
// one of them closed must never find log text on the module's line. Close-on-
// exec: a child of the host must not inherit the module's line either.
int open_port(const char *dev) {
    const int fd =
        retry_on_signal([&] { return open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved =
        retry_on_signal([&] { return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
    const int saved_errno = errno;
    (void)close(fd);
    errno = saved_errno;
    return moved;
}

// A port that fails its set-up is closed again; nothing is left behind.
int fail_and_close(int fd) {
    (void)close(fd);
    return -1;
}

int serial_write(session &s, const uint8_t *data, uint32_t len) {
    uint32_t left = len;
    const uint8_t *position = data;
    while (left != 0) {
        const ssize_t written = retry_on_signal([&] { return write(s.fd, position, left); });
        if (written < 0 && errno == EAGAIN && wait_until_writable(s.fd, left)) {
            continue;
        }
        if (written < 0) {
            const int error = errno;
            report(s, kWriteFailed, error, std::strerror(error));
            return -1;
        }
        left -= static_cast<uint32_t>(written);
        position += written;
    }
    return 0;
}

int serial_read(session &s, uint8_t *buf, uint32_t *len, uint32_t budget_ms) {
    const uint32_t want = *len;
    uint32_t budget = budget_ms < kPollStepMs ? kPollStepMs : budget_ms;
    int queued = 0;  // keeps its last value when a query fails
    poll_deadline deadline{false, {}};
    for (;;) {
        if (take_cancel(s)) {
            return kReadCancelled;
        }
        query_queued(s.fd, &queued);
        if (queued >= 0 && want <= static_cast<uint32_t>(queued)) {
            const ssize_t got = retry_on_signal([&] { return read(s.fd, buf, want); });
            if (got < 0) {
                const int error = errno;
                report(s, kReadFailed, error, std::strerror(error));
                return -1;
            }
            *len = static_cast<uint32_t>(got);
            return 0;
        }
        sleep_one_step(&deadline);
        // A remainder below one step counts as a whole step, so the wait
        // always ends (the count never wraps below zero).
        budget = budget > kPollStepMs ? budget - kPollStepMs : 0;
        if (budget == 0) {
            break;
        }
    }
    // The last read asks only for what is queued, so it returns at once even
    // when the line no longer has VMIN and VTIME 0 (someone else switched it
    // to canonical mode, or set VMIN): no read outlasts its budget.
    int left = 0;
    query_queued(s.fd, &left);
    if (left <= 0) {
        return -1;
    }
    const uint32_t take = want < static_cast<uint32_t>(left) ? want : static_cast<uint32_t>(left);
    const ssize_t got = retry_on_signal([&] { return read(s.fd, buf, take); });
    if (got > 0) {
        *len = static_cast<uint32_t>(got);
        return 0;
    }
    return -1;
}

void serial_clear(session &s) {
    (void)retry_on_signal([&] { return tcflush(s.fd, TCIOFLUSH); });
}

void serial_close(session &s) {
    if (s.fd >= 0) {
        (void)close(s.fd);
    }
    s.fd = -1;
}

// Takes the lock of an opened port; false, logged, when another holds it.
bool lock_port(session &s, int fd, const char *dev) {
    if (retry_on_signal([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
        return true;
    }
    const int error = errno;
    if (error == EWOULDBLOCK) {
        report(s, kBusy, error, dev);
    } else {
        report(s, kCannotLock, error, dev, std::strerror(error));
    }
    return false;
}

// Only a terminal device is opened as a line: opening anything else could
// block (a FIFO) or mean nothing (a folder, a file).
bool names_a_terminal(session &s, const char *dev) {
    struct stat node {};
    if (stat(dev, &node) != 0) {
        const int error = errno;
        report(s, kCannotOpen, error, dev, std::strerror(error));
        return false;
    }
    if (!S_ISCHR(node.st_mode)) {
        report(s, kNotSerial, ENOTTY, dev);
        return false;
    }
    return true;
}

}  // namespace

const transport_ops kSerialTransport = {
    .write = serial_write,
    .read = serial_read,
    .clear = serial_clear,
    .close = serial_close,
};

int open_serial(session &s, const char *dev, int baud, int data_bits, char parity, open_lock lock) {
    if (dev == nullptr) {
        report(s, kNoPath, 0);
        return -1;
    }
    if (lock == kTakeLock && !names_a_terminal(s, dev)) {
        return -1;
    }
    const int fd = open_port(dev);
    if (fd < 0) {
        const int error = errno;
        report(s, kCannotOpen, error, dev, std::strerror(error));
        return -1;
    }
    if (lock == kTakeLock && isatty(fd) != 1) {
        report(s, kNotSerial, ENOTTY, dev);
        return fail_and_close(fd);
    }
    if (lock == kTakeLock && !lock_port(s, fd, dev)) {
        return fail_and_close(fd);
    }
    // Reads never wait in the call: they take only what is queued (VMIN and
    // VTIME 0 too). Writes never wait in the call either: a line that takes
    // nothing is waited for under a time limit (wait_until_writable), so a
    // suspended line cannot hang the host.
    if (retry_on_signal([&] { return fcntl(fd, F_SETFL, O_NONBLOCK); }) < 0) {
        const int error = errno;
        report(s, kFcntlFailed, error, std::strerror(error));
        return fail_and_close(fd);
    }
    if (uart_set_param(s, fd, baud, data_bits, parity) != kSetParamOk) {
        report(s, kSetParamFailed, 0);
        return fail_and_close(fd);
    }
    // The port it replaces is the session's own: nobody else uses it.
    close_port(s);
    s.fd = fd;
    s.transport = &kSerialTransport;
    return 0;
}

void close_port(session &s) {
    s.transport->close(s);
    s.fd = -1;
    s.transport = &kSerialTransport;
    s.transport_context = nullptr;
}

int port_write(session &s, const uint8_t *data, uint32_t len) {
    return s.transport->write(s, data, len);
}

int port_read(session &s, uint8_t *buf, uint32_t *len, uint32_t budget_ms) {
    return s.transport->read(s, buf, len, budget_ms);
}

void port_clear(session &s) { s.transport->clear(s); }

}  // namespace enrolink::core

std::span<const enrolink::speed_entry> enrolink::speed_rows() { return core::speed_table; }
