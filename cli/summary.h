// `enrolink decode --summary`: per command, how many exchanges, how many
// answered, how many failed and how, the latencies (p50, p95, max) and the
// longest gap between two of its requests; and the line's longest silence.
#ifndef ENROLINK_CLI_SUMMARY_H
#define ENROLINK_CLI_SUMMARY_H

#include <string>

#include "cli/exchanges.h"

namespace cli {

// The table for people, each line ending in a line end.
std::string summary_text(const ExchangeLog &log);
// The same as one JSON object, without a line end.
std::string summary_json(const ExchangeLog &log);

}  // namespace cli

#endif
