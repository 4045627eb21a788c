// A module command as its row in protocol.json lays it out, for the
// commands the tool's table has no row of: its operands laid out as the
// request's data, and the reply's data told in words and as JSON members.
#ifndef ENROLINK_CLI_PROTOCOL_ROWS_H
#define ENROLINK_CLI_PROTOCOL_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "protocol/facts.h"

namespace cli {

// The operands in its usage, one a request field: "ID" for a user id, else
// the field's key in capitals ("ID SLOT").
std::string operand_names(const protocol::Command &row);

// The request's data from the operands, one a field, each checked (throws
// common::UsageError): a number within its bytes, text within its width.
std::vector<uint8_t> request_from_operands(const protocol::Command &row,
                                           const std::vector<std::string> &operands);

// The reply's fields in words ("count 3, attr 1"), each added to `json` by
// its key; for a reply without fields, the row's bus wording of what was
// done ("deleted user 7", its {user} the request's user id).
std::string reply_words(const protocol::Command &row, const std::vector<uint8_t> &request,
                        const std::vector<uint8_t> &reply, common::JsonObject *json);

}  // namespace cli

#endif
