#include "service/log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/descriptor.h"
#include "common/lossy_writer.h"

namespace service {

namespace {

// Lines not yet taken by the reader of standard error: past this, more are
// dropped (and counted) rather than holding up the main loop.
constexpr size_t kMostLogHeld = size_t{256} * 1024;
// At exit, how long a reader that takes nothing is waited for.
constexpr int kExitPatienceMs = 200;
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

struct EventRow {
    const char *message_id;  // nullptr: none
    Event event;
    int priority;
};

// The catalog (service/systemd/enrolinkd.catalog) has an entry for each id.
constexpr EventRow kEvents[] = {
    {nullptr, Event::kNote, LOG_INFO},
    {"39b16ca29b8e49df9cdcf5e0532749fd", Event::kStarted, LOG_INFO},
    {"42f06ed72753416f84116fd9354be55f", Event::kOnline, LOG_NOTICE},
    {"d5e8cc21dc6a43818ffa552a0b754d30", Event::kOffline, LOG_WARNING},
    {"703a7d62149f499a9fbb220df42a63a1", Event::kManage, LOG_INFO},
    {"50e2196612df4364a4091b82c86edcf6", Event::kRefused, LOG_NOTICE},
    {"d4ed58c5732e44e082d937d643ef84c2", Event::kConfiguration, LOG_ERR},
    {"26709d0b1c6644c6ae7e1013a7ce3992", Event::kReload, LOG_INFO},
    {"ea2f76b02a254e8b87b9f47de4135319", Event::kStuck, LOG_CRIT},
};

const EventRow &row_of(Event event) {
    for (const EventRow &row : kEvents) {
        if (row.event == event) {
            return row;
        }
    }
    return kEvents[0];
}

std::string lines_dropped(const common::DroppedLines &dropped) {
    return "enrolinkd: " + std::to_string(dropped.count) +
           (dropped.count == 1 ? " log line" : " log lines") +
           " dropped: standard error did not keep up\n";
}

common::LossyWriter &writer() {
    static common::LossyWriter lines(STDERR_FILENO, kMostLogHeld, lines_dropped);
    return lines;
}

// Whether standard error is the journal's stream (systemd says which in
// JOURNAL_STREAM, "DEVICE:INODE").
bool stderr_is_the_journal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat own {};
    if (stream == nullptr || fstat(STDERR_FILENO, &own) != 0) {
        return false;
    }
    return std::to_string(own.st_dev) + ":" + std::to_string(own.st_ino) == stream;
}

// The journal's native socket, without waiting on a send.
class Journal {
  public:
    Journal() {
        if (!stderr_is_the_journal()) {
            return;
        }
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
        if (socket_.valid() && connect(socket_.get(), reinterpret_cast<const sockaddr *>(&address),
                                       sizeof address) != 0) {
            socket_.reset();
        }
    }
    bool open() const { return socket_.valid(); }

    // One entry; false when it was dropped (the journal did not take it at once).
    bool send(const std::string &entry) const {
        return ::send(socket_.get(), entry.data(), entry.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
               static_cast<ssize_t>(entry.size());
    }

  private:
    common::UniqueFd socket_;
};

const Journal &journal() {
    static const Journal native;
    return native;
}

// A field of the journal's native form: NAME=value, or for a value with a
// line end NAME, a line end, its length in 8 bytes (little endian) and it.
void add_field(std::string &entry, const char *name, std::string_view value) {
    entry += name;
    if (value.find('\n') == std::string_view::npos) {
        entry += '=';
        entry += value;
    } else {
        entry += '\n';
        uint64_t size = value.size();
        for (int byte = 0; byte < 8; ++byte) {
            entry += static_cast<char>(size & 0xff);
            size >>= 8;
        }
        entry += value;
    }
    entry += '\n';
}

std::atomic<uint64_t> dropped_entries{0};

void to_journal(std::string_view line, const EventRow &row, const Fields &fields) {
    if (const uint64_t dropped = dropped_entries.exchange(0); dropped != 0) {
        std::string note;
        add_field(note, "MESSAGE",
                  "enrolinkd: " + std::to_string(dropped) +
                      " journal entries dropped: the journal did not keep up");
        add_field(note, "PRIORITY", std::to_string(LOG_WARNING));
        add_field(note, "SYSLOG_IDENTIFIER", "enrolinkd");
        if (!journal().send(note)) {
            dropped_entries += dropped;
        }
    }
    std::string entry;
    add_field(entry, "MESSAGE", line);
    add_field(entry, "PRIORITY", std::to_string(row.priority));
    add_field(entry, "SYSLOG_IDENTIFIER", "enrolinkd");
    if (row.message_id != nullptr) {
        add_field(entry, "MESSAGE_ID", row.message_id);
    }
    if (!fields.module.empty()) {
        add_field(entry, "MODULE", fields.module);
    }
    if (!fields.device.empty()) {
        add_field(entry, "DEVICE", fields.device);
    }
    if (fields.caller_uid) {
        add_field(entry, "CALLER_UID", std::to_string(*fields.caller_uid));
    }
    if (!journal().send(entry)) {
        ++dropped_entries;
    }
}

}  // namespace

void log_line(std::string_view line, Event event, const Fields &fields) {
    if (journal().open()) {
        to_journal(line, row_of(event), fields);
        return;
    }
    std::string whole(line);
    whole += '\n';
    writer().put(whole);
    writer().flush();
}

void finish_log() {
    if (!journal().open()) {
        (void)writer().finish(kExitPatienceMs);
    }
}

}  // namespace service
