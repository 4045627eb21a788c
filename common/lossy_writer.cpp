#include "common/lossy_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/descriptor.h"

namespace common {

namespace {

// One write call takes at most this much, so that progress is seen while a
// slow reader takes a large backlog.
constexpr size_t kMostPerWrite = size_t{16} * 1024;

}  // namespace

struct LossyWriter::State {
    State(int descriptor, size_t most, NoteFor note)
        : fd(descriptor), most_held(most), note_for(std::move(note)) {}

    const int fd;
    const size_t most_held;
    const NoteFor note_for;

    std::mutex mutex;
    std::condition_variable changed;
    std::string held;      // put, not yet taken by the thread
    size_t in_flight = 0;  // taken by the thread, not yet written
    uint64_t written = 0;  // bytes written so far: progress
    DroppedLines dropped;  // the run of lines dropped since the last one put
    size_t ever_dropped = 0;
    int error = 0;          // of the write that failed
    bool stopping = false;  // finish() was called: no more lines
    bool idle = false;      // the thread waits for lines
    // A regular file: no reader to wait for, so lines are written as they are
    // put, in the caller's thread, and are there once put() returns.
    bool direct = false;

    // Lines out of `held` until there are none and finish() was called, or
    // until a write fails.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            idle = true;
            changed.wait(lock, [this] { return !held.empty() || stopping; });
            idle = false;
            if (held.empty()) {
                return;
            }
            std::string taking;
            taking.swap(held);
            in_flight = taking.size();
            lock.unlock();
            const int failed = write_out(taking, &lock);
            if (failed != 0) {
                error = failed;
                held.clear();
                in_flight = 0;
                changed.notify_all();
                return;
            }
        }
    }

    // Writes `bytes`, telling the progress under the lock; comes back with
    // the lock held. The error number of a failure, or 0.
    int write_out(const std::string &bytes, std::unique_lock<std::mutex> *lock) {
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t count = std::min(kMostPerWrite, bytes.size() - done);
            const ssize_t n = write(fd, bytes.data() + done, count);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                const int failed = n < 0 ? errno : EIO;
                lock->lock();
                return failed;
            }
            done += static_cast<size_t>(n);
            const std::lock_guard<std::mutex> progress(mutex);
            in_flight -= static_cast<size_t>(n);
            written += static_cast<uint64_t>(n);
            changed.notify_all();
        }
        lock->lock();
        return 0;
    }

    // The note for the lines dropped so far, if any, and the run begun anew.
    std::string take_note() {
        if (dropped.count == 0) {
            return "";
        }
        std::string note = note_for(dropped);
        dropped = DroppedLines{};
        return note;
    }
};

LossyWriter::LossyWriter(int fd, size_t most_held, NoteFor note_for)
    : state_(std::make_shared<State>(fd, most_held, std::move(note_for))) {
    struct stat target {};
    if (fstat(fd, &target) == 0 && S_ISREG(target.st_mode)) {
        state_->direct = true;
        return;
    }
    // The thread shares the state: should finish() leave it blocked in a
    // write, it still has what it works on.
    std::thread([state = state_] { state->serve(); }).detach();
}

LossyWriter::~LossyWriter() { (void)finish(); }

bool LossyWriter::put(std::string_view line, std::string_view label) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    State &state = *state_;
    if (state.error != 0 || state.stopping) {
        return false;
    }
    if (state.direct) {
        if (!write_all(state.fd, line.data(), line.size())) {
            state.error = errno != 0 ? errno : EIO;
            return false;
        }
        return true;
    }
    const size_t note_size = state.dropped.count == 0 ? 0 : state.note_for(state.dropped).size();
    if (state.held.size() + state.in_flight + note_size + line.size() > state.most_held) {
        if (state.dropped.count++ == 0) {
            state.dropped.first = label;
        }
        state.dropped.last = label;
        ++state.ever_dropped;
        return false;
    }
    state.held += state.take_note();
    state.held += line;
    return true;
}

void LossyWriter::flush() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->idle && !state_->held.empty()) {
        state_->changed.notify_all();
    }
}

std::string LossyWriter::failure() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error == 0 ? "" : std::strerror(state_->error);
}

bool LossyWriter::finish(int patience_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    State &state = *state_;
    if (!state.stopping) {
        if (state.error == 0) {
            state.held += state.take_note();  // the end is room enough
        }
        state.stopping = true;
        state.changed.notify_all();
    }
    const auto patience = std::chrono::milliseconds(patience_ms);
    const auto all_out = [&] {
        return state.error != 0 || (state.held.empty() && state.in_flight == 0);
    };
    while (!all_out()) {
        const uint64_t before = state.written;
        if (!state.changed.wait_for(lock, patience,
                                    [&] { return all_out() || state.written != before; })) {
            break;  // the reader took nothing for that long
        }
    }
    return state.error == 0 && state.held.empty() && state.in_flight == 0 &&
           state.ever_dropped == 0;
}

}  // namespace common
