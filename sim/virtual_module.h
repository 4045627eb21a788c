// The module's side of the line: frames, a pseudo-terminal pair and a device
// thread that answers requests. Shared by the tests, the benchmarks and the
// enrolink-sim program, so there is one virtual module, not several.
#ifndef ENROLINK_SIM_VIRTUAL_MODULE_H
#define ENROLINK_SIM_VIRTUAL_MODULE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptor.h"

namespace vmod {

using common::Pty;
using common::UniqueFd;

using Bytes = std::vector<uint8_t>;

// The frame's arithmetic, the simulator's own: the check byte (the XOR of
// msgId, size and data) and the 16-bit numbers, high byte first.
uint8_t xor_of(const uint8_t *data, size_t len);
uint16_t be16(const Bytes &bytes, size_t at);
void put_be16(Bytes *out, uint16_t value);

// A whole frame: EF AA, msgId, size (high byte first), data, check byte.
Bytes frame(uint8_t msg_id, const Bytes &data);
// A reply (msgId 0): command id, error code, result bytes.
Bytes reply(uint8_t command_id, uint8_t error, const Bytes &result = {});
// A notice (msgId 1): nid, 16-bit state, then any further bytes.
Bytes notice(uint8_t nid, uint16_t state, const Bytes &extra = {});

struct Frame {
    uint8_t msg_id = 0;
    Bytes data;
    Bytes raw;  // every byte of the frame as it was on the line
    bool check_ok = false;
};

// Splits a byte stream into frames; bytes before a sync pair are skipped.
class FrameParser {
  public:
    void feed(const uint8_t *data, size_t len);
    std::optional<Frame> next();

    // Bytes held back after next() found no frame: the start of a request
    // still arriving (fewer than a whole frame, the longest 1024 bytes).
    size_t buffered() const { return pending_.size() - start_; }
    // Gives up the request held back, which stalled: returns how many bytes
    // it had and hunts again from its second byte, so that a request that
    // came after it is still found.
    size_t drop_partial();

  private:
    // The bytes from start_ on are held; those before it were used and are
    // dropped only once they are at least as many, so that no byte is moved
    // more than about once however the stream is cut.
    Bytes pending_;
    size_t start_ = 0;
};

// One piece of an answer: wait pause_ms, then write the bytes.
struct Chunk {
    int pause_ms = 0;
    Bytes bytes;
};
using Script = std::vector<Chunk>;

// A pause between two bytes of one request longer than this (many byte
// times at 115200 baud) means the rest is not coming: the part is dropped.
constexpr int kRequestGapMs = 50;

// Serves the master side in a thread: reads request frames, counts them,
// keeps the last few and plays the handler's script for each one.
class Device {
  public:
    using Handler = std::function<Script(const Frame &request)>;
    // Told the size of each partial request dropped after a gap.
    using DropHandler = std::function<void(size_t bytes)>;

    // Requests kept for request(): the latest ones, so that memory stays
    // the same however long the device runs.
    static constexpr size_t kKeptRequests = 64;

    Device(int master_fd, Handler handler, DropHandler on_dropped = {});
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    void stop();
    // Requests read so far.
    size_t request_count() const;
    // The last kKeptRequests of them (all, while fewer were read), oldest
    // first.
    std::vector<Frame> requests() const;
    // Request `index` (0: the first one read), while it is among the last
    // kKeptRequests; nullopt when not read yet or no longer kept.
    std::optional<Frame> request(size_t index) const;
    // Waits until `count` requests have been read; false on timeout.
    bool wait_requests(size_t count, int timeout_ms) const;
    // Writes bytes from the module's side now, outside any answer.
    void send(const Bytes &bytes);

  private:
    void run();
    // Answers every whole request the parser holds; false when stopped.
    bool answer_all(FrameParser &parser);
    void record(const Frame &request);
    bool pause(int ms);
    // Writes every byte to the host, waiting while its input queue is full
    // (the master is non-blocking); false when stopped or the write failed.
    bool write_unless_stopped(const Bytes &bytes);

    int fd_;
    Handler handler_;
    DropHandler on_dropped_;
    UniqueFd stop_read_;  // readable once stop() was called
    UniqueFd stop_write_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    size_t request_count_ = 0;
    std::deque<Frame> kept_;  // the last kKeptRequests requests
    std::mutex write_mutex_;
    std::thread thread_;
};

}  // namespace vmod

#endif
