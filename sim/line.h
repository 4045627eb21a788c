// enrolink-sim's line to the host: a pty, the device answering on it and
// the --link to it. Gone while hung up.
#ifndef ENROLINK_SIM_LINE_H
#define ENROLINK_SIM_LINE_H

#include <optional>
#include <string>

#include "common/descriptor.h"
#include "common/stable_link.h"
#include "sim/log.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "sim/virtual_module.h"

namespace vmod::program {

// The simulator's links, in the words of their messages.
constexpr common::LinkOwner kSimulatorLinks = {"enrolink-sim", "an enrolink-sim",
                                               "an earlier enrolink-sim"};

class Line {
  public:
    // Throws common::UsageError when the --link cannot be made (see
    // common::StableLink).
    Line(const Options &options, Simulator *simulator, Log *log, const common::LinkLock *link_lock);
    ~Line();
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    const std::string &path() const { return pty_.slave_path(); }

  private:
    common::Pty pty_;
    std::optional<vmod::Device> device_;
    std::optional<common::StableLink> link_;
};

}  // namespace vmod::program

#endif
