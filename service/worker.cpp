#include "service/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/descriptor.h"
#include "common/text.h"
#include "service/module_calls.h"
#include "service/worker_link.h"

namespace service {

namespace {

Failure port_failure(const std::string &words) {
    Failure failure;
    failure.kind = protocol::Kind::kPort;
    failure.set_words(words);
    return failure;
}

// A descriptor of the device of its own, opened after the module's port,
// that shows a hang-up of the line (it reads nothing: the port is the
// module's).
std::optional<Failure> open_watch(const std::string &device, common::UniqueFd *watch) {
    watch->reset(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!watch->valid()) {
        return port_failure("cannot open " + common::quoted(device) + ": " + std::strerror(errno));
    }
    return std::nullopt;
}

class Link {
  public:
    void send(const Event &event) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!send_message(kWorkerSocketFd, &event, sizeof event)) {
            _exit(0);  // the service has gone
        }
    }
    void offline(const Failure &failure) {
        Event event;
        event.type = Event::Type::kOffline;
        event.failure = failure;
        send(event);
    }

  private:
    std::mutex lock_;
};

// Waits `ms`; ends the process when the service goes meanwhile.
void pause_unless_service_gone(int ms) {
    pollfd socket{.fd = kWorkerSocketFd, .events = 0, .revents = 0};
    if (poll(&socket, 1, ms) > 0) {
        _exit(0);
    }
}

// Ends the process at the port's hang-up, saying so first, or when the
// service goes: a command in progress is not waited for.
void watch_for_hang_up(Link &link, int watch, const std::string &device) {
    pollfd watched[2] = {{.fd = watch, .events = 0, .revents = 0},
                         {.fd = kWorkerSocketFd, .events = 0, .revents = 0}};
    while (poll(watched, 2, -1) < 0 && errno == EINTR) {
    }
    if (watched[0].revents != 0) {
        link.offline(port_failure(common::quoted(device) + " hung up (the device went away)"));
    }
    _exit(0);
}

}  // namespace

int run_worker(const std::string &device, bool cut_short) {
    static Link link;  // the watching thread may use it until the process ends
    if (cut_short) {
        discard_before_next_command();
    }
    common::UniqueFd watch;
    std::string last_said;
    for (;;) {
        std::optional<Failure> failure = open_module(device);
        if (!failure) {
            failure = open_watch(device, &watch);
        }
        if (!failure) {
            break;
        }
        watch.reset();
        if (failure->text() != last_said) {
            last_said = failure->text();
            link.offline(*failure);
        }
        pause_unless_service_gone(kReopenMs);
    }
    Event online;
    online.type = Event::Type::kOnline;
    link.send(online);
    std::thread([fd = watch.get(), device] { watch_for_hang_up(link, fd, device); }).detach();
    Request request;
    while (receive_message(kWorkerSocketFd, &request, sizeof request)) {
        link.send(call_module(request));
    }
    return 0;
}

}  // namespace service
