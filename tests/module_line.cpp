/*
 * Runs a simulated module on one end of a pseudo-terminal while the caller writes and reads the
 * other. The device passes each request to a callback, which returns the model's answer with its
 * delay. A second callback records the sizes of dropped partial requests under a mutex and wakes
 * whoever waits for them.
 */
#include "module_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

vmod::Bytes joined(std::initializer_list<vmod::Bytes> parts) {
    vmod::Bytes out;
    for (const vmod::Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

ModuleLine::ModuleLine(int answer_delay_ms)
    : device_(
          pty_.master(),
          [this, answer_delay_ms](const vmod::Frame &request) -> vmod::Script {
              return {{answer_delay_ms, model_.answer(request)}};
          },
          [this](size_t bytes) {
              {
                  std::lock_guard<std::mutex> lock(drops_mutex_);
                  drops_.push_back(bytes);
              }
              dropped_.notify_all();
          }) {}

void ModuleLine::send(const vmod::Bytes &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(pty_.held_slave(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            throw std::runtime_error("cannot write to the module's line");
        }
        // After a short write the loop goes on from the first unsent byte: 4 of 6 taken leaves 2;
        // an interrupted write adds 0 and is retried.
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

vmod::Bytes ModuleLine::receive(size_t count, int timeout_ms) const {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole call, so bytes that trickle in do not extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    vmod::Bytes got;
    while (got.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{pty_.held_slave(), POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        uint8_t buffer[4096];
        // Asking for no more than is missing leaves the bytes of a following frame queued for the
        // next call.
        const size_t wanted = std::min(sizeof buffer, count - got.size());
        const ssize_t n = read(pty_.held_slave(), buffer, wanted);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
        }
    }
    return got;
}

std::vector<size_t> ModuleLine::drops() const {
    std::lock_guard<std::mutex> lock(drops_mutex_);
    return drops_;
}

bool ModuleLine::wait_drops(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(drops_mutex_);
    // The count runs from construction, so drops made before this call satisfy it without waiting.
    return dropped_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return drops_.size() >= count; });
}
