// A stable path for a pseudo-terminal whose own path changes at every start:
// a symbolic link, owned by the program that holds an exclusive flock(2) on
// the lock file beside it ("LINK.lock"), made safely and taken away again
// while it still points at its pty. Used by `enrolink sniff --link` and
// `enrolink-sim --link` (which keeps the lock while it is hung up, so that
// no one takes its path before it is back).
#ifndef ENROLINK_COMMON_STABLE_LINK_H
#define ENROLINK_COMMON_STABLE_LINK_H

#include <string>

#include "common/descriptor.h"

namespace common {

// Who makes links, in the words of the messages: {"sniff", "a sniff"}.
struct LinkOwner {
    const char *name;       // "sniff": "another sniff", "an earlier sniff", "LINK.sniff-PID"
    const char *one_of_it;  // "a sniff": "not a lock file a sniff makes"
    const char *earlier;    // "an earlier sniff"
};

// The lock on a link's path. The kernel lets go of it however its holder
// ends, SIGKILL included, so a lock file that no one holds was left by a
// program that is gone: that one's link may be replaced, whatever its pty
// has become since (gone, or another program's under the same number).
class LinkLock {
  public:
    // Throws common::UsageError when the path is held by another program.
    LinkLock(const std::string &link, const LinkOwner &owner);
    // Taken away while it is still held, so that the next owner finds it
    // gone (and makes its own) rather than locking a file no longer there.
    ~LinkLock();
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;

    // The lock file was there already: the program that made it is gone.
    bool found_left() const { return found_left_; }

  private:
    void take(const std::string &link, const LinkOwner &owner) const;
    // The file locked is the one under the name (not one removed meanwhile).
    bool still_there() const;

    std::string path_;
    UniqueFd fd_;
    bool found_left_ = false;
};

// The link itself, made to `target` under a lock held by the caller. A link
// already there is replaced only when it is one an earlier owner left (a
// link into /dev/pts/ whose lock file no one held, or whose pty is gone);
// anything else is refused with a UsageError and kept.
class StableLink {
  public:
    StableLink(const std::string &path, const std::string &target, const LinkOwner &owner,
               const LinkLock &lock);
    // Removes the link, unless something else has been put at its path.
    ~StableLink();
    StableLink(const StableLink &) = delete;
    StableLink &operator=(const StableLink &) = delete;

  private:
    bool is_stale(const std::string &path) const;
    void replace_stale();

    const LinkOwner &owner_;
    const LinkLock &lock_;
    std::string path_;
    std::string target_;
};

}  // namespace common

#endif
