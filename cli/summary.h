// `enrolink decode --summary`: per command, how many exchanges, how many
// answered, how many failed and how, the latencies (p50, p95, max) and the
// longest gap between two of its requests; and the line's longest silence.
// Kept as the exchanges come, in memory by the number of commands: each
// command's latencies exactly up to kExactLatencies of them, beyond that in
// a LatencyHistogram (p50 and p95 within 0.4 %, the max exact).
#ifndef ENROLINK_CLI_SUMMARY_H
#define ENROLINK_CLI_SUMMARY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/exchanges.h"
#include "cli/latency_histogram.h"

namespace cli {

// A command's latencies up to this many are each kept, and its
// percentiles exact.
constexpr int64_t kExactLatencies = 2000;

class Summary {
  public:
    void add(const Exchange &exchange);

    // The table for people, each line ending in a line end.
    std::string text(const ExchangeLog &log) const;
    // The same as one JSON object, without a line end.
    std::string json(const ExchangeLog &log) const;

    // One command's exchanges, counted.
    struct Tally {
        std::string name;
        long count = 0;
        long answered = 0;
        long late = 0;
        std::map<std::string, long> failed;  // by kind
        // The latencies of answers in time: all of them, and each of the
        // first kExactLatencies (dropped once there are more).
        LatencyHistogram latencies;
        std::vector<int64_t> exact_us;
        std::optional<int64_t> last_request_us;
        std::optional<int64_t> longest_gap_us;

        // The nearest-rank percentile: exact while each latency is kept.
        int64_t percentile(double p) const;
    };

  private:
    // In the protocol's order of commands, unknown ids after them.
    std::map<int, Tally> tallies_;
};

}  // namespace cli

#endif
