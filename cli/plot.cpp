/*
 * Draws the exchanges of a log as one SVG text, with a row per command, time running to the right
 * and latency upwards on a log scale. rows_of first settles which rows there are, with their
 * colours and counts; Picture then fixes the scales from the rows and the log, and its methods
 * append elements to one string. plot_svg calls them in painting order, since SVG puts later
 * elements over earlier ones. Each exchange finds its row by the pair of command pointer and id,
 * so rows_of must have made a row for every pair in the log.
 */
#include "cli/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace cli {

namespace {

// All lengths are in the units of the viewBox. The plotting area is 1000 - 120 - 20 = 860 wide,
// and each row takes 96 + 14 = 110 of the height.
constexpr double kWidth = 1000;
constexpr double kLeft = 120;  // the commands' names and the latency scale
constexpr double kRight = 20;
constexpr double kTop = 68;  // the title and the legend
constexpr double kRowHeight = 96;
constexpr double kRowGap = 14;
constexpr double kBottom = 36;  // the time axis
// The foot of the latency scale. It has to be above zero, as a log scale has no place for 0;
// shorter latencies are drawn at this value.
constexpr double kLowestMs = 0.05;

// Taken in turn as rows are made, and from the start again when there are more rows than colours.
constexpr const char *kColours[] = {"#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf",
                                    "#bcbd22", "#7f7f7f", "#e377c2", "#ff7f0e"};
constexpr const char *kFailed = "#d62728";

// Each failure kind's cross, in a red of its own.
const char *failure_colour(const std::string &kind) {
    constexpr std::pair<const char *, const char *> kKinds[] = {
        {"no-answer", "#d62728"},    {"bad-frame", "#ff7f0e"}, {"wrong-answer", "#e6007e"},
        {"module-error", "#8b0000"}, {"not-ready", "#b8860b"},
    };
    for (const auto &[name, colour] : kKinds) {
        if (kind == name) {
            return colour;
        }
    }
    // A kind without an entry still gets a cross, in the general failure colour.
    return kFailed;
}

// One decimal is enough for coordinates and keeps a file with many marks small: 120 becomes
// "120.0".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Makes text fit for element content and for attributes in double quotes, the only quotes this
// file writes. An apostrophe may therefore stay as it is.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// "0.1 ms", "10 ms", "1 s".
std::string scale_label(double ms) {
    char text[32];
    // %g drops trailing zeros, so 10000 ms reads "10 s" and not "10.000000 s".
    if (ms < 1000) {
        std::snprintf(text, sizeof text, "%g ms", ms);
    } else {
        std::snprintf(text, sizeof text, "%g s", ms / 1000);
    }
    return text;
}

// The command pointer and the id identify a row together: unknown ids all have a null pointer, and
// only the id keeps them apart.
struct Row {
    const diagnostics::CommandLayout *command;
    int command_id;
    std::string name;
    const char *colour;
    long count = 0;
    long failed = 0;
};

// Works in three passes: known commands in the order of kCommands, then a row for each pair still
// without one, in order of appearance, then the counts. The known rows thus keep their order from
// one capture to the next, whichever command came first on the line.
std::vector<Row> rows_of(const ExchangeLog &log) {
    std::vector<Row> rows;
    // One counter for both passes, so the unknown ids go on in the palette where the known
    // commands stopped.
    size_t colour = 0;
    for (size_t i = 0; i < std::size(protocol::kCommands); ++i) {
        const protocol::Command *command = &protocol::kCommands[i];
        // Compares addresses, not ids: an exchange counts here only if its pointer leads into
        // kCommands itself.
        const bool used = std::any_of(log.exchanges().begin(), log.exchanges().end(),
                                      [&](const Exchange &e) { return e.command == command; });
        if (used) {
            rows.push_back({command, command->id, command->word,
                            kColours[colour++ % std::size(kColours)], 0, 0});
        }
    }
    // Without this pass an unknown id would have no row of its own, and Picture's search would
    // leave its marks in the last row.
    for (const Exchange &e : log.exchanges()) {
        const bool known = std::any_of(rows.begin(), rows.end(), [&](const Row &row) {
            return row.command == e.command && row.command_id == e.command_id;
        });
        if (!known) {
            char name[32];
            // The mask keeps the name at two hex digits, also for a negative id: -1 reads "unknown
            // 0xff".
            std::snprintf(name, sizeof name, "unknown 0x%02x", e.command_id & 0xFF);
            rows.push_back(
                {e.command, e.command_id, name, kColours[colour++ % std::size(kColours)], 0, 0});
        }
    }
    // Known and unknown rows are counted alike, by the same pair that Picture uses to place the
    // marks.
    for (Row &row : rows) {
        for (const Exchange &e : log.exchanges()) {
            if (row.command == e.command && row.command_id == e.command_id) {
                ++row.count;
                row.failed += e.failure.empty() ? 0 : 1;
            }
        }
    }
    return rows;
}

// A step between time labels that gives at most about ten of them.
int64_t time_step_us(int64_t span_us) {
    // In rising order, so the first step that fits is the finest. A span of 45 s gives 45 steps of
    // 1 s, 22 of 2 s and 9 of 5 s, so the labels are 5 s apart.
    constexpr int64_t kStepsMs[] = {1,       2,       5,        10,       20,      50,     100,
                                    200,     500,     1000,     2000,     5000,    10000,  15000,
                                    30000,   60000,   120000,   300000,   600000,  900000, 1800000,
                                    3600000, 7200000, 14400000, 43200000, 86400000};
    for (int64_t step : kStepsMs) {
        // The division rounds down, so a span just short of eleven steps still passes.
        if (span_us / (step * 1000) <= 10) {
            return step * 1000;
        }
    }
    // Reached when even steps of a day are too many. The added 1 makes ten steps reach past the
    // end of the span.
    return span_us / 10 + 1;
}

// Maps times and latencies to coordinates and draws with them. The scales are fixed in the
// constructor and every method is const, so each of them works with the same mapping.
class Picture {
  public:
    Picture(const ExchangeLog &log, std::vector<Row> rows) : log_(log), rows_(std::move(rows)) {
        // Starting at 1 ms keeps the top of the scale well above its foot, even for a log without
        // budgets or latencies; y() divides by the distance between the two.
        double highest_ms = 1;
        for (const Row &row : rows_) {
            if (row.command != nullptr) {
                highest_ms = std::max(highest_ms, static_cast<double>(row.command->budget_ms));
            }
        }
        // An answer that came late can lie beyond its command's budget, so the budgets alone would
        // not do for the top.
        for (const Exchange &e : log.exchanges()) {
            if (e.latency_us) {
                highest_ms = std::max(highest_ms, static_cast<double>(*e.latency_us) / 1e3);
            }
        }
        // Room above the highest for the crosses of unanswered requests.
        top_log_ = std::log10(highest_ms * 3);
        // At least 1, because x() divides by it: the first and last moments are equal in a log
        // with no times or a single one.
        span_us_ = std::max<int64_t>(1, log.last_us() - log.first_us());
    }

    double height() const {
        // With two rows this is 68 + 2 * 110 + 36 = 324.
        return kTop + static_cast<double>(rows_.size()) * (kRowHeight + kRowGap) + kBottom;
    }
    double x(int64_t time_us) const {
        // The first moment lands at 120 and the last at 980. The subtraction is done in whole
        // microseconds, before the change to double, so large time stamps lose no precision.
        return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(time_us - log_.first_us()) /
                           static_cast<double>(span_us_);
    }
    double row_top(size_t row) const {
        return kTop + static_cast<double>(row) * (kRowHeight + kRowGap);
    }
    // Latency on a log scale within the row; at its top for no answer.
    double y(size_t row, std::optional<double> ms) const {
        const double bottom_log = std::log10(kLowestMs);
        // std::max comes before the logarithm, so a latency of 0 never reaches log10.
        const double value =
            ms ? std::clamp(std::log10(std::max(*ms, kLowestMs)), bottom_log, top_log_) : top_log_;
        // SVG counts y downwards, hence the 1 minus. With 1000 ms as the highest value the scale
        // ends at 3000 ms, and 1000 ms lies at about 0.90 of the way up, some 9.6 units below the
        // row's top edge.
        return row_top(row) + kRowHeight * (1 - (value - bottom_log) / (top_log_ - bottom_log));
    }

    // Draws the background, the names, the grid and the budget of every row. Its filled rectangles
    // would cover marks drawn earlier, so it has to run before exchanges().
    void rows(std::string *out) const {
        for (size_t r = 0; r < rows_.size(); ++r) {
            const Row &row = rows_[r];
            const double top = row_top(r);
            *out += "<g class=\"row\" data-command=\"" + escaped(row.name) + "\">\n";
            *out += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(top) + "\" width=\"" +
                    number(kWidth - kLeft - kRight) + "\" height=\"" + number(kRowHeight) +
                    "\" fill=\"#f7f7f7\" stroke=\"#cccccc\"/>\n";
            *out += "<text x=\"8\" y=\"" + number(top + 18) +
                    "\" font-size=\"13\" font-weight=\"bold\" fill=\"" + row.colour + "\">" +
                    escaped(row.name) + "</text>\n<text x=\"8\" y=\"" + number(top + 34) +
                    "\" font-size=\"10\" fill=\"#555555\">" + std::to_string(row.count) + ", " +
                    std::to_string(row.failed) + " failed</text>\n";
            for (double ms : {0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0}) {
                // Grid lines beyond the scale are left out, or y() would clamp them all onto the
                // top edge. With a highest value of 200 ms the scale ends at 600 ms, so 100 ms
                // gets a line and 1000 ms does not.
                if (std::log10(ms) > top_log_) {
                    continue;
                }
                const double gy = y(r, ms);
                *out += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(gy) + "\" x2=\"" +
                        number(kWidth - kRight) + "\" y2=\"" + number(gy) +
                        "\" stroke=\"#e2e2e2\"/>\n<text x=\"" + number(kLeft - 4) + "\" y=\"" +
                        number(gy + 3) +
                        "\" font-size=\"9\" text-anchor=\"end\" fill=\"#777777\">" +
                        scale_label(ms) + "</text>\n";
            }
            // An unknown id has no layout and so no budget to draw.
            if (row.command != nullptr) {
                const double by = y(r, static_cast<double>(row.command->budget_ms));
                *out += "<line class=\"budget\" x1=\"" + number(kLeft) + "\" y1=\"" + number(by) +
                        "\" x2=\"" + number(kWidth - kRight) + "\" y2=\"" + number(by) +
                        "\" stroke=\"" + kFailed +
                        "\" stroke-dasharray=\"4 3\" opacity=\"0.6\"/>\n";
            }
            *out += "</g>\n";
        }
    }

    // The answers first, the failures over them.
    void exchanges(std::string *out) const {
        exchanges(out, false);
        exchanges(out, true);
    }

  private:
    // One pass over the log that draws either the answers or the failures.
    void exchanges(std::string *out, bool failures) const {
        for (const Exchange &e : log_.exchanges()) {
            // True for exactly the exchanges that belong to the other pass.
            if (e.failure.empty() == failures) {
                continue;
            }
            size_t r = 0;
            // Stops at the last row at the latest, so `r` is a valid index; rows_of has made a row
            // for every exchange, so the search ends at a match.
            while (r + 1 < rows_.size() &&
                   !(rows_[r].command == e.command && rows_[r].command_id == e.command_id)) {
                ++r;
            }
            // A "no-answer" goes to the top of its row even if a late answer gave it a latency.
            // Other failures are drawn at their latency if they have one, and at the top if not.
            const std::optional<double> ms =
                e.latency_us && e.failure != "no-answer"
                    ? std::optional<double>(static_cast<double>(*e.latency_us) / 1e3)
                    : std::nullopt;
            const std::string px = number(x(e.time_us));
            const double py = y(r, ms);
            if (e.failure.empty()) {
                *out += "<circle class=\"exchange answered\" cx=\"" + px + "\" cy=\"" + number(py) +
                        "\" r=\"2.2\" fill=\"" + rows_[r].colour + "\"/>\n";
                continue;
            }
            // The cross is two strokes, 7 units across, centred on the point where a dot would
            // have been.
            const double cx = x(e.time_us);
            *out += "<path class=\"exchange failed " + e.failure + "\" d=\"M" + number(cx - 3.5) +
                    " " + number(py - 3.5) + "L" + number(cx + 3.5) + " " + number(py + 3.5) + "M" +
                    number(cx - 3.5) + " " + number(py + 3.5) + "L" + number(cx + 3.5) + " " +
                    number(py - 3.5) + "\" stroke=\"" + failure_colour(e.failure) +
                    "\" stroke-width=\"1.6\"><title>" + escaped(rows_[r].name) + " at " +
                    diagnostics::clock_time(e.time_us) + ": " + e.failure + "</title></path>\n";
        }
    }

  public:
    void time_axis(std::string *out) const {
        const double axis_y = height() - kBottom + 4;
        const int64_t step = time_step_us(span_us_);
        // Rounds the start up to a multiple of the step, so the labels fall on round times: from
        // 12.3 s with a step of 5 s the first one is at 15 s.
        const int64_t first = (log_.first_us() + step - 1) / step * step;
        // HH:MM:SS, with the milliseconds when the labels are less than a second apart.
        const size_t shown = step < 1000000 ? 12 : 8;
        for (int64_t t = first; t <= log_.last_us(); t += step) {
            const std::string label = diagnostics::clock_time(t).substr(0, shown);
            *out += "<text x=\"" + number(x(t)) + "\" y=\"" + number(axis_y + 12) +
                    "\" font-size=\"10\" text-anchor=\"middle\" fill=\"#555555\">" + label +
                    "</text>\n<line x1=\"" + number(x(t)) + "\" y1=\"" + number(axis_y - 4) +
                    "\" x2=\"" + number(x(t)) + "\" y2=\"" + number(axis_y) +
                    "\" stroke=\"#555555\"/>\n";
        }
    }

  private:
    // Held by reference, so the log has to outlive the picture.
    const ExchangeLog &log_;
    std::vector<Row> rows_;
    double top_log_ = 0;
    int64_t span_us_ = 1;
};

// The failure kinds drawn, each with its colour, at the top right.
void legend(const ExchangeLog &log, std::string *out) {
    std::vector<std::string> kinds;
    for (const Exchange &e : log.exchanges()) {
        if (!e.failure.empty() && std::find(kinds.begin(), kinds.end(), e.failure) == kinds.end()) {
            kinds.push_back(e.failure);
        }
    }
    // Sorted, so that the legend's order does not depend on which failure came first.
    std::sort(kinds.begin(), kinds.end());
    // Each kind gets 110 units and the block ends at the right margin: two kinds start at 760 and
    // 870.
    double x = kWidth - kRight - 110.0 * static_cast<double>(kinds.size());
    for (const std::string &kind : kinds) {
        *out += "<text x=\"" + number(x) + "\" y=\"20\" font-size=\"11\" fill=\"" +
                failure_colour(kind) + "\">\xc3\x97 " + escaped(kind) + "</text>\n";
        x += 110;
    }
}

}  // namespace

std::string plot_svg(const ExchangeLog &log, const std::string &title) {
    // Built before any text is written, because the opening svg tag already needs the height,
    // which depends on the number of rows.
    const Picture picture(log, rows_of(log));
    long failed = 0;
    for (const Exchange &e : log.exchanges()) {
        failed += e.failure.empty() ? 0 : 1;
    }
    std::string out;
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        number(kWidth) + "\" height=\"" + number(picture.height()) + "\" viewBox=\"0 0 " +
        number(kWidth) + " " + number(picture.height()) +
        "\" font-family=\"sans-serif\">\n<title>" + escaped(title) + "</title>\n" +
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"8\" y=\"20\" font-size=\"15\" font-weight=\"bold\">" + escaped(title) +
           "</text>\n<text x=\"8\" y=\"40\" font-size=\"11\" fill=\"#333333\">" +
           std::to_string(log.exchanges().size()) + " exchanges, " + std::to_string(failed) +
           " failed, from " + diagnostics::clock_time(log.first_us()).substr(0, 12) + " to " +
           diagnostics::clock_time(log.last_us()).substr(0, 12) +
           ". A dot: an answer, at its latency (log scale).</text>\n"
           "<text x=\"8\" y=\"54\" font-size=\"11\" fill=\"#333333\">A cross: a failure "
           "(no answer: at the top of its row). Dashed: the command's budget.</text>\n";
    // From here on the order is the painting order: the rows' backgrounds first, then the marks on
    // them, then the time labels below.
    legend(log, &out);
    picture.rows(&out);
    picture.exchanges(&out);
    picture.time_axis(&out);
    out += "</svg>\n";
    return out;
}

}  // namespace cli
