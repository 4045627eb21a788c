// The simulator's control socket: a stream socket in a folder of its own
// (made for this run, mode 0700, under $XDG_RUNTIME_DIR, else $TMPDIR, else
// /tmp), the socket itself mode 0600. A client writes statements, one per
// line; each line is answered with one line, "ok" or "error: WHY".
#ifndef ENROLINK_SIM_CONTROL_H
#define ENROLINK_SIM_CONTROL_H

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "common/descriptor.h"

namespace vmod {

class ControlSocket {
  public:
    // Takes a statement and the number of its line on its connection
    // (from 1); returns the answer without its line end.
    using Handler = std::function<std::string(const std::string &statement, int line)>;

    // Throws std::system_error when the folder or the socket cannot be made.
    ControlSocket();
    // Removes the socket and its folder.
    ~ControlSocket();
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    const std::string &path() const { return path_; }

    // The descriptors to wait on: the socket and every client's.
    void add_poll_fds(std::vector<pollfd> *fds) const;
    // Accepts a client and answers each whole line that came, as poll()
    // found them in `fds` (from add_poll_fds, in the same order).
    void serve(const std::vector<pollfd> &fds, size_t first, const Handler &handler);

  private:
    struct Client {
        common::UniqueFd fd;
        std::string pending;  // the start of a line still coming
        int lines = 0;
        bool gone = false;
    };
    void accept_client();
    void read_client(Client *client, const Handler &handler);

    std::string folder_;
    std::string path_;
    common::UniqueFd listening_;
    std::vector<Client> clients_;
};

}  // namespace vmod

#endif
