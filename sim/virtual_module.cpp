#include "sim/virtual_module.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <span>
#include <stdexcept>
#include <system_error>

#include "protocol/facts.h"

namespace vmod {

using common::throw_errno;

namespace {

using protocol::kSync1;
using protocol::kSync2;
// The longest frame a host can take: anything longer is a lost sync.
constexpr size_t kMaxData = protocol::kMaxAnswerData;

}  // namespace

uint8_t xor_of(const uint8_t *data, size_t len) {
    return std::accumulate(data, data + len, uint8_t{0}, std::bit_xor<uint8_t>());
}

// The caller makes sure that at + 1 is inside `bytes`: nothing is checked here.
uint16_t be16(const Bytes &bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put_be16(Bytes *out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

namespace {

// A whole frame whose data is `parts`, one after another: built in one
// allocation, as the model answers every request with one.
Bytes frame_of(uint8_t msg_id, std::initializer_list<std::span<const uint8_t>> parts) {
    size_t size = 0;
    for (const std::span<const uint8_t> part : parts) {
        size += part.size();
    }
    Bytes out(size + protocol::kFrameOverhead);
    out[0] = kSync1;
    out[1] = kSync2;
    out[2] = msg_id;
    out[3] = static_cast<uint8_t>(size >> 8);
    out[4] = static_cast<uint8_t>(size);
    auto at = out.begin() + 5;
    for (const std::span<const uint8_t> part : parts) {
        at = std::copy(part.begin(), part.end(), at);
    }
    // The check byte covers msgId, size and data.
    out.back() = xor_of(out.data() + 2, out.size() - 3);
    return out;
}

}  // namespace

Bytes frame(uint8_t msg_id, const Bytes &data) { return frame_of(msg_id, {data}); }

Bytes reply(uint8_t command_id, uint8_t error, const Bytes &result) {
    const uint8_t head[] = {command_id, error};
    return frame_of(0, {head, result});
}

Bytes notice(uint8_t nid, uint16_t state, const Bytes &extra) {
    const uint8_t head[] = {nid, static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state)};
    return frame_of(1, {head, extra});
}

void FrameParser::feed(const uint8_t *data, size_t len) {
    if (start_ == pending_.size()) {
        pending_.clear();
        // With 100 bytes used and 60 held, the 60 move to the front; with 60 used and 100 held,
        // nothing moves yet.
        start_ = 0;
    } else if (start_ >= buffered()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    pending_.insert(pending_.end(), data, data + len);
}

size_t FrameParser::drop_partial() {
    const size_t held = buffered();
    if (held != 0) {
        // One byte is enough: the sync pair at the front is broken, so the next hunt cannot find
        // the same frame again.
        ++start_;
    }
    return held;
}

std::optional<Frame> FrameParser::next() {
    for (;;) {
        size_t start = start_;
        while (start + 1 < pending_.size() &&
               !(pending_[start] == kSync1 && pending_[start + 1] == kSync2)) {
            ++start;
        }
        // Keep a lone trailing 0xEF: it may be the first half of a sync pair.
        if (start + 1 >= pending_.size() && buffered() != 0 && pending_.back() != kSync1) {
            start = pending_.size();
        }
        start_ = start;
        // The size field ends at the fifth byte, so it cannot be read before that.
        if (buffered() < 5) {
            return std::nullopt;
        }
        const size_t size = be16(pending_, start_ + 3);
        if (size > kMaxData) {
            // Only one byte is given up, since a real frame may start inside the false one: in EF
            // AA 01 EF AA ... the size reads as EFAA, far too large, and the hunt goes on to the
            // second pair.
            ++start_;  // not a real frame: hunt again
            continue;
        }
        if (buffered() < size + 6) {
            return std::nullopt;
        }
        const auto first = pending_.begin() + static_cast<long>(start_);
        Frame f;
        f.raw.assign(first, first + static_cast<long>(size + 6));
        f.msg_id = f.raw[2];
        f.data.assign(f.raw.begin() + 5, f.raw.end() - 1);
        // A frame with a bad check byte is still returned, with check_ok false; what to do with it
        // is left to the handler. For size 1 the sum covers raw[2] to raw[5] and is compared with
        // raw[6].
        f.check_ok = xor_of(f.raw.data() + 2, size + 3) == f.raw.back();
        start_ += size + 6;
        return f;
    }
}

Device::Device(int master_fd, Handler handler, DropHandler on_dropped)
    : fd_(master_fd), handler_(std::move(handler)), on_dropped_(std::move(on_dropped)) {
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    stop_read_.reset(stop_pipe[0]);
    stop_write_.reset(stop_pipe[1]);
    // Started last, because run() polls the pipe and uses the members set up before it.
    thread_ = std::thread([this] { run(); });
}

Device::~Device() { stop(); }

// The flag is set before the byte is written, so a woken thread finds it set. The byte is never
// read, which keeps the pipe readable for every later poll. A second call finds nothing to join.
// Not to be called from the handler, which runs on the thread being joined.
void Device::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        const char byte = 1;
        (void)!write(stop_write_.get(), &byte, 1);
        thread_.join();
    }
}

size_t Device::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_count_;
}

std::vector<Frame> Device::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {kept_.begin(), kept_.end()};
}

std::optional<Frame> Device::request(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // After 100 requests with 64 kept this is 36: index 36 is kept_[0], and 35 is gone.
    const size_t first_kept = request_count_ - kept_.size();
    if (index < first_kept || index >= request_count_) {
        return std::nullopt;
    }
    return kept_[index - first_kept];
}

bool Device::wait_requests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return request_count_ >= count; });
}

void Device::record(const Frame &request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++request_count_;
        kept_.push_back(request);
        if (kept_.size() > kKeptRequests) {
            kept_.pop_front();
        }
    }
    changed_.notify_all();
}

void Device::send(const Bytes &bytes) { (void)write_unless_stopped(bytes); }

// Sleeps up to ms; false when asked to stop meanwhile.
bool Device::pause(int ms) {
    if (ms <= 0) {
        return !stopping_;
    }
    // A signal handler of the host process may run on this thread: the
    // pause then goes on for the rest of its time instead of ending early.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning on a zero
        // timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd stop_fd{stop_read_.get(), POLLIN, 0};
        // A negative timeout would make poll wait for ever, hence the 0 once the end has passed.
        const int ready = poll(&stop_fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready == 0 && !stopping_;
    }
}

bool Device::write_unless_stopped(const Bytes &bytes) {
    // Held until the whole buffer is out, so bytes from send() can fall between two chunks of an
    // answer but not inside one.
    std::lock_guard<std::mutex> lock(write_mutex_);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // The host's input queue is full: wait until it takes more, or stop.
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, 100) > 0 && (fds[1].revents != 0)) {
            return false;
        }
    }
    return true;
}

bool Device::answer_all(FrameParser &parser) {
    while (std::optional<Frame> request = parser.next()) {
        const Script script = handler_(*request);
        // Recorded after the handler ran but before its answer is written: a caller woken by
        // wait_requests() may still be ahead of the reply.
        record(*request);
        for (const Chunk &chunk : script) {
            if (!pause(chunk.pause_ms) || !write_unless_stopped(chunk.bytes)) {
                return false;
            }
        }
    }
    return true;
}

void Device::run() {
    FrameParser parser;
    uint8_t buffer[4096];
    while (!stopping_) {
        // While part of a request is held, wait for its next byte only as
        // long as a line that is still sending could pause.
        const int timeout_ms = parser.buffered() != 0 ? kRequestGapMs : -1;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        const int ready = poll(fds, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Stop is looked at before the input, so a request arriving together with it is left
        // unread.
        if (ready < 0 || fds[1].revents != 0) {
            break;
        }
        if (ready == 0) {
            // The gap is behind every byte held, so each part left after
            // hunting on has stalled as well.
            while (parser.buffered() != 0) {
                const size_t dropped = parser.drop_partial();
                if (on_dropped_) {
                    on_dropped_(dropped);
                }
                if (!answer_all(parser)) {
                    return;
                }
            }
            continue;
        }
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            // No host on the line just now (EIO): look again shortly.
            if (!pause(5)) {
                break;
            }
            continue;
        }
        parser.feed(buffer, static_cast<size_t>(n));
        if (!answer_all(parser)) {
            return;
        }
    }
}

}  // namespace vmod
