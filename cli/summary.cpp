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

// An id without a row in the command table is named by its low byte: 10 gives "unknown 0x0a".
std::string command_name(const Exchange &exchange) {
    if (exchange.command != nullptr) {
        return exchange.command->word;
    }
    char name[32];
    std::snprintf(name, sizeof name, "unknown 0x%02x", exchange.command_id & 0xFF);
    return name;
}

// Known commands sort by their row, unknown ones after all of them.
int order_of(const Exchange &exchange) {
    for (size_t row = 0; row < std::size(protocol::kCommands); ++row) {
        if (exchange.command == &protocol::kCommands[row]) {
            return static_cast<int>(row);
        }
    }
    return 1000 + exchange.command_id;
}

using Tally = Summary::Tally;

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

// Text wider than the column is returned whole, so a long cell pushes the rest of its line to the
// right instead of being cut.
std::string padded(const std::string &text, size_t width, bool right) {
    const std::string pad(text.size() < width ? width - text.size() : 0, ' ');
    return right ? pad + text : text + pad;
}

}  // namespace

int64_t Summary::Tally::percentile(double p) const {
    if (static_cast<int64_t>(exact_us.size()) != latencies.count()) {
        return latencies.percentile(p);
    }
    // The nearest rank among the latencies themselves.
    std::vector<int64_t> sorted = exact_us;
    std::sort(sorted.begin(), sorted.end());
    const auto rank =
        static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void Summary::add(const Exchange &exchange) {
    Tally &tally = tallies_[order_of(exchange)];
    if (tally.count == 0) {
        tally.name = command_name(exchange);
    }
    ++tally.count;
    if (exchange.failure.empty()) {
        ++tally.answered;
    } else {
        ++tally.failed[exchange.failure];
    }
    if (exchange.late) {
        ++tally.late;
    } else if (exchange.latency_us) {
        tally.latencies.add(*exchange.latency_us);
        if (tally.latencies.count() <= kExactLatencies) {
            tally.exact_us.push_back(*exchange.latency_us);
        } else if (!tally.exact_us.empty()) {
            std::vector<int64_t>().swap(tally.exact_us);
        }
    }
    if (exchange.timed) {
        if (tally.last_request_us) {
            const int64_t gap = exchange.time_us - *tally.last_request_us;
            tally.longest_gap_us = std::max(tally.longest_gap_us.value_or(0), gap);
        }
        tally.last_request_us = exchange.time_us;
    }
}

std::string Summary::text(const ExchangeLog &log) const {
    std::string out = std::to_string(log.count()) + (log.count() == 1 ? " exchange" : " exchanges");
    if (log.timed()) {
        out += " from " + diagnostics::clock_time(log.first_us()) + " to " +
               diagnostics::clock_time(log.last_us()) + " (" +
               seconds(log.last_us() - log.first_us()) + "); longest silence " +
               seconds(log.longest_silence_us()) + ", after " +
               diagnostics::clock_time(log.silence_from_us());
    }
    out += "\n";
    if (tallies_.empty()) {
        return out;
    }
    size_t name_width = 7;
    for (const auto &[order, tally] : tallies_) {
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
    for (const auto &[order, tally] : tallies_) {
        const bool timed = tally.latencies.count() != 0;
        const std::vector<std::string> cells = {
            std::to_string(tally.count),
            std::to_string(tally.answered),
            timed ? ms(tally.percentile(50)) : "-",
            timed ? ms(tally.percentile(95)) : "-",
            timed ? ms(tally.latencies.max()) : "-",
            tally.longest_gap_us ? seconds(*tally.longest_gap_us) : "-"};
        out += padded(tally.name, name_width, false);
        for (size_t i = 0; i < cells.size(); ++i) {
            out += padded(cells[i], columns[i].second, true);
        }
        out += "  " + failures_text(tally) + "\n";
    }
    return out;
}

std::string Summary::json(const ExchangeLog &log) const {
    std::vector<std::string> commands;
    for (const auto &[order, tally] : tallies_) {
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
        if (tally.latencies.count() == 0) {
            row.null("latency_ms");
        } else {
            common::JsonObject latency;
            latency.thousandths("p50", tally.percentile(50))
                .thousandths("p95", tally.percentile(95))
                .thousandths("max", tally.latencies.max());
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
    out.text("type", "summary").number("exchanges", static_cast<long long>(log.count()));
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
