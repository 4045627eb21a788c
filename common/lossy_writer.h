// Lines for a reader that may stop reading (a pager not scrolled, Ctrl-S on
// a terminal, a pipe nobody drains): they are held in a bounded buffer and
// written by a thread of their own, so that whoever puts them never waits.
// Lines that find the buffer full are dropped; once there is room again, one
// note says how many, and which, before the next line that is written. A
// regular file has no reader to wait for: its lines are written as they are
// put, in the caller's thread (so they are there once put() returns).
#ifndef ENROLINK_COMMON_LOSSY_WRITER_H
#define ENROLINK_COMMON_LOSSY_WRITER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// Lines dropped in a row: how many, and the labels of the first and last
// (what put() was given to name them, a time stamp say).
struct DroppedLines {
    size_t count = 0;
    std::string first;
    std::string last;
};

class LossyWriter {
  public:
    // The note for a run of dropped lines, line end included.
    using NoteFor = std::function<std::string(const DroppedLines &)>;

    // Writes to `fd` (which it does not own) and holds at most `most_held`
    // bytes not yet written. Throws std::system_error when the thread
    // cannot start.
    LossyWriter(int fd, size_t most_held, NoteFor note_for);
    // finish().
    ~LossyWriter();
    LossyWriter(const LossyWriter &) = delete;
    LossyWriter &operator=(const LossyWriter &) = delete;

    // Queues `line` (its line end included) and returns at once; false when
    // it was dropped, for want of room or because writing failed. The line
    // goes out at the next flush() (or finish()).
    bool put(std::string_view line, std::string_view label = {});
    // Hands what was put to the writing thread, once for all the lines put
    // since the last time (one wake-up, not one a line). Returns at once.
    void flush();
    // The system's text for the write that failed ("Broken pipe"), or ""
    // while every write succeeded. After a failure nothing more is written.
    std::string failure() const;
    // Writes what is held: waits while the reader takes it, and gives up
    // once it has taken nothing for `patience_ms`. Then the thread is gone
    // (or left to itself, blocked in a write) and put() drops everything.
    // True when every line put was written and nothing was dropped.
    bool finish(int patience_ms = 1000);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace common

#endif
