#include "common/stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/descriptor.h"

namespace common {

StderrCapture::StderrCapture(Echo echo) {
    file_ = memfd_create("enrolink-stderr", MFD_CLOEXEC);
    if (file_ < 0) {
        throw_errno("memfd_create");
    }
    int pipe_ends[2] = {-1, -1};
    if (echo == Echo::kYes && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        close(file_);
        throw_errno("pipe2");
    }
    // Descriptor 2 becomes the file, or the pipe's write end.
    const int target = echo == Echo::kYes ? pipe_ends[1] : file_;
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(target, 2) < 0) {
        const int error = errno;
        for (int fd : {saved_, pipe_ends[0], pipe_ends[1], file_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        errno = error;
        throw_errno("capturing standard error");
    }
    if (echo == Echo::kYes) {
        close(pipe_ends[1]);  // descriptor 2 is the only write end now
        echo_ = std::thread([this, read_end = pipe_ends[0]] { pass_on(read_end); });
    }
}

void StderrCapture::pass_on(int pipe) {
    char chunk[4096];
    for (ssize_t n; (n = read(pipe, chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A failed write here has nowhere to be reported: it is dropped.
        (void)write_all(file_, chunk, static_cast<size_t>(n));
        (void)write_all(saved_, chunk, static_cast<size_t>(n));
    }
    close(pipe);
}

StderrCapture::~StderrCapture() {
    restore();
    close(file_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(file_, chunk, sizeof chunk, at)) > 0; at += n) {
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

void StderrCapture::clear() {
    std::fflush(stderr);
    // Descriptor 2 shares the file offset, so the next message lands at 0.
    if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0) {
        throw_errno("clearing the capture");
    }
}

std::string StderrCapture::finish() {
    restore();
    return text();
}

void StderrCapture::restore() {
    if (saved_ < 0) {
        return;
    }
    std::fflush(stderr);
    // Closes the pipe's last write end: the echo reads to its end and stops.
    dup2(saved_, 2);
    if (echo_.joinable()) {
        echo_.join();
    }
    close(saved_);
    saved_ = -1;
}

}  // namespace common
