#include "sim/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vmod {

namespace {

// Takes null, as getenv gives for an unset variable. A relative path is refused: it would name
// another folder to a client started elsewhere.
bool is_folder(const char *path) {
    struct stat info {};
    return path != nullptr && path[0] == '/' && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

std::string runtime_base() {
    for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char *value = std::getenv(name);
        if (is_folder(value)) {
            return value;
        }
    }
    return "/tmp";
}

}  // namespace

ControlSocket::ControlSocket(const ControlBounds &bounds) : bounds_(bounds) {
    std::string pattern = runtime_base() + "/enrolink-sim.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        common::throw_errno("cannot make a runtime folder in " + runtime_base());
    }
    folder_ = pattern;
    path_ = folder_ + "/control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        (void)rmdir(folder_.c_str());
        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                "cannot make the control socket " + path_);
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listening_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Bound under a umask that lets only this user in, then set once more:
    // the socket is never open to others, not even for a moment.
    const mode_t old_mask = umask(0177);
    const bool bound =
        listening_.valid() &&
        bind(listening_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    umask(old_mask);
    // The system's longest backlog: clients that come faster than they are
    // taken wait in it rather than being turned away (the bound on clients
    // is kept as they are taken).
    if (!bound || chmod(path_.c_str(), 0600) != 0 || listen(listening_.get(), SOMAXCONN) != 0) {
        const int error = errno;
        (void)unlink(path_.c_str());
        (void)rmdir(folder_.c_str());
        throw std::system_error(error, std::generic_category(),
                                "cannot make the control socket " + path_);
    }
}

ControlSocket::~ControlSocket() {
    clients_.clear();
    listening_.reset();
    (void)unlink(path_.c_str());
    (void)rmdir(folder_.c_str());
}

bool ControlSocket::reading(const Client &client) const {
    return !client.ended && !client.gone && client.unsent.size() < bounds_.most_unread &&
           !client.line_waiting();
}

void ControlSocket::add_poll_fds(std::vector<pollfd> *fds) const {
    fds->push_back({listening_.get(), POLLIN, 0});
    for (const Client &client : clients_) {
        const short events = static_cast<short>((reading(client) ? POLLIN : 0) |
                                                (client.unsent.empty() ? 0 : POLLOUT));
        fds->push_back({client.fd.get(), events, 0});
    }
}

void ControlSocket::serve(const std::vector<pollfd> &fds, size_t first, const Handler &handler) {
    // The clients as they were when fds was made: accepting comes after.
    const bool incoming = fds[first].revents != 0;
    for (size_t i = 0; i < clients_.size() && first + 1 + i < fds.size(); ++i) {
        if (fds[first + 1 + i].revents != 0) {
            serve_client(&clients_[i], fds[first + 1 + i].revents, handler);
        }
    }
    // After reading: a client whose bytes came just now is not idle.
    close_idle();
    std::erase_if(clients_, [](const Client &client) { return client.gone; });
    // Every client waiting: one connecting after many at once is not kept
    // out by a full queue.
    while (incoming && accept_client()) {
    }
}

std::optional<ControlSocket::Clock::time_point> ControlSocket::next_idle_end() const {
    if (bounds_.idle_timeout.count() == 0 || clients_.empty()) {
        return std::nullopt;
    }
    const auto longest_idle =
        std::min_element(clients_.begin(), clients_.end(),
                         [](const Client &a, const Client &b) { return a.active < b.active; });
    return longest_idle->active + bounds_.idle_timeout;
}

void ControlSocket::close_idle() {
    if (bounds_.idle_timeout.count() == 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    for (Client &client : clients_) {
        if (!client.gone && now - client.active >= bounds_.idle_timeout) {
            close_telling(&client, "idle for " + std::to_string(bounds_.idle_timeout.count()) +
                                       " ms, the longest a client may be (--idle-timeout)");
        }
    }
}

bool ControlSocket::accept_client() {
    common::UniqueFd fd(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
        return errno == EINTR || errno == ECONNABORTED;
    }
    if (clients_.size() >= bounds_.most_clients) {
        // The one idle longest makes room: a client that holds its
        // connection and says nothing keeps no one else out.
        const auto idle =
            std::min_element(clients_.begin(), clients_.end(),
                             [](const Client &a, const Client &b) { return a.active < b.active; });
        close_telling(&*idle, std::to_string(bounds_.most_clients) +
                                  " clients were connected and this one was idle the longest "
                                  "(--most-clients)");
        clients_.erase(idle);
    }
    Client client;
    client.fd = std::move(fd);
    client.number = ++clients_so_far_;
    client.active = Clock::now();
    clients_.push_back(std::move(client));
    return true;
}

void ControlSocket::close_telling(Client *client, const std::string &why) {
    queue(client, "error: closed: " + why);
    flush(client);
    client->gone = true;
}

void ControlSocket::serve_client(Client *client, short events, const Handler &handler) {
    answer_and_flush(client, handler);  // the lines held back while its answers went unread
    if (reading(*client) && (events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[1024];
        const ssize_t n = read(client->fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            client->active = Clock::now();
            take_bytes(client, std::string_view(buffer, static_cast<size_t>(n)));
            answer_and_flush(client, handler);
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            client->ended = true;
        }
    }
    if (client->ended && !client->line_waiting() && client->unsent.empty()) {
        client->gone = true;
    }
}

void ControlSocket::take_bytes(Client *client, std::string_view bytes) const {
    if (client->skipping) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            return;
        }
        client->skipping = false;
        bytes.remove_prefix(end + 1);
    }
    client->pending.append(bytes);
}

void ControlSocket::answer_and_flush(Client *client, const Handler &handler) {
    // Until its socket is full or every line is answered: a line is never
    // left waiting with nothing left to send, which no poll would wake.
    do {
        answer_lines(client, handler);
        flush(client);
    } while (!client->gone && client->line_waiting() &&
             client->unsent.size() < bounds_.most_unread);
}

void ControlSocket::answer_lines(Client *client, const Handler &handler) {
    while (client->unsent.size() < bounds_.most_unread) {
        const size_t end = client->pending.find('\n');
        const size_t length = end == std::string::npos ? client->pending.size() : end;
        if (length > bounds_.longest_line) {
            // No statement: the client is told, as soon as the line is too
            // long, and the rest of it is dropped as it comes.
            queue(client, "error: line " + std::to_string(++client->lines) + ": longer than " +
                              std::to_string(bounds_.longest_line) +
                              " bytes, the longest a line may be (--longest-line)");
            client->skipping = end == std::string::npos;
            client->pending.erase(0, end == std::string::npos ? end : end + 1);
            continue;
        }
        if (end == std::string::npos) {
            return;
        }
        const std::string line = client->pending.substr(0, end);
        client->pending.erase(0, end + 1);
        queue(client, handler(line, ++client->lines, client->number));
    }
}

void ControlSocket::queue(Client *client, const std::string &line) {
    client->unsent += line;
    client->unsent += '\n';
}

void ControlSocket::flush(Client *client) {
    while (!client->unsent.empty() && !client->gone) {
        const ssize_t n =
            ::send(client->fd.get(), client->unsent.data(), client->unsent.size(), MSG_NOSIGNAL);
        if (n > 0) {
            client->unsent.erase(0, static_cast<size_t>(n));
            client->active = Clock::now();  // it takes its answers: not idle
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A full socket waits for POLLOUT; a closed one ends the client.
            client->gone = n < 0 && errno != EAGAIN;
            return;
        }
    }
}

}  // namespace vmod
