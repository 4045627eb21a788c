// A module's counters, from the service's start (a reload keeps them): its
// calls by method and outcome, their latencies in fixed buckets, how often
// it went offline, and its last failure. Read as properties, by `enrolink
// health` and its --prometheus form.
#ifndef ENROLINK_SERVICE_COUNTERS_H
#define ENROLINK_SERVICE_COUNTERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace service {

// The latency buckets' upper bounds in milliseconds; one more bucket holds
// the longer calls.
inline constexpr std::array<uint32_t, 11> kLatencyBoundsMs = {10,   20,   50,   100,   200,  500,
                                                              1000, 2000, 5000, 12000, 36000};

struct Counters {
    // method -> "ok" or the failure's kind -> calls
    std::map<std::string, std::map<std::string, uint64_t>> calls;
    std::array<uint64_t, kLatencyBoundsMs.size() + 1> latency{};
    uint64_t latency_total_us = 0;  // of every call counted
    uint64_t offline_transitions = 0;
    std::string last_failure_kind;  // empty while none failed
    uint64_t last_failure_us = 0;   // microseconds since 1970 (UTC)

    // A call that ended after `elapsed_us`: "ok", or the kind it failed with
    // (at `now_us`).
    void count(const std::string &method, const std::string &outcome, uint64_t elapsed_us,
               uint64_t now_us) {
        ++calls[method][outcome];
        size_t bucket = 0;
        while (bucket < kLatencyBoundsMs.size() &&
               elapsed_us > uint64_t{kLatencyBoundsMs[bucket]} * 1000) {
            ++bucket;
        }
        ++latency[bucket];
        latency_total_us += elapsed_us;
        if (outcome != "ok") {
            last_failure_kind = outcome;
            last_failure_us = now_us;
        }
    }
};

}  // namespace service

#endif
