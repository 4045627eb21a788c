#include "cli/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/text.h"

namespace cli {

namespace {

// One command's exchanges, counted.
struct Tally {
    std::string name;
    long count = 0;
    long answered = 0;
    long late = 0;
    std::map<std::string, long> failed;  // by kind
    std::vector<int64_t> latencies_us;   // of answers in time
    std::optional<int64_t> last_request_us;
    std::optional<int64_t> longest_gap_us;
};

std::string command_name(const Exchange &exchange) {
    if (exchange.command != nullptr) {
        return exchange.command->word;
    }
    char name[32];
    std::snprintf(name, sizeof name, "unknown 0x%02x", exchange.command_id & 0xFF);
    return name;
}

// The tallies in the protocol's order of commands, unknown ids after them.
std::vector<Tally> tallies(const ExchangeLog &log) {
    std::map<int, Tally> by_id;
    for (const Exchange &exchange : log.exchanges()) {
        // Known commands sort by their row, unknown ones after all of them.
        int order = 1000 + exchange.command_id;
        for (size_t row = 0; row < std::size(protocol::kCommands); ++row) {
            if (exchange.command == &protocol::kCommands[row]) {
                order = static_cast<int>(row);
            }
        }
        Tally &tally = by_id[order];
        tally.name = command_name(exchange);
        ++tally.count;
        if (exchange.failure.empty()) {
            ++tally.answered;
        } else {
            ++tally.failed[exchange.failure];
        }
        if (exchange.late) {
            ++tally.late;
        } else if (exchange.latency_us) {
            tally.latencies_us.push_back(*exchange.latency_us);
        }
        if (exchange.timed) {
            if (tally.last_request_us) {
                const int64_t gap = exchange.time_us - *tally.last_request_us;
                tally.longest_gap_us = std::max(tally.longest_gap_us.value_or(0), gap);
            }
            tally.last_request_us = exchange.time_us;
        }
    }
    std::vector<Tally> out;
    for (auto &[order, tally] : by_id) {
        std::sort(tally.latencies_us.begin(), tally.latencies_us.end());
        out.push_back(std::move(tally));
    }
    return out;
}

// The nearest-rank percentile of sorted values.
int64_t percentile(const std::vector<int64_t> &sorted, double p) {
    const auto rank =
        static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

std::string ms(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

std::string seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
    return text;
}

// "2 no-answer (1 answered late), 1 module-error", or "none".
std::string failures_text(const Tally &tally) {
    std::string text;
    for (const auto &[kind, count] : tally.failed) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
        if (kind == "no-answer" && tally.late != 0) {
            text += " (" + std::to_string(tally.late) + " answered late)";
        }
    }
    return text.empty() ? "none" : text;
}

std::string padded(const std::string &text, size_t width, bool right) {
    const std::string pad(text.size() < width ? width - text.size() : 0, ' ');
    return right ? pad + text : text + pad;
}

}  // namespace

std::string summary_text(const ExchangeLog &log) {
    const std::vector<Tally> rows = tallies(log);
    std::string out = std::to_string(log.exchanges().size()) +
                      (log.exchanges().size() == 1 ? " exchange" : " exchanges");
    if (log.timed()) {
        out += " from " + diagnostics::clock_time(log.first_us()) + " to " +
               diagnostics::clock_time(log.last_us()) + " (" +
               seconds(log.last_us() - log.first_us()) + "); longest silence " +
               seconds(log.longest_silence_us()) + ", after " +
               diagnostics::clock_time(log.silence_from_us());
    }
    out += "\n";
    if (rows.empty()) {
        return out;
    }
    size_t name_width = 7;
    for (const Tally &tally : rows) {
        name_width = std::max(name_width, tally.name.size());
    }
    const std::vector<std::pair<std::string, size_t>> columns = {
        {"count", 8},  {"answered", 10}, {"p50 ms", 9},
        {"p95 ms", 9}, {"max ms", 9},    {"longest gap", 13}};
    out += padded("command", name_width, false);
    for (const auto &[title, width] : columns) {
        out += padded(title, width, true);
    }
    out += "  failed\n";
    for (const Tally &tally : rows) {
        const bool timed = !tally.latencies_us.empty();
        const std::vector<std::string> cells = {
            std::to_string(tally.count),
            std::to_string(tally.answered),
            timed ? ms(percentile(tally.latencies_us, 50)) : "-",
            timed ? ms(percentile(tally.latencies_us, 95)) : "-",
            timed ? ms(tally.latencies_us.back()) : "-",
            tally.longest_gap_us ? seconds(*tally.longest_gap_us) : "-"};
        out += padded(tally.name, name_width, false);
        for (size_t i = 0; i < cells.size(); ++i) {
            out += padded(cells[i], columns[i].second, true);
        }
        out += "  " + failures_text(tally) + "\n";
    }
    return out;
}

std::string summary_json(const ExchangeLog &log) {
    std::vector<std::string> commands;
    for (const Tally &tally : tallies(log)) {
        common::JsonObject failed;
        for (const auto &[kind, count] : tally.failed) {
            failed.number(kind.c_str(), count);
        }
        common::JsonObject row;
        row.text("command", tally.name)
            .number("count", tally.count)
            .number("answered", tally.answered)
            .raw("failed", failed.str())
            .number("answered_late", tally.late);
        if (tally.latencies_us.empty()) {
            row.null("latency_ms");
        } else {
            common::JsonObject latency;
            latency.thousandths("p50", percentile(tally.latencies_us, 50))
                .thousandths("p95", percentile(tally.latencies_us, 95))
                .thousandths("max", tally.latencies_us.back());
            row.raw("latency_ms", latency.str());
        }
        if (tally.longest_gap_us) {
            row.thousandths("longest_gap_ms", *tally.longest_gap_us);
        } else {
            row.null("longest_gap_ms");
        }
        commands.push_back(row.str());
    }
    common::JsonObject out;
    out.text("type", "summary").number("exchanges", static_cast<long long>(log.exchanges().size()));
    if (log.timed()) {
        out.text("first", diagnostics::iso_time(log.first_us()))
            .text("last", diagnostics::iso_time(log.last_us()))
            .thousandths("longest_silence_ms", log.longest_silence_us())
            .text("longest_silence_after", diagnostics::iso_time(log.silence_from_us()));
    } else {
        out.null("first").null("last").null("longest_silence_ms").null("longest_silence_after");
    }
    out.raw("commands", common::json_array(commands));
    return out.str();
}

}  // namespace cli
