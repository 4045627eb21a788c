/*
 * Points descriptor 2 at an anonymous in-memory file and keeps a duplicate of the old descriptor,
 * which finish() or the destructor puts back through restore(). Stdio is flushed before each
 * switch, read or reset, so that buffered text lands on the right side of it.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tools {

namespace {

[[noreturn]] void throw_errno(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StderrCapture::StderrCapture() {
    file_ = memfd_create("enrolink-stderr", MFD_CLOEXEC);
    if (file_ < 0) {
        throw_errno("memfd_create");
    }
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(file_, 2) < 0) {
        // close() may change errno, so the cause is kept for the exception.
        const int error = errno;
        if (saved_ >= 0) {
            close(saved_);
        }
        close(file_);
        errno = error;
        throw_errno("capturing standard error");
    }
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
    // pread leaves the offset shared with descriptor 2 alone, so reading does not move where the
    // next message lands.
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
    std::string collected = text();
    restore();
    return collected;
}

void StderrCapture::restore() {
    // Already given back: the destructor after finish() stops here.
    if (saved_ < 0) {
        return;
    }
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
}

}  // namespace tools
