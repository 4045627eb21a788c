// The exchanges of a decoded line or trace, for `enrolink decode --summary`
// and `--plot`: each request with its answer, its latency and how it
// failed, made from the decoder's events as they are printed and handed on
// one by one, once whole: none is held, so a capture of any length is read
// in the same memory.
#ifndef ENROLINK_CLI_EXCHANGES_H
#define ENROLINK_CLI_EXCHANGES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "diagnostics/line_events.h"

namespace cli {

struct Exchange {
    const diagnostics::CommandLayout *command = nullptr;  // nullptr: an unknown id
    int command_id = -1;
    bool timed = false;
    int64_t time_us = 0;                // the request's first byte
    std::optional<int64_t> latency_us;  // the answer's, also when it came late
    // The failure kind's name (as in JSON: "no-answer"); empty: answered.
    std::string failure;
    bool late = false;  // an answer came after the budget
};

// Makes the exchanges from events in the order the decoder gives them.
class ExchangeLog {
  public:
    // Each exchange goes to `whole` once no later event can change it: when
    // its answer came, when the next request begins, or at finish().
    explicit ExchangeLog(std::function<void(const Exchange &)> whole);

    void add(const diagnostics::LineEvent &event);
    // The end of the events: the exchange still open goes to `whole`.
    void finish();

    // How many exchanges there were.
    size_t count() const { return count_; }
    bool timed() const { return timed_; }
    // The first and the last moment seen on the line (timed input only).
    int64_t first_us() const { return first_us_; }
    int64_t last_us() const { return last_us_; }
    // The longest stretch with nothing on the line, and when it began.
    int64_t longest_silence_us() const { return longest_silence_us_; }
    int64_t silence_from_us() const { return silence_from_us_; }

  private:
    void see_time(const diagnostics::LineEvent &event);
    void answer(const diagnostics::LineEvent &event);
    void fail(const char *kind);
    void open_exchange(const diagnostics::CommandLayout *command, int id, bool timed,
                       int64_t time_us);
    void close();

    std::function<void(const Exchange &)> whole_;
    // The exchange waiting for its answer, handed on when it ends.
    std::optional<Exchange> open_;
    size_t count_ = 0;
    bool timed_ = false;
    bool seen_ = false;
    int64_t first_us_ = 0;
    int64_t last_us_ = 0;
    int64_t longest_silence_us_ = 0;
    int64_t silence_from_us_ = 0;
};

}  // namespace cli

#endif
