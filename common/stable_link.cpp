#include "common/stable_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "common/usage.h"

namespace common {

namespace {

std::string link_target(const std::string &path) {
    char points_to[4096];
    const ssize_t n = readlink(path.c_str(), points_to, sizeof points_to - 1);
    return n > 0 ? std::string(points_to, static_cast<size_t>(n)) : std::string();
}

// What a run that was killed leaves behind: a link to a pty that is gone.
// Nothing else is ever replaced.
bool is_stale(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
           link_target(path).rfind("/dev/pts/", 0) == 0 && stat(path.c_str(), &info) != 0 &&
           errno == ENOENT;
}

}  // namespace

StableLink::StableLink(const std::string &path, const std::string &target,
                       const std::string &earlier)
    : path_(path), target_(target) {
    if (symlink(target.c_str(), path.c_str()) == 0) {
        return;
    }
    if (errno != EEXIST) {
        throw UsageError{"cannot make the link " + quoted(path) + ": " + std::strerror(errno)};
    }
    replace_stale(earlier);
}

StableLink::~StableLink() {
    if (link_target(path_) == target_) {
        (void)unlink(path_.c_str());
    }
}

// The new link is made beside the old one and swapped with it in one step;
// what came out is checked again, so that a file put there meanwhile is
// swapped back, not lost.
void StableLink::replace_stale(const std::string &earlier) {
    const std::string refused =
        quoted(path_) + " exists and is not a link left by " + earlier + ": not replacing it";
    if (!is_stale(path_)) {
        throw UsageError{refused};
    }
    const std::string beside = path_ + ".link-" + std::to_string(getpid());
    (void)unlink(beside.c_str());
    if (symlink(target_.c_str(), beside.c_str()) != 0) {
        throw UsageError{"cannot make the link " + quoted(beside) + ": " + std::strerror(errno)};
    }
    if (renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
        const std::string why = std::strerror(errno);
        (void)unlink(beside.c_str());
        throw UsageError{"cannot replace the link " + quoted(path_) + ": " + why};
    }
    if (!is_stale(beside)) {
        (void)renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE);
        (void)unlink(beside.c_str());
        throw UsageError{refused};
    }
    (void)unlink(beside.c_str());
}

}  // namespace common
