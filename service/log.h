// enrolinkd's lines on standard error (the journal, under systemd): audit
// lines and what happens to the modules. Written by a thread of their own
// through a bounded buffer, so that a reader that stalls costs lines (counted
// in a note once it reads again), never a call: the main loop never waits
// on its log.
#ifndef ENROLINK_SERVICE_LOG_H
#define ENROLINK_SERVICE_LOG_H

#include <string_view>

namespace service {

// One line; its line end is added.
void log_line(std::string_view line);

// Writes what is held, waiting at most a moment for its reader: at exit.
void finish_log();

}  // namespace service

#endif
