#include "common/stable_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "common/usage.h"

namespace common {

LinkLock::LinkLock(const std::string &link, const LinkOwner &owner) : path_(link + ".lock") {
    for (;;) {
        bool created = true;
        fd_.reset(open(path_.c_str(),
                       O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd_.valid() && errno == EEXIST) {
            created = false;
            fd_.reset(open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd_.valid() && errno == ENOENT) {
                continue;  // its last holder took it away meanwhile
            }
        }
        if (!fd_.valid()) {
            throw UsageError{"cannot make the lock file " + quoted(path_) + ": " +
                             std::strerror(errno)};
        }
        take(link, owner);
        if (still_there()) {
            found_left_ = !created;
            return;
        }
    }
}

LinkLock::~LinkLock() {
    if (fd_.valid() && still_there()) {
        (void)unlink(path_.c_str());
    }
}

void LinkLock::take(const std::string &link, const LinkOwner &owner) const {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw UsageError{quoted(path_) + " is not a lock file " + owner.one_of_it +
                         " makes: not using it"};
    }
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        return;
    }
    if (errno == EWOULDBLOCK) {
        throw UsageError{quoted(link) + " is in use by another " + owner.name + " (it holds " +
                         quoted(path_) + ")"};
    }
    throw UsageError{"cannot lock " + quoted(path_) + ": " + std::strerror(errno)};
}

bool LinkLock::still_there() const {
    struct stat held {};
    struct stat named {};
    return fstat(fd_.get(), &held) == 0 && stat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

namespace {

std::string link_target(const std::string &path) {
    char points_to[4096];
    const ssize_t n = readlink(path.c_str(), points_to, sizeof points_to - 1);
    return n > 0 ? std::string(points_to, static_cast<size_t>(n)) : std::string();
}

}  // namespace

StableLink::StableLink(const std::string &path, const std::string &target, const LinkOwner &owner,
                       const LinkLock &lock)
    : owner_(owner), lock_(lock), path_(path), target_(target) {
    if (symlink(target.c_str(), path.c_str()) == 0) {
        return;
    }
    if (errno != EEXIST) {
        throw UsageError{"cannot make the link " + quoted(path) + ": " + std::strerror(errno)};
    }
    replace_stale();
}

StableLink::~StableLink() {
    if (link_target(path_) == target_) {
        (void)unlink(path_.c_str());
    }
}

// What an owner that was killed leaves behind: a link into /dev/pts/, with
// its lock file, which no one holds now that this owner does; or, without
// one, a link to a pty that is gone. Nothing else is ever replaced.
bool StableLink::is_stale(const std::string &path) const {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) ||
        link_target(path).rfind("/dev/pts/", 0) != 0) {
        return false;
    }
    return lock_.found_left() || (stat(path.c_str(), &info) != 0 && errno == ENOENT);
}

// The new link is made beside the old one and swapped with it in one step;
// what came out is checked again, so that a file put there meanwhile is
// swapped back, not lost.
void StableLink::replace_stale() {
    const std::string refused = quoted(path_) + " exists and is not a link left by " +
                                owner_.earlier + ": not replacing it";
    if (!is_stale(path_)) {
        throw UsageError{refused};
    }
    const std::string beside = path_ + "." + owner_.name + "-" + std::to_string(getpid());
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
