// The library's fixed messages, read for people and for programs: the one
// table that says what each message means.
#ifndef ENROLINK_TOOLS_LIBRARY_MESSAGES_H
#define ENROLINK_TOOLS_LIBRARY_MESSAGES_H

#include <span>
#include <string>
#include <vector>

namespace tools {

// How a call failed, in terms a program can act on.
enum class FailureKind {
    kPort,         // the serial port could not be opened, written or read
    kNoAnswer,     // nothing came back within the budget
    kBadFrame,     // bytes came back, but not one whole, checked frame
    kWrongAnswer,  // a good frame, but not the answer this command needs
    kModuleError,  // the module answered with a non-zero error code
    kNotReady,     // the module answered with a non-zero state
    kUsage,        // the tool was called wrongly: nothing was sent
};

// "port", "no-answer", "bad-frame", "wrong-answer", "module-error",
// "not-ready" or "usage".
const char *kind_name(FailureKind kind);

// What a message says about the call that logged it.
enum class MessageRole {
    kCause,  // why the call failed
    kNote,   // logged, but the call went on ("nid error")
    kEcho,   // repeats that the receive failed, after its cause
};

struct LibraryMessage {
    // As logged, without its line end; %x, %u, %d and %s stand for values.
    const char *text;
    FailureKind kind;
    MessageRole role;
    // The read stage (1 sync bytes, 2 header, 3 data and check byte) that a
    // stage number names; 0 for other messages.
    int read_stage;
    // For people, with the same values in the same order as `text`;
    // nullptr where the message speaks for itself.
    const char *words;
};

std::span<const LibraryMessage> library_messages();

// The table row that `line` is an instance of, with the values it carries
// in `values`; nullptr for a line the library does not log.
const LibraryMessage *find_library_message(const std::string &line,
                                           std::vector<std::string> *values);

// The library's log of one call, one message per element. "module_recv
// Error", logged without a line end by most commands, is split from what
// runs on after it.
std::vector<std::string> split_library_log(const std::string &log);

// The log of a failed call told in one line for people: the words of each
// message ("; " between them), unknown lines as they are.
std::string explain_failure(const std::string &log);

}  // namespace tools

#endif
