#include "common/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/descriptor.h"

namespace common {

void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open() takes the lowest free descriptor: this one, which is kept
        // open for the rest of the process.
        UniqueFd opened(open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY));
        if (opened.get() == fd) {
            (void)opened.release();
        }
    }
}

std::string close_stdout() {
    const bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0 || failed_before) {
        // A failure before the flush left no errno behind: EIO stands for it.
        const int error = errno != 0 ? errno : EIO;
        (void)std::fclose(stdout);
        return std::strerror(error);
    }
    if (std::fclose(stdout) != 0) {
        return std::strerror(errno);
    }
    return "";
}

}  // namespace common
