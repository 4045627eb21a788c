// The simulator's control socket: a stream socket in a folder of its own
// (made for this run, mode 0700, under $XDG_RUNTIME_DIR, else $TMPDIR, else
// /tmp), the socket itself mode 0600. A client writes statements, one per
// line; each line is answered with one line, "ok" or "error: WHY".
//
// Bounded, so that no client holds up another or fills the memory, each
// bound a setting (ControlBounds) with its default here: a line of at most
// `longest_line` bytes (a longer one is refused, and dropped up to its line
// end; the connection goes on); answers not yet read held up to
// `most_unread` bytes, past which the client's lines wait, unread, until it
// reads; at most `most_clients` clients at once, a new one closing the one
// idle longest, told so, instead of being turned away; a client idle for
// `idle_timeout` (none sent, none of its answers taken) told and closed. A
// client that ends its side of the connection gets its answers before it is
// closed. No bound met changes a rule in force.
#ifndef ENROLINK_SIM_CONTROL_H
#define ENROLINK_SIM_CONTROL_H

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/descriptor.h"

namespace vmod {

struct ControlBounds {
    size_t longest_line = 4096;
    size_t most_unread = size_t{64} * 1024;
    size_t most_clients = 64;
    std::chrono::milliseconds idle_timeout{300000};  // 0: none
};

class ControlSocket {
  public:
    using Clock = std::chrono::steady_clock;
    // Takes a statement, the number of its line on its connection (from 1)
    // and the connection's own number (from 1, never used again in a run);
    // returns the answer without its line end.
    using Handler =
        std::function<std::string(const std::string &statement, int line, uint64_t client)>;

    // Throws std::system_error when the folder or the socket cannot be made.
    explicit ControlSocket(const ControlBounds &bounds = {});
    // Removes the socket and its folder.
    ~ControlSocket();
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    const std::string &path() const { return path_; }

    // The descriptors to wait on: the socket and every client's.
    void add_poll_fds(std::vector<pollfd> *fds) const;
    // Accepts a client, answers each whole line that came, as poll() found
    // them in `fds` (from add_poll_fds, in the same order), and closes the
    // clients idle too long.
    void serve(const std::vector<pollfd> &fds, size_t first, const Handler &handler);
    // When the next client will have been idle too long, if any: poll()
    // waits no longer.
    std::optional<Clock::time_point> next_idle_end() const;

  private:
    struct Client {
        common::UniqueFd fd;
        uint64_t number = 0;
        Clock::time_point active;  // it sent a byte or took an answer then (or connected)
        std::string pending;       // the start of a line still coming
        std::string unsent;        // answers the socket has not taken yet
        int lines = 0;
        bool skipping = false;  // the rest of a line too long, dropped up to its end
        bool ended = false;     // it ended its side
        bool gone = false;      // to be closed

        // Whether a whole line waits in `pending`, not yet answered.
        bool line_waiting() const { return pending.find('\n') != std::string::npos; }
    };
    // More is read once every line that came is answered, and while its
    // answers are read too.
    bool reading(const Client &client) const;
    // Whether another client may be waiting.
    bool accept_client();
    void serve_client(Client *client, short events, const Handler &handler);
    void take_bytes(Client *client, std::string_view bytes) const;
    void answer_and_flush(Client *client, const Handler &handler);
    void answer_lines(Client *client, const Handler &handler);
    void close_idle();
    // Told why, then closed.
    static void close_telling(Client *client, const std::string &why);
    static void queue(Client *client, const std::string &line);
    static void flush(Client *client);

    ControlBounds bounds_;
    uint64_t clients_so_far_ = 0;
    std::string folder_;
    std::string path_;
    common::UniqueFd listening_;
    std::vector<Client> clients_;
};

}  // namespace vmod

#endif
