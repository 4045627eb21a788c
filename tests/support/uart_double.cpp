/*
 * Plays the module's side of the line from memory. line_script() sets the answer, empties the
 * record of writes and puts the operation table under the default session; the library's reads
 * then use up the answer piece by piece, and line_written() hands back the record. The state is
 * shared by the whole process, so one script is in force at a time.
 */
#include "support/uart_double.h"

#include <cstring>

#include "interface.h"
#include "session.h"

namespace {

const uint8_t *answer_bytes = nullptr;
size_t answer_left = 0;
uint8_t written[256];
size_t written_len = 0;

int double_write(enrolink::core::session &, const uint8_t *data, uint32_t len) {
    const size_t room = sizeof written - written_len;
    // Bytes past the 256 are dropped and the write still succeeds: with 250 recorded, a write of
    // 10 keeps 6.
    const size_t n = len < room ? len : room;
    std::memcpy(written + written_len, data, n);
    written_len += n;
    return 0;
}

// Like the real read once its budget ran out: what is there, or failure.
int double_read(enrolink::core::session &, uint8_t *buf, uint32_t *len, uint32_t) {
    const size_t want = *len;
    if (want == 0) {
        return 0;
    }
    if (answer_left == 0) {
        return -1;
    }
    const size_t n = want < answer_left ? want : answer_left;
    std::memcpy(buf, answer_bytes, n);
    answer_bytes += n;
    answer_left -= n;
    *len = static_cast<uint32_t>(n);
    return 0;
}

// The answer arrives after the request, so a discard before it removes nothing.
void double_clear(enrolink::core::session &) {}

void double_close(enrolink::core::session &) {}

constexpr enrolink::core::transport_ops kScriptedLine = {
    .write = double_write,
    .read = double_read,
    .clear = double_clear,
    .close = double_close,
};

}  // namespace

void line_script(const uint8_t *data, size_t len) {
    // The pointer is kept, not a copy, so the caller's bytes must outlive the reads.
    answer_bytes = data;
    answer_left = len;
    written_len = 0;
    enrolink::core::the_default_session().transport = &kScriptedLine;
}

const uint8_t *line_written(size_t *len) {
    *len = written_len;
    return written;
}
