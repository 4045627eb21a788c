// enrolink-sim's command line: its options, each one row of a table that
// reads it and makes its line of --help, and the files they name, read
// before the module starts (one that cannot be used is bad usage).
#ifndef ENROLINK_SIM_OPTIONS_H
#define ENROLINK_SIM_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/usage.h"
#include "sim/control.h"
#include "sim/replay.h"
#include "sim/scenario.h"

namespace vmod::program {

struct Options {
    std::string users_file;
    std::optional<uint16_t> verify_user;
    std::string version_text = "enrolink-sim 1.0";
    std::optional<std::string> link;
    std::optional<std::string> scenario_file;
    // The options for the common cases, as the statements they stand for.
    std::vector<vmod::Statement> statements;
    std::optional<std::string> fault;
    std::optional<std::string> every;
    std::optional<std::string> replay_file;
    std::optional<double> replay_speed;
    std::optional<vmod::Replayer::OnMismatch> on_mismatch;
    std::optional<vmod::CaptureSteps> capture;
    // The options given that shape the module's own answers, which a replay
    // has no use for.
    std::vector<std::string> model_options;
    vmod::RuleBounds rule_bounds;
    vmod::ControlBounds control_bounds;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// The options of the command line, checked against each other, with the
// statements of --scenario and the steps of --replay read. Throws
// common::UsageError.
Options options_from(int argc, char **argv);

// The options' rows of --help, in the table's order, each bound's with its
// default.
std::vector<common::HelpRow> option_help();

}  // namespace vmod::program

#endif
