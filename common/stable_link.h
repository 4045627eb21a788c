// A stable path for a pseudo-terminal whose own path changes at every start:
// a symbolic link, made safely and taken away again while it still points
// at its pty. Used by `enrolink sniff --link` and `enrolink-sim --link`.
#ifndef ENROLINK_COMMON_STABLE_LINK_H
#define ENROLINK_COMMON_STABLE_LINK_H

#include <string>

namespace common {

class StableLink {
  public:
    // Makes `path` a link to `target`. A link already there is replaced
    // only when it is one an earlier run left behind (a link into /dev/pts/
    // whose pty is gone); anything else is refused with a UsageError naming
    // `earlier` ("an earlier sniff") as the only owner whose leftovers go.
    StableLink(const std::string &path, const std::string &target, const std::string &earlier);
    // Removes the link, unless something else has been put at its path.
    ~StableLink();
    StableLink(const StableLink &) = delete;
    StableLink &operator=(const StableLink &) = delete;

    const std::string &path() const { return path_; }

  private:
    void replace_stale(const std::string &earlier);

    std::string path_;
    std::string target_;
};

}  // namespace common

#endif
