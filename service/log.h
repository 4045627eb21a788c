// enrolinkd's lines: audit lines and what happens to the modules. Under
// systemd, where standard error is the journal, each goes to the journal
// directly, with its priority, a MESSAGE_ID per kind of event (the catalog,
// service/systemd/enrolinkd.catalog, explains each) and the fields MODULE=,
// DEVICE= and CALLER_UID=. Elsewhere it is a line on standard error. Neither
// way can hold up the main loop: the journal's datagrams are sent without
// waiting, and the lines are written by a thread of their own through a
// bounded buffer; what finds no room is dropped and counted, and a note says
// how many once there is room again.
#ifndef ENROLINK_SERVICE_LOG_H
#define ENROLINK_SERVICE_LOG_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace service {

// The kinds of event, each with its MESSAGE_ID and priority.
enum class Event {
    kNote,           // anything else: info, no MESSAGE_ID
    kStarted,        // serving a module
    kOnline,         // a module's port opened
    kOffline,        // a module's port went away, or cannot be opened
    kManage,         // a manage call done, or that may have been done
    kRefused,        // a call the caller's role does not allow
    kConfiguration,  // a configuration error (at start or reload)
    kReload,         // the configuration read again
    kStuck,          // a module's thread that does not come back
};

struct Fields {
    std::string module;  // the module's name, or empty
    std::string device;  // its device, or empty
    std::optional<uid_t> caller_uid;
};

// One line (its line end is added) of the event `event`.
void log_line(std::string_view line, Event event = Event::kNote, const Fields &fields = {});

// A line to log later, with its event and fields.
struct LogLine {
    std::string text;
    Event event = Event::kNote;
    Fields fields;
};
inline void log_line(const LogLine &line) { log_line(line.text, line.event, line.fields); }

// Writes what is held, waiting at most a moment for its reader: at exit.
void finish_log();

}  // namespace service

#endif
