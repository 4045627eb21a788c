/*
 * Serves a line-by-line text protocol on a local stream socket without a thread of its own: the
 * caller's poll loop drives it. Each round the caller has the descriptors appended to its list,
 * polls, and passes the same list back, which reads the clients, hands whole lines to the handler
 * and writes its answers. List and clients are matched by position alone, so the set of clients
 * must not change between the two calls.
 */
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

// A line longer than this is no statement: the client is told and dropped.
constexpr size_t kLongestLine = 4096;
// Clients at once; one more is told so and closed, so that descriptors last.
constexpr size_t kMostClients = 16;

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

ControlSocket::ControlSocket() {
    std::string pattern = runtime_base() + "/enrolink-sim.XXXXXX";
    // mkdtemp writes the name it chose over the six X's, so pattern holds the real folder
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        common::throw_errno("cannot make a runtime folder in " + runtime_base());
    }
    folder_ = pattern;
    path_ = folder_ + "/control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its final NUL: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused. The destructor does not run when a constructor throws, so the folder is
    // removed here.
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
    // The mask belongs to the whole process, so it is put back whether or not bind worked.
    umask(old_mask);
    if (!bound || chmod(path_.c_str(), 0600) != 0 || listen(listening_.get(), 8) != 0) {
        // Kept before the clean-up calls, which may overwrite errno.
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

void ControlSocket::add_poll_fds(std::vector<pollfd> *fds) const {
    fds->push_back({listening_.get(), POLLIN, 0});
    for (const Client &client : clients_) {
        fds->push_back({client.fd.get(), POLLIN, 0});
    }
}

void ControlSocket::serve(const std::vector<pollfd> &fds, size_t first, const Handler &handler) {
    // The clients as they were when fds was made: accepting comes after.
    const bool incoming = fds[first].revents != 0;
    // With first = 2, the listening socket is fds[2] and client 0 is fds[3]. Any event counts,
    // hang-ups and errors too, so that the read finds out that a client left.
    for (size_t i = 0; i < clients_.size() && first + 1 + i < fds.size(); ++i) {
        if (fds[first + 1 + i].revents != 0) {
            read_client(&clients_[i], handler);
        }
    }
    // Erased only after the loop, since erasing shifts the later clients away from their entries.
    std::erase_if(clients_, [](const Client &client) { return client.gone; });
    if (incoming) {
        accept_client();
    }
}

void ControlSocket::accept_client() {
    common::UniqueFd fd(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
        return;
    }
    if (clients_.size() >= kMostClients) {
        const std::string answer =
            "error: " + std::to_string(kMostClients) + " clients are connected already\n";
        (void)common::write_all(fd.get(), answer.data(), answer.size());
        return;
    }
    clients_.push_back({std::move(fd), {}, 0, false});
}

// Reads once, at most 1024 bytes; what remains makes the next poll return at once.
void ControlSocket::read_client(Client *client, const Handler &handler) {
    char buffer[1024];
    const ssize_t n = read(client->fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        client->gone = true;
        return;
    }
    client->pending.append(buffer, static_cast<size_t>(n));
    size_t end = 0;
    // "cle" followed by "ar\nver" hands over "clear" and keeps "ver" for the next read.
    while ((end = client->pending.find('\n')) != std::string::npos) {
        std::string line = client->pending.substr(0, end);
        client->pending.erase(0, end + 1);
        const std::string answer = handler(line, ++client->lines) + "\n";
        // A client that stopped reading its answers loses them.
        (void)common::write_all(client->fd.get(), answer.data(), answer.size());
    }
    // Only an unfinished line is left here, not yet counted, hence lines + 1 in the answer.
    if (client->pending.size() > kLongestLine) {
        const std::string answer = "error: line " + std::to_string(client->lines + 1) +
                                   ": longer than " + std::to_string(kLongestLine) + " bytes\n";
        (void)common::write_all(client->fd.get(), answer.data(), answer.size());
        client->gone = true;
    }
}

}  // namespace vmod
