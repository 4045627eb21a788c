// `enrolink decode --plot FILE.svg`: one picture of a capture, the latency
// of every exchange over time, a row per command on a logarithmic scale
// with its budget dashed, failures marked with a cross (no answer: at the
// top of the row). SVG, written by the tool itself.
#ifndef ENROLINK_CLI_PLOT_H
#define ENROLINK_CLI_PLOT_H

#include <string>

#include "cli/exchanges.h"

namespace cli {

// The picture of a timed log. Every exchange is one element of class
// "exchange" and "answered" or "failed" and its kind.
std::string plot_svg(const ExchangeLog &log, const std::string &title);

}  // namespace cli

#endif
