/*
 * Passes whole fixed-size structs between service and worker as raw bytes, which is why a
 * failure's words sit in an inline array.
 */
#include "service/worker_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace service {

std::string Failure::text() const { return std::string(words, strnlen(words, sizeof words)); }

void Failure::set_words(const std::string &text) {
    // Longer text is cut, keeping one byte for the terminating zero.
    const size_t count = std::min(text.size(), sizeof words - 1);
    std::memcpy(words, text.data(), count);
    words[count] = '\0';
}

bool send_message(int fd, const void *message, size_t size) {
    ssize_t sent = 0;
    do {
        // With MSG_NOSIGNAL a closed peer gives false, not a fatal SIGPIPE.
        sent = send(fd, message, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

bool receive_message(int fd, void *message, size_t size) {
    ssize_t got = 0;
    do {
        got = recv(fd, message, size, 0);
    } while (got < 0 && errno == EINTR);
    // A closed peer reads as 0 bytes, so it ends the caller's loop.
    return got == static_cast<ssize_t>(size);
}

}  // namespace service
