#include "cli/decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/end_on_signal.h"
#include "cli/exchanges.h"
#include "cli/output.h"
#include "cli/plot.h"
#include "cli/run.h"
#include "cli/summary.h"
#include "common/text.h"
#include "common/usage.h"
#include "diagnostics/capture.h"
#include "diagnostics/line_events.h"
#include "diagnostics/line_monitor.h"
#include "diagnostics/trace_reader.h"

namespace cli {

namespace {

// Longer lines (a file that is no trace) are read in parts of this size.
constexpr size_t kLongestLine = size_t{1} << 20;
constexpr size_t kChunk = size_t{64} * 1024;

// The file to read, or standard input for "-".
class Input {
  public:
    explicit Input(const std::string &path) : path_(path) {
        file_ = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            throw common::UsageError{"cannot read " + common::quoted(path) + ": " +
                                     std::strerror(errno)};
        }
        // A directory opens, but no byte of it can be read: refused like a missing file.
        struct stat status {};
        if (file_ != stdin && fstat(fileno(file_), &status) == 0 && S_ISDIR(status.st_mode)) {
            (void)std::fclose(file_);
            throw common::UsageError{"cannot read " + common::quoted(path) + ": " +
                                     std::strerror(EISDIR)};
        }
    }
    ~Input() {
        if (file_ != stdin) {
            (void)std::fclose(file_);
        }
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Adds the next bytes to the end of `text`, as many as one read gives
    // (up to kChunk: what a pipe holds now, so that its lines are shown as
    // they come); false, adding none, at the end. Throws ToolFailure.
    bool read_onto(std::string *text) {
        const size_t start = text->size();
        text->resize(start + kChunk);
        ssize_t got = 0;
        do {
            got = ::read(fileno(file_), text->data() + start, kChunk);
        } while (got < 0 && errno == EINTR);
        const int error = errno;
        text->resize(start + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got < 0) {
            throw ToolFailure(common::FailureKind::kFile,
                              "cannot read " + common::quoted(path_) + ": " + std::strerror(error));
        }
        return got != 0;
    }

  private:
    std::string path_;
    FILE *file_;
};

// Where the decoded events go: printed, or collected for the summary and
// the picture (views of their own, in summary.cpp and plot.cpp). Printed
// lines are gathered into a block, written to standard output once per read
// of the input (so that a slow input's lines are not held back), or sooner
// once it is kBlock long; what is gathered is written at the end, and
// before a failure is told.
class Printer {
  public:
    static constexpr size_t kBlock = size_t{256} * 1024;

    Printer(const Invocation &inv, ExchangeLog *collected) : inv_(inv), collected_(collected) {
        if (collected_ == nullptr) {
            block_.reserve(kBlock + kChunk);
        }
    }
    ~Printer() { flush(); }
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    void print(const diagnostics::LineEvent &event) {
        if (collected_ != nullptr) {
            collected_->add(event);
            return;
        }
        if (inv_.json) {
            diagnostics::append_event_json(&block_, event);
        } else {
            diagnostics::append_event_text(&block_, event);
        }
        block_ += '\n';
        if (block_.size() >= kBlock) {
            flush();
        }
    }

    void flush() {
        if (!block_.empty()) {
            std::fwrite(block_.data(), 1, block_.size(), stdout);
            (void)std::fflush(stdout);
            block_.clear();
        }
    }

    // The sink that prints each event the readers make.
    diagnostics::EventSink sink() {
        return [this](diagnostics::LineEvent &&event) { print(event); };
    }

  private:
    const Invocation &inv_;
    ExchangeLog *collected_;
    std::string block_;
};

// Calls `line` with each line of the input (without its line end), of which
// `pending` was read already; what their events printed is written before
// the next read.
void each_line(Input &in, std::string pending, Printer &out,
               const std::function<void(std::string_view)> &line) {
    for (bool more = true;; more = in.read_onto(&pending)) {
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            line(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
        if (!more || pending.size() >= kLongestLine) {
            if (!pending.empty()) {
                line(pending);
            }
            pending.clear();
            if (!more) {
                return;
            }
        }
        out.flush();
    }
}

void decode_trace(Input &in, Printer &out) {
    diagnostics::TraceReader reader;
    const diagnostics::EventSink each = out.sink();
    each_line(in, "", out, [&](std::string_view line) { reader.read_line(line, each); });
    reader.finish(each);
}

// A capture saved by sniff, else bytes as they came off the line.
void decode_raw(Input &in, Printer &out) {
    // Read until the first line tells whether this is a capture.
    std::string start;
    while (start.find('\n') == std::string::npos && start.size() < kChunk &&
           std::string_view(diagnostics::kCaptureHeader).starts_with(start) &&
           in.read_onto(&start)) {
    }
    const size_t first_end = start.find('\n');
    const diagnostics::EventSink each = out.sink();
    if (diagnostics::is_capture(std::string_view(start).substr(0, first_end))) {
        diagnostics::CaptureReader reader;
        start.erase(0, first_end + 1);
        each_line(in, start, out, [&](std::string_view line) { reader.read_line(line, each); });
        reader.finish(each);
        return;
    }
    // Each event printed as it is made: a read's events are not all held.
    diagnostics::ByteStreamDecoder decoder;
    std::string bytes = std::move(start);
    while (!bytes.empty()) {
        decoder.feed({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, each);
        out.flush();
        bytes.clear();
        (void)in.read_onto(&bytes);
    }
    decoder.finish(each);
}

// The picture written beside its file and renamed over it, so that a
// reader never sees half a picture.
void write_picture(const std::string &file, const std::string &svg) {
    if (file == "-") {
        std::fputs(svg.c_str(), stdout);
        return;
    }
    const std::string beside = file + ".tmp." + std::to_string(getpid());
    FILE *out = std::fopen(beside.c_str(), "w");
    if (out == nullptr) {
        throw common::UsageError{"cannot write " + common::quoted(file) + ": " +
                                 std::strerror(errno)};
    }
    const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    const int error = errno;
    if (std::fclose(out) != 0 || !written || std::rename(beside.c_str(), file.c_str()) != 0) {
        const std::string why = std::strerror(written ? errno : error);
        (void)std::remove(beside.c_str());
        throw ToolFailure(common::FailureKind::kFile,
                          "cannot write " + common::quoted(file) + ": " + why);
    }
}

void show_views(const Invocation &inv, const ExchangeLog &log, const Summary &summary,
                const Plot &plot, const std::string &path) {
    if (inv.plot_file && !log.timed()) {
        throw common::UsageError{
            "--plot draws a capture's times: decode --raw CAPTURE --plot FILE"};
    }
    if (inv.plot_file) {
        write_picture(*inv.plot_file, plot.svg(log, path == "-" ? "standard input" : path));
    }
    if (inv.summary) {
        const std::string text = inv.json ? summary.json(log) + "\n" : summary.text(log);
        std::fputs(text.c_str(), stdout);
    }
}

}  // namespace

int run_decode(const Invocation &inv) {
    if (inv.raw_file && !inv.args.empty()) {
        throw common::UsageError{"decode reads a trace FILE or a capture --raw FILE, not both"};
    }
    if (inv.args.size() > 1) {
        throw common::UsageError{"decode reads one FILE at a time"};
    }
    const EndOnSignal interrupts(inv);
    const std::string path = inv.raw_file ? *inv.raw_file : inv.args.empty() ? "-" : inv.args[0];
    Input in(path);
    // The views are kept as the exchanges come: none is held for them.
    Summary summary;
    Plot plot;
    ExchangeLog collected([&](const Exchange &exchange) {
        if (inv.summary) {
            summary.add(exchange);
        }
        if (inv.plot_file) {
            plot.add(exchange);
        }
    });
    const bool views = inv.summary || inv.plot_file;
    {
        Printer out(inv, views ? &collected : nullptr);
        if (inv.raw_file) {
            decode_raw(in, out);
        } else {
            decode_trace(in, out);
        }
    }
    collected.finish();
    if (views) {
        show_views(inv, collected, summary, plot, path);
    }
    return kExitOk;
}

}  // namespace cli
