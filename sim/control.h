// The simulator's control socket: a stream socket in a folder of its own
// (made for this run, mode 0700, under $XDG_RUNTIME_DIR, else $TMPDIR, else
// /tmp), the socket itself mode 0600. A client writes statements, one per
// line; each line is answered with one line, "ok" or "error: WHY".
//
// Bounded, so that no client holds up another or fills the memory: a line
// of at most kLongestLine bytes (a longer one is answered so, the server
// ends its side and takes nothing more from that client); answers not yet
// read held up to kMostUnread bytes, past which the client's lines wait,
// unread, until it reads; at most kMostClients clients at once, a new one
// closing the one idle longest (no byte from it for the longest time), told
// so, instead of being turned away. A client that ends its side of the
// connection gets its answers before it is closed.
#ifndef ENROLINK_SIM_CONTROL_H
#define ENROLINK_SIM_CONTROL_H

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/descriptor.h"

namespace vmod {

constexpr size_t kLongestLine = 4096;
constexpr size_t kMostUnread = size_t{64} * 1024;
constexpr size_t kMostClients = 64;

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
    using Clock = std::chrono::steady_clock;
    struct Client {
        common::UniqueFd fd;
        Clock::time_point heard;  // its last byte came then (or it connected)
        std::string pending;      // the start of a line still coming
        std::string unsent;       // answers the socket has not taken yet
        int lines = 0;
        bool ended = false;    // it ended its side
        bool refused = false;  // it sent too long a line: what follows is dropped
        bool shut = false;     // our side ended once the refusal was sent
        bool gone = false;     // to be closed

        // Whether a whole line waits in `pending`, not yet answered.
        bool line_waiting() const { return pending.find('\n') != std::string::npos; }
        // More is read once every line that came is answered, and while
        // its answers are read too.
        bool reading() const {
            return !ended && !gone && !refused && unsent.size() < kMostUnread && !line_waiting();
        }
        // After a refusal, what it sends is read and dropped until it
        // closes: closing on bytes unread would reset the connection, and
        // the client might not get the refusal.
        bool dropping() const { return refused && !ended && !gone; }
    };
    // Whether another client may be waiting.
    bool accept_client();
    static void serve_client(Client *client, short events, const Handler &handler);
    static void answer_and_flush(Client *client, const Handler &handler);
    static void answer_lines(Client *client, const Handler &handler);
    static void queue(Client *client, const std::string &line);
    static void flush(Client *client);

    std::string folder_;
    std::string path_;
    common::UniqueFd listening_;
    std::vector<Client> clients_;
};

}  // namespace vmod

#endif
