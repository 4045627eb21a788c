/*
 * Draws a capture's exchanges as an SVG picture, with one row for each command, time running to
 * the right and latency upward on a log scale. Plot::add() takes the exchanges one by one, holding
 * them whole until there are more than kDrawnEach; then it moves them all into Slices, which keeps
 * only counts by time and latency. Plot::svg() lays out the rows and lets Picture draw either each
 * held exchange or the columns made from the slices. Commands and failure kinds are referred to by
 * their index in Marks, so those lists may only grow at the end while exchanges are added.
 */
#include "cli/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace cli {

namespace {

// Sizes are in the picture's own units, which are pixels at its natural size. The plotting area
// runs from x = 120 to 980, so 860 wide, and each row takes 96 + 14 = 110 of the height.
constexpr double kWidth = 1000;
constexpr double kLeft = 120;  // the commands' names and the latency scale
constexpr double kRight = 20;
constexpr double kTop = 68;  // the title and the legend
constexpr double kRowHeight = 96;
constexpr double kRowGap = 14;
constexpr double kBottom = 36;  // the time axis
// The bottom of every latency scale. A logarithm has no value at 0, so shorter latencies are
// raised to this one before it is taken.
constexpr double kLowestMs = 0.05;

constexpr const char *kColours[] = {"#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf",
                                    "#bcbd22", "#7f7f7f", "#e377c2", "#ff7f0e"};
constexpr const char *kFailed = "#d62728";

// Each failure kind's cross, in a red of its own.
const char *failure_colour(const std::string &kind) {
    constexpr std::pair<const char *, const char *> kKinds[] = {
        {"no-answer", "#d62728"},    {"bad-frame", "#ff7f0e"}, {"wrong-answer", "#e6007e"},
        {"module-error", "#8b0000"}, {"not-ready", "#b8860b"},
    };
    // A kind missing from the table is still drawn, in the general failure red, which is also the
    // colour of "no-answer".
    for (const auto &[name, colour] : kKinds) {
        if (kind == name) {
            return colour;
        }
    }
    return kFailed;
}

std::string number(double value) {
    char text[32];
    // One decimal is a tenth of a pixel, enough for a position, and keeps a picture of many marks
    // small.
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Makes text fit for element content and for attributes in double quotes; the row's name is used
// in both. Working character by character, it does not escape an ampersand that it has just
// written.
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
    if (ms < 1000) {
        std::snprintf(text, sizeof text, "%g ms", ms);
    } else {
        std::snprintf(text, sizeof text, "%g s", ms / 1000);
    }
    return text;
}

// One band of the picture. The command and id together identify it, and the counts are those
// printed under its name.
struct Row {
    const diagnostics::CommandLayout *command;
    int command_id;
    std::string name;
    const char *colour;
    long count = 0;
    long failed = 0;
};

// A command and id as first seen, with its counts.
struct Seen {
    // Compared by address with the entries of protocol::kCommands, so it has to point into that
    // table to be recognised as a known command.
    const diagnostics::CommandLayout *command;
    int command_id;
    long count = 0;
    long failed = 0;
};

// The rows: the known commands used in the protocol's order, then the
// others as first seen; `row_of[i]`: the row of seen[i].
std::vector<Row> rows_of(const std::vector<Seen> &seen, std::vector<size_t> *row_of) {
    std::vector<Row> rows;
    size_t colour = 0;
    // Walking the protocol's table rather than `seen` makes the order of known commands
    // independent of the capture. Colours are handed out by one running counter over both loops
    // and start again after the ninth row.
    for (size_t i = 0; i < std::size(protocol::kCommands); ++i) {
        const protocol::Command *command = &protocol::kCommands[i];
        const bool used = std::any_of(seen.begin(), seen.end(),
                                      [&](const Seen &e) { return e.command == command; });
        if (used) {
            rows.push_back({command, command->id, command->word,
                            kColours[colour++ % std::size(kColours)], 0, 0});
        }
    }
    // Filled with exactly one entry for each element of `seen`, in the same order;
    // Picture::columns() depends on that to find the row of a slice list.
    row_of->clear();
    for (const Seen &e : seen) {
        const auto known = std::find_if(rows.begin(), rows.end(), [&](const Row &row) {
            return row.command == e.command && row.command_id == e.command_id;
        });
        // No row has this command and id yet, so one is added at the end and named by the id's low
        // byte in hex: an id of 0x1A becomes "unknown 0x1a".
        if (known == rows.end()) {
            char name[32];
            std::snprintf(name, sizeof name, "unknown 0x%02x", e.command_id & 0xFF);
            rows.push_back(
                {e.command, e.command_id, name, kColours[colour++ % std::size(kColours)], 0, 0});
            row_of->push_back(rows.size() - 1);
        } else {
            row_of->push_back(static_cast<size_t>(known - rows.begin()));
        }
        rows[row_of->back()].count += e.count;
        rows[row_of->back()].failed += e.failed;
    }
    return rows;
}

// A step between time labels that gives at most about ten of them.
int64_t time_step_us(int64_t span_us) {
    constexpr int64_t kStepsMs[] = {1,       2,       5,        10,       20,      50,     100,
                                    200,     500,     1000,     2000,     5000,    10000,  15000,
                                    30000,   60000,   120000,   300000,   600000,  900000, 1800000,
                                    3600000, 7200000, 14400000, 43200000, 86400000};
    for (int64_t step : kStepsMs) {
        // A span of 45 s gives 22 steps of 2 s, too many, then 9 steps of 5 s, so 5 s is taken.
        // The division rounds down, so a span just short of 11 steps passes too.
        if (span_us / (step * 1000) <= 10) {
            return step * 1000;
        }
    }
    // Reached by spans of 11 days or more, for which even a step of one day is too short; the
    // labels then no longer fall on round times.
    return span_us / 10 + 1;
}

// ---- A long capture, by columns ----

// The columns, kColumnWidth px on average: 430.
constexpr auto kColumns = static_cast<size_t>((kWidth - kLeft - kRight) / kColumnWidth);
// The exchanges are counted in slices of time, the width of a slice
// doubled whenever an exchange falls beyond the last, so that from 4 to 8
// slices fall to a column once the capture is longer than kSlices of the
// first width; a column holds whole slices, so from 1.75 to 2.5 px wide.
constexpr size_t kSlices = 8 * kColumns;
// Starting at 1 µs suits short captures, and doubling reaches long ones quickly. With 3440 slices,
// an exchange 10 s after the first needs a width of 4096 µs and falls into slice 2441.
constexpr int64_t kFirstSliceUs = 1;
constexpr int kCellsPerDecade = 10;
constexpr double kLeastCell = 2;                             // px high
// Larger than the cell of a real latency, so in a list sorted by cell it comes last.
constexpr int kNoLatency = std::numeric_limits<int>::max();  // drawn at the top
// Marks an exchange that did not fail; no index into the failure kinds can reach it.
constexpr size_t kAnswer = std::numeric_limits<size_t>::max();

// The cell of a latency: a tenth of a decade; the lowest drawn holds those
// below kLowestMs.
int cell_of(std::optional<int64_t> latency_us) {
    if (!latency_us) {
        return kNoLatency;
    }
    // 12 ms has a log10 of 1.079, times 10 is 10.79, so its cell is 10, which reaches from 10 to
    // about 12.6 ms. The scale's bottom is at -13.01 and the lowest cell is -13, the first that
    // lies wholly on the scale; the floor alone would put 0.05 ms into -14.
    const double ms = std::max(static_cast<double>(*latency_us) / 1e3, kLowestMs);
    const auto lowest = static_cast<int>(std::ceil(std::log10(kLowestMs) * kCellsPerDecade));
    return std::max(lowest, static_cast<int>(std::floor(std::log10(ms) * kCellsPerDecade)));
}

// One row's exchanges within one stretch of time.
struct Counts {
    // The failures of one kind, which become a single cross, so only their number and their
    // highest drawn latency are kept.
    struct Failed {
        size_t kind;  // an index into the kinds seen
        int64_t count;
        std::optional<int64_t> highest_us;  // of those with a latency drawn
    };
    std::vector<std::pair<int, int64_t>> answers;  // (cell, how many), by cell
    std::vector<Failed> failed;                    // by kind as first seen

    void answer(int cell, int64_t count) {
        auto at =
            std::lower_bound(answers.begin(), answers.end(), std::pair<int, int64_t>{cell, 0});
        if (at == answers.end() || at->first != cell) {
            at = answers.insert(at, {cell, 0});
        }
        at->second += count;
    }
    void fail(size_t kind, int64_t count, std::optional<int64_t> latency_us) {
        auto at = std::find_if(failed.begin(), failed.end(),
                               [&](const Failed &f) { return f.kind == kind; });
        if (at == failed.end()) {
            failed.push_back({kind, 0, std::nullopt});
            at = failed.end() - 1;
        }
        at->count += count;
        // A failure without a latency adds to the count alone. If none of the kind has one,
        // highest_us stays empty and the cross goes to the top of the row.
        if (latency_us) {
            at->highest_us = std::max(at->highest_us.value_or(*latency_us), *latency_us);
        }
    }
    // Adds through answer() and fail(), so cells stay sorted and kinds stay unique. It serves both
    // the doubling of slices and the gathering of slices into columns.
    void merge(const Counts &other) {
        for (const auto &[cell, count] : other.answers) {
            answer(cell, count);
        }
        for (const Failed &f : other.failed) {
            fail(f.kind, f.count, f.highest_us);
        }
    }
    int64_t answered() const {
        int64_t sum = 0;
        for (const auto &answer : answers) {
            sum += answer.second;
        }
        return sum;
    }
};

// Each row's exchanges in slices of time from the first exchange on, the
// slices with none left out.
class Slices {
  public:
    // (slice, its counts), by slice.
    using Row = std::vector<std::pair<size_t, Counts>>;

    // `seen`: the exchange's command and id (an index into the seen);
    // `kind`: its failure's (into the kinds seen), or kAnswer.
    void add(size_t seen, const Exchange &e, size_t kind) {
        // An exchange without a time has no place on the time axis. It still counts in the totals
        // that Plot::add() keeps.
        if (!e.timed) {
            return;
        }
        if (!origin_us_) {
            origin_us_ = e.time_us;
        }
        // The first timed exchange sets the origin for good. One stamped earlier is counted in
        // slice 0 instead of getting a negative slice.
        const int64_t since_us = std::max<int64_t>(0, e.time_us - *origin_us_);
        // One exchange after a long pause may need several doublings. They have to be finished
        // before the slice number is computed below, since that depends on the width.
        while (since_us / width_us_ >= static_cast<int64_t>(kSlices)) {
            widen();
        }
        if (by_seen_.size() <= seen) {
            by_seen_.resize(seen + 1);
        }
        Counts &counts = slice(&by_seen_[seen], static_cast<size_t>(since_us / width_us_));
        if (kind == kAnswer) {
            counts.answer(cell_of(e.latency_us), 1);
        } else {
            // The latency of an unanswered request is dropped here so that its cross is drawn at
            // the top, as the drawing of single exchanges does it too.
            counts.fail(kind, 1, e.failure == "no-answer" ? std::nullopt : e.latency_us);
        }
    }

    int64_t origin_us() const { return origin_us_.value_or(0); }
    int64_t width_us() const { return width_us_; }
    // The slices of seen[i].
    const Row &of(size_t seen) const {
        static const Row kNone;
        // A command whose exchanges all had no time may lie beyond the end of by_seen_. The static
        // empty list lets a reference be returned for it as well.
        return seen < by_seen_.size() ? by_seen_[seen] : kNone;
    }

  private:
    // The exchanges come in time order: the slice is nearly always the last.
    static Counts &slice(Row *row, size_t at) {
        // Walks back to the first entry at or after the wanted slice, and inserts before it if
        // that slice is not there yet, so the list stays sorted for exchanges out of order. The
        // reference returned lasts only until the list changes again.
        auto place = row->end();
        while (place != row->begin() && (place - 1)->first >= at) {
            --place;
        }
        if (place == row->end() || place->first != at) {
            place = row->insert(place, {at, Counts{}});
        }
        return place->second;
    }

    void widen() {
        for (Row &row : by_seen_) {
            Row wider;
            for (auto &[at, counts] : row) {
                // Slices 6 and 7 both become slice 3. As the list is sorted, the two halves are
                // neighbours, and comparing with the last entry written is enough. The origin does
                // not move, so no exchange has to be placed anew.
                if (!wider.empty() && wider.back().first == at / 2) {
                    wider.back().second.merge(counts);
                } else {
                    wider.emplace_back(at / 2, std::move(counts));
                }
            }
            row = std::move(wider);
        }
        width_us_ *= 2;
    }

    std::optional<int64_t> origin_us_;
    int64_t width_us_ = kFirstSliceUs;
    std::vector<Row> by_seen_;
};

// "8.37 s", "512 ms".
std::string duration(double us) {
    char text[32];
    if (us < 1e6) {
        std::snprintf(text, sizeof text, "%.3g ms", us / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3g s", us / 1e6);
    }
    return text;
}

// The slices from the first exchange to the end of the log, in columns of
// whole slices: column c holds slices first(c) to first(c + 1) - 1.
class Layout {
  public:
    // The slice that contains last_us counts in full, hence the + 1, and one slice at least keeps
    // the divisions below valid. A short capture gets a column for each slice instead of kColumns.
    Layout(const Slices &slices, int64_t last_us)
        : slices_(std::max<int64_t>(1, (last_us - slices.origin_us()) / slices.width_us() + 1)),
          columns_(std::min<int64_t>(slices_, static_cast<int64_t>(kColumns))) {}

    size_t columns() const { return static_cast<size_t>(columns_); }
    size_t column_of(size_t slice) const {
        return static_cast<size_t>(static_cast<int64_t>(slice) * columns_ / slices_);
    }
    int64_t first(size_t column) const {
        // Rounds up where column_of() rounds down, which makes the two agree. With 2442 slices in
        // 430 columns, first(1) is 5.68 rounded up, 6: column 0 holds slices 0 to 5, and
        // column_of(6) is 1. Changing the rounding of one alone would put slices outside the time
        // drawn for their column.
        return (static_cast<int64_t>(column) * slices_ + columns_ - 1) / columns_;
    }
    // The time a column covers, on average.
    double column_us(const Slices &slices) const {
        return static_cast<double>(slices_ * slices.width_us()) / static_cast<double>(columns_);
    }

  private:
    int64_t slices_;
    int64_t columns_;
};

// Turns times and latencies into positions and writes the SVG elements. The scales are fixed in
// the constructor and shared by all rows, so heights can be compared between commands. It keeps a
// reference to the log, which must outlive it.
class Picture {
  public:
    // `highest_us`: the longest latency of any exchange.
    Picture(const ExchangeLog &log, std::vector<Row> rows, std::optional<int64_t> highest_us)
        : log_(log), rows_(std::move(rows)) {
        // The scale reaches at least to 1 ms, to the longest budget among the rows and to the
        // longest latency, so a budget line cannot fall outside its row.
        double highest_ms = 1;
        for (const Row &row : rows_) {
            if (row.command != nullptr) {
                highest_ms = std::max(highest_ms, static_cast<double>(row.command->budget_ms));
            }
        }
        if (highest_us) {
            highest_ms = std::max(highest_ms, static_cast<double>(*highest_us) / 1e3);
        }
        // Room above the highest for the crosses of unanswered requests.
        top_log_ = std::log10(highest_ms * 3);
        // At least 1, as x() divides by it: a log whose exchanges share one time would otherwise
        // have a span of 0.
        span_us_ = std::max<int64_t>(1, log.last_us() - log.first_us());
    }

    double height() const {
        return kTop + static_cast<double>(rows_.size()) * (kRowHeight + kRowGap) + kBottom;
    }
    double x(int64_t time_us) const {
        return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(time_us - log_.first_us()) /
                           static_cast<double>(span_us_);
    }
    double row_top(size_t row) const {
        return kTop + static_cast<double>(row) * (kRowHeight + kRowGap);
    }
    // Latency on a log scale within the row; at its top for no answer.
    double y(size_t row, std::optional<double> ms) const {
        const double bottom_log = std::log10(kLowestMs);
        const double value =
            ms ? std::clamp(std::log10(std::max(*ms, kLowestMs)), bottom_log, top_log_) : top_log_;
        // SVG's y grows downward, hence the 1 minus the fraction: the scale's bottom gives the
        // row's lower edge, the top its upper one.
        return row_top(row) + kRowHeight * (1 - (value - bottom_log) / (top_log_ - bottom_log));
    }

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
            // The grid is one line for each decade, and those above this picture's scale are left
            // out; y() would clamp them all onto the top edge.
            for (double ms : {0.1, 1.0, 10.0, 100.0, 1000.0, 10000.0}) {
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
            // Only a row with a command's layout has a budget to draw.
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
    void exchanges(const std::vector<Exchange> &all, std::string *out) const {
        // SVG paints in document order, so what is written last lies on top. A cross written
        // before the dots could be hidden under them.
        exchanges(all, out, false);
        exchanges(all, out, true);
    }

  private:
    void exchanges(const std::vector<Exchange> &all, std::string *out, bool failures) const {
        for (const Exchange &e : all) {
            // Skips failures in the pass for answers and answers in the pass for failures, so each
            // exchange is drawn once over the two passes.
            if (e.failure.empty() == failures) {
                continue;
            }
            size_t r = 0;
            // The search stops at the last row without comparing it. That is enough because
            // rows_of() has made a row for every command and id among the exchanges.
            while (r + 1 < rows_.size() &&
                   !(rows_[r].command == e.command && rows_[r].command_id == e.command_id)) {
                ++r;
            }
            // Without a latency y() gives the top of the row. A "no-answer" goes there even if the
            // exchange carries one.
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
    // Each row's columns: the answers' cells first, darker where answers
    // came oftener at that latency, and the crosses of the failures over them.
    void columns(const Slices &slices, const std::vector<size_t> &row_of,
                 const std::vector<std::string> &kinds, std::string *out) const {
        // Built from the same slices and end time as the caption in Plot::svg(), so the duration
        // named there fits the columns drawn here.
        const Layout layout(slices, log_.last_us());
        std::vector<std::vector<std::pair<size_t, Counts>>> by_seen;
        for (size_t seen = 0; seen < row_of.size(); ++seen) {
            by_seen.emplace_back();
            for (const auto &[slice, counts] : slices.of(seen)) {
                const size_t column = layout.column_of(slice);
                // Slices come in rising order and so do their columns, so a new column starts only
                // when the number changes. With 5.68 slices to a column, 5 or 6 are merged into
                // each.
                if (by_seen.back().empty() || by_seen.back().back().first != column) {
                    by_seen.back().emplace_back(column, Counts{});
                }
                by_seen.back().back().second.merge(counts);
            }
        }
        // The passes go over all rows before changing from answers to failures. The columns are
        // gathered once, above, and used by both.
        for (bool failures : {false, true}) {
            for (size_t seen = 0; seen < row_of.size(); ++seen) {
                columns(slices, layout, by_seen[seen], row_of[seen], kinds, failures, out);
            }
        }
    }

  private:
    // The y of a point on the row's scale, given as its log10 in ms.
    double y_of_log(size_t row, double value) const {
        // Takes the logarithm directly because a cell's edges are tenths of a decade. The scale is
        // the one of y(), and the two must stay alike, or crosses and cells would no longer match.
        const double bottom_log = std::log10(kLowestMs);
        value = std::clamp(value, bottom_log, top_log_);
        return row_top(row) + kRowHeight * (1 - (value - bottom_log) / (top_log_ - bottom_log));
    }

    // "status, 08:00:16 to 08:00:32"
    std::string stretch(size_t r, int64_t from_us, int64_t to_us) const {
        // Stretches under a second are shown with milliseconds, since both ends could otherwise
        // read the same.
        const size_t shown = to_us - from_us < 1000000 ? 12 : 8;
        return escaped(rows_[r].name) + ", " + diagnostics::clock_time(from_us).substr(0, shown) +
               " to " + diagnostics::clock_time(to_us).substr(0, shown);
    }

    void columns(const Slices &slices, const Layout &layout,
                 const std::vector<std::pair<size_t, Counts>> &all, size_t r,
                 const std::vector<std::string> &kinds, bool failures, std::string *out) const {
        // The answers in a cell for each slice of its column: columns of
        // more slices are not drawn darker for it.
        const auto rate = [&](size_t column, int64_t count) {
            // 12 answers in a column of 6 slices and 10 in one of 5 both give 2 a slice, and so
            // the same shade.
            return static_cast<double>(count) /
                   static_cast<double>(layout.first(column + 1) - layout.first(column));
        };
        // The highest rate is taken over this row only, so darkness compares the columns and cells
        // of one command, not one command with another.
        double busiest = 0;
        for (const auto &[column, counts] : all) {
            for (const auto &answer : counts.answers) {
                busiest = std::max(busiest, rate(column, answer.second));
            }
        }
        for (const auto &[column, counts] : all) {
            const int64_t from = slices.origin_us() + layout.first(column) * slices.width_us();
            // The last slice usually reaches past the end of the log, so its column is cut off
            // there and stays inside the row's frame.
            const int64_t to = std::min(
                slices.origin_us() + layout.first(column + 1) * slices.width_us(), log_.last_us());
            const double left = x(from);
            // A column of very little time is still drawn 1 wide.
            const double width = std::max(1.0, x(to) - left);
            if (failures) {
                for (const Counts::Failed &failed : counts.failed) {
                    cross(r, left + width / 2, failed, kinds[failed.kind], stretch(r, from, to),
                          out);
                }
                continue;
            }
            const int64_t answered = counts.answered();
            // A column with failures only gets no group in this pass; its crosses come in the
            // other.
            if (answered == 0) {
                continue;
            }
            *out += "<g class=\"column\" data-answers=\"" + std::to_string(answered) +
                    "\" fill=\"" + rows_[r].colour + "\"><title>" + stretch(r, from, to) + ": " +
                    std::to_string(answered) + (answered == 1 ? " answer" : " answers") +
                    "</title>\n";
            for (const auto &[cell, count] : counts.answers) {
                // Cell 10 reaches from 10^1.0 to 10^1.1 ms. Answers without a latency have no such
                // edges and take the highest tenth of a decade on the scale.
                const double high =
                    cell == kNoLatency ? top_log_ : static_cast<double>(cell + 1) / kCellsPerDecade;
                const double low = cell == kNoLatency ? top_log_ - 1.0 / kCellsPerDecade
                                                      : static_cast<double>(cell) / kCellsPerDecade;
                double top = y_of_log(r, high);
                double bottom = y_of_log(r, low);
                if (bottom - top < kLeastCell) {  // a row of many decades: still seen
                    // Grows the cell evenly about its middle: edges at 30 and 31 become 29.5 and
                    // 31.5.
                    top = (top + bottom - kLeastCell) / 2;
                    bottom = top + kLeastCell;
                }
                char opacity[16];
                // From just above 0.15, so that a single answer can be seen, to 1 for the row's
                // busiest cell. The logarithm keeps rare latencies visible beside common ones:
                // with a busiest rate of 3, a rate of 1 gets 0.15 + 0.85 * 0.5 = 0.575. A cell
                // drawn has at least one answer, so the divisor is above 0.
                std::snprintf(opacity, sizeof opacity, "%.2f",
                              0.15 + 0.85 * std::log1p(rate(column, count)) / std::log1p(busiest));
                *out += "<rect x=\"" + number(left) + "\" y=\"" + number(top) + "\" width=\"" +
                        number(width) + "\" height=\"" + number(bottom - top) +
                        "\" fill-opacity=\"" + opacity + "\"/>\n";
            }
            *out += "</g>\n";
        }
    }

    // One kind of failure in a column: a cross at the highest latency of
    // those answered, else at the top of the row.
    void cross(size_t r, double cx, const Counts::Failed &failed, const std::string &kind,
               const std::string &stretch, std::string *out) const {
        // One cross stands for all failures of its kind in the column; the number is in its
        // data-count and its title.
        const double py =
            y(r, failed.highest_us
                     ? std::optional<double>(static_cast<double>(*failed.highest_us) / 1e3)
                     : std::nullopt);
        *out += "<path class=\"failures " + kind + "\" data-count=\"" +
                std::to_string(failed.count) + "\" d=\"M" + number(cx - 3.5) + " " +
                number(py - 3.5) + "L" + number(cx + 3.5) + " " + number(py + 3.5) + "M" +
                number(cx - 3.5) + " " + number(py + 3.5) + "L" + number(cx + 3.5) + " " +
                number(py - 3.5) + "\" stroke=\"" + failure_colour(kind) +
                "\" stroke-width=\"1.6\"><title>" + stretch + ": " + std::to_string(failed.count) +
                " " + kind + "</title></path>\n";
    }

  public:
    void time_axis(std::string *out) const {
        const double axis_y = height() - kBottom + 4;
        const int64_t step = time_step_us(span_us_);
        // Rounds up to a multiple of the step, so labels stand at round times: with a step of 1 s,
        // a log starting at 2.3 s gets its first label at 3 s.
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
    const ExchangeLog &log_;
    std::vector<Row> rows_;
    double top_log_ = 0;
    int64_t span_us_ = 1;
};

// The failure kinds drawn, each with its colour, at the top right.
void legend(std::vector<std::string> kinds, std::string *out) {
    // Sorts its own copy. The caller's list must keep its order, because the slices refer to kinds
    // by index.
    std::sort(kinds.begin(), kinds.end());
    // Each kind takes 110, and the last ends at the right margin: two kinds start at 760 and 870.
    double x = kWidth - kRight - 110.0 * static_cast<double>(kinds.size());
    for (const std::string &kind : kinds) {
        *out += "<text x=\"" + number(x) + "\" y=\"20\" font-size=\"11\" fill=\"" +
                failure_colour(kind) + "\">\xc3\x97 " + escaped(kind) + "</text>\n";
        x += 110;
    }
}

}  // namespace

// What Plot gathers between calls. The totals cover every exchange added, while the exchanges
// themselves are either in `held` or counted in `slices`, depending on how many have come.
struct Plot::Marks {
    std::vector<Seen> seen;
    std::optional<int64_t> highest_us;  // the longest latency
    std::vector<std::string> kinds;     // the failure kinds, as first seen
    long failed = 0;
    // Up to kDrawnEach exchanges, each drawn; beyond, the columns alone.
    std::vector<Exchange> held;
    std::optional<Slices> slices;

    size_t seen_of(const Exchange &e) const {
        // Gives seen.size() for a command and id not met before, which add() takes as the sign to
        // append them. kind_of() does the same for failure kinds.
        return static_cast<size_t>(std::find_if(seen.begin(), seen.end(),
                                                [&](const Seen &s) {
                                                    return s.command == e.command &&
                                                           s.command_id == e.command_id;
                                                }) -
                                   seen.begin());
    }
    size_t kind_of(const Exchange &e) const {
        if (e.failure.empty()) {
            return kAnswer;
        }
        return static_cast<size_t>(std::find(kinds.begin(), kinds.end(), e.failure) -
                                   kinds.begin());
    }
};

Plot::Plot() : marks_(std::make_unique<Marks>()) {}

// Defined here because destroying Marks needs its full type, which only this file has.
Plot::~Plot() = default;

void Plot::add(const Exchange &exchange) {
    Marks &m = *marks_;
    const size_t seen = m.seen_of(exchange);
    if (seen == m.seen.size()) {
        m.seen.push_back({exchange.command, exchange.command_id, 0, 0});
    }
    ++m.seen[seen].count;
    if (exchange.latency_us) {
        m.highest_us = std::max(m.highest_us.value_or(*exchange.latency_us), *exchange.latency_us);
    }
    if (!exchange.failure.empty()) {
        ++m.seen[seen].failed;
        ++m.failed;
        // The kind has to be in the list before the exchange goes to the slices, or the index
        // handed on would point past its end.
        if (m.kind_of(exchange) == m.kinds.size()) {
            m.kinds.push_back(exchange.failure);
        }
    }
    // Once the slices exist this branch is closed for good, so `held` does not fill again after it
    // has been emptied.
    if (!m.slices && m.held.size() < kDrawnEach) {
        m.held.push_back(exchange);
        return;
    }
    if (!m.slices) {
        m.slices.emplace();
        // Replays the held exchanges in the order they came, so the slices end up as if they had
        // been used from the start. Their commands and kinds are already listed, so the lookups
        // find valid indexes.
        for (const Exchange &held : m.held) {
            m.slices->add(m.seen_of(held), held, m.kind_of(held));
        }
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<Exchange>().swap(m.held);
    }
    m.slices->add(seen, exchange, m.kind_of(exchange));
}

std::string Plot::svg(const ExchangeLog &log, const std::string &title) const {
    const Marks &m = *marks_;
    std::vector<size_t> row_of;
    // rows_of() also fills row_of, which the columns need further down, so this line has to come
    // before they are drawn.
    const Picture picture(log, rows_of(m.seen, &row_of), m.highest_us);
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
           std::to_string(log.count()) + " exchanges, " + std::to_string(m.failed) +
           " failed, from " + diagnostics::clock_time(log.first_us()).substr(0, 12) + " to " +
           diagnostics::clock_time(log.last_us()).substr(0, 12);
    // The captions explain the marks that are really drawn, so this test must stay the same as the
    // one that picks the drawing below.
    if (m.slices) {
        out += ". A column: about " +
               duration(Layout(*m.slices, log.last_us()).column_us(*m.slices)) +
               " of answers at their latency (log scale), darker where more.</text>\n"
               "<text x=\"8\" y=\"54\" font-size=\"11\" fill=\"#333333\">A cross: a column's "
               "failures of one kind (no answer: at the top of its row). Dashed: the command's "
               "budget.</text>\n";
    } else {
        out +=
            ". A dot: an answer, at its latency (log scale).</text>\n"
            "<text x=\"8\" y=\"54\" font-size=\"11\" fill=\"#333333\">A cross: a failure "
            "(no answer: at the top of its row). Dashed: the command's budget.</text>\n";
    }
    legend(m.kinds, &out);
    // The rows' grey backgrounds have to be written before the marks, which they would otherwise
    // cover.
    picture.rows(&out);
    if (m.slices) {
        picture.columns(*m.slices, row_of, m.kinds, &out);
    } else {
        picture.exchanges(m.held, &out);
    }
    picture.time_axis(&out);
    out += "</svg>\n";
    return out;
}

}  // namespace cli
