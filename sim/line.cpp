/*
 * Opens a pty, sets a device to answer on its master side and, if the options ask for one, makes a
 * link to its slave path.
 */
#include "sim/line.h"

namespace vmod::program {

Line::Line(const Options &options, Simulator *simulator, Log *log,
           const common::LinkLock *link_lock) {
    // The callbacks hold the bare simulator and log pointers, so both must outlive the device.
    device_.emplace(
        pty_.master(),
        [simulator](const vmod::Frame &request) { return simulator->handle(request); },
        [log](size_t bytes) {
            log->line("enrolink-sim: dropped a partial request: %zu bytes\n", bytes);
        });
    if (options.link) {
        link_.emplace(*options.link, pty_.slave_path(), kSimulatorLinks, *link_lock);
    }
}

Line::~Line() {
    link_.reset();  // first: no host opens a pty that is going
    device_.reset();
}

}  // namespace vmod::program
