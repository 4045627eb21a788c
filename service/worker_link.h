// What the service and a module's worker process say to each other over
// their socket pair (SOCK_SEQPACKET: one message per send, never split).
// Both ends are the same program (the worker is enrolinkd run again), so
// the messages are plain structures.
#ifndef ENROLINK_SERVICE_WORKER_LINK_H
#define ENROLINK_SERVICE_WORKER_LINK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/facts.h"

namespace service {

// The descriptor the worker finds its end of the pair on.
constexpr int kWorkerSocketFd = 3;

// One command for the module, with its arguments.
struct Request {
    uint32_t seq = 0;
    protocol::CommandId command = protocol::kStatus;
    uint8_t attr = 0;
    uint8_t param1 = 0;
    uint8_t param2 = 0;
    uint16_t user_id = 0;
    uint8_t user_data[protocol::kUserDataSize] = {};
};

// Why a command failed (or why the module is offline), in the failure
// vocabulary: the kind, the read stage, the module's code or state.
struct Failure {
    protocol::Kind kind = protocol::Kind::kUnknown;
    int32_t stage = 0;
    int32_t code = -1;   // the module's error code, kModuleError only
    int32_t state = -1;  // the state reported, kNotReady only
    char words[480] = {};

    std::string text() const;  // words, as a string
    void set_words(const std::string &text);
};

struct Event {
    enum class Type : uint8_t {
        kAnswer,   // to the request of `seq`
        kOnline,   // the port is open
        kOffline,  // the port is gone or cannot be opened (failure says why)
    };
    Type type = Type::kAnswer;
    bool ok = false;        // kAnswer: the command succeeded
    bool answered = false;  // kAnswer: the module answered (success or a refusal)
    uint32_t seq = 0;
    int32_t result = 0;  // the library's result: the new id, the user count
    Failure failure;     // kAnswer when not ok, kOffline
    uint16_t data_size = 0;
    uint8_t data[protocol::kUserListSize] = {};  // the record, list or version read
};

// Send and receive one message; false when the other end has gone (or the
// message is not one whole structure).
bool send_message(int fd, const void *message, size_t size);
bool receive_message(int fd, void *message, size_t size);

}  // namespace service

#endif
