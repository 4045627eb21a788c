// How results are shown: for people, or as one JSON object with --json.
#ifndef ENROLINK_CLI_OUTPUT_H
#define ENROLINK_CLI_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "enrolink.h"
#include "invocation.h"

namespace cli {

// A plain confirmation: `human` for people, `json` with --json.
void print_done(const Invocation &inv, const char *human, const char *json);
// "LEADuser 7: data "alice", attr 1", or its JSON object.
void print_user(const Invocation &inv, const char *lead, const module_user_info &user);
// The first `count` ids of a user id list.
void print_user_ids(const Invocation &inv, const uint8_t *list, int count);
// The 32 version bytes.
void print_version(const Invocation &inv, const uint8_t *version, size_t len);

}  // namespace cli

#endif
