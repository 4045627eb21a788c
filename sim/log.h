// enrolink-sim's log on standard error, written by a thread of its own: a
// reader that stalls costs log lines (counted), never an answer; one that
// goes away costs the rest of the log.
#ifndef ENROLINK_SIM_LOG_H
#define ENROLINK_SIM_LOG_H

#include "common/lossy_writer.h"

namespace vmod::program {

class Log {
  public:
    Log();

    // One line, formatted as printf formats it (cut at 511 bytes).
    __attribute__((format(printf, 2, 3))) void line(const char *format, ...);

  private:
    common::LossyWriter writer_;
};

}  // namespace vmod::program

#endif
