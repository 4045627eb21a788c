#include "common/stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/descriptor.h"

namespace common {

StderrCapture::StderrCapture(Echo echo) {
    file_.reset(memfd_create("enrolink-stderr", MFD_CLOEXEC));
    if (!file_.valid()) {
        throw_errno("memfd_create");
    }
    int pipe_ends[2] = {-1, -1};
    if (echo == Echo::kYes && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    UniqueFd read_end(pipe_ends[0]);
    UniqueFd write_end(pipe_ends[1]);
    // Descriptor 2 becomes the file, or the pipe's write end.
    const int target = echo == Echo::kYes ? write_end.get() : file_.get();
    std::fflush(stderr);
    saved_.reset(fcntl(2, F_DUPFD_CLOEXEC, 0));
    if (!saved_.valid() || dup2(target, 2) < 0) {
        throw_errno("capturing standard error");
    }
    if (echo == Echo::kYes) {
        write_end.reset();  // descriptor 2 is the only write end now
        echo_ = std::thread(&StderrCapture::pass_on, this, std::move(read_end));
    }
}

void StderrCapture::pass_on(UniqueFd pipe) {
    char chunk[4096];
    for (ssize_t n; (n = read(pipe.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A failed write here has nowhere to be reported: it is dropped.
        (void)write_all(file_.get(), chunk, static_cast<size_t>(n));
        (void)write_all(saved_.get(), chunk, static_cast<size_t>(n));
    }
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(file_.get(), chunk, sizeof chunk, at)) > 0; at += n) {
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

void StderrCapture::clear() {
    std::fflush(stderr);
    // Descriptor 2 shares the file offset, so the next message lands at 0.
    if (ftruncate(file_.get(), 0) != 0 || lseek(file_.get(), 0, SEEK_SET) != 0) {
        throw_errno("clearing the capture");
    }
}

std::string StderrCapture::finish() {
    restore();
    return text();
}

void StderrCapture::restore() {
    if (!saved_.valid()) {
        return;
    }
    std::fflush(stderr);
    // Closes the pipe's last write end: the echo reads to its end and stops.
    dup2(saved_.get(), 2);
    if (echo_.joinable()) {
        echo_.join();
    }
    saved_.reset();
}

}  // namespace common
