/*
 * Plays the module's side of the protocol over a store of users held in memory. answer() checks a
 * request, finds its row in kCommands and runs the handler there, which builds the reply. A
 * handler that changes the store first calls keep_for_undo(), so that undo_change() can take back
 * the latest request and no earlier one. serialise() and parse() turn the store into text and
 * back, a line per user.
 */
#include "sim/module_model.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "common/hex.h"

namespace vmod {

namespace {

// Starts with '#', so parse() passes over it as a comment; the version in it is not compared on
// loading.
constexpr char kStoreHeader[] = "# enrolink-sim users v1: id attr data(hex, 32 bytes)";

// Each code the model answers is the table's, under the same number.
constexpr bool in_table(ModelError code) {
    for (const protocol::ModuleError &row : protocol::kModuleErrors) {
        if (row.value == code) {
            return true;
        }
    }
    return false;
}
// Checked by the compiler: a code listed here that has no row in protocol::kModuleErrors fails the
// build.
static_assert(in_table(kErrBadRequest) && in_table(kErrUnknownCommand) &&
                  in_table(kErrBadCheckByte) && in_table(kErrStoreFull) &&
                  in_table(kErrNoSuchUser) && in_table(kErrNobodyToVerify) &&
                  in_table(kErrNotSaved),
              "the model's error codes are the protocol data's");

// The payload shared by verify and user info: the id, high byte first, then the data, then the
// attribute. With 32 bytes of data that makes 2 + 32 + 1 = 35. The attribute comes last here,
// though an enrol request carries it first.
Bytes user_reply(uint8_t command, uint16_t id, const StoredUser &user) {
    Bytes result;
    result.reserve(2 + user.data.size() + 1);
    put_be16(&result, id);
    result.insert(result.end(), user.data.begin(), user.data.end());
    result.push_back(user.attr);
    return reply(command, kErrNone, result);
}

// As a stream writes it: decimal digits, no sign.
void append_number(std::string *out, unsigned value) {
    // digits10 counts the digits that always fit, one fewer than the longest value has: 9 + 1 = 10
    // for a 32-bit unsigned, enough for 4294967295. So to_chars cannot run out of room, and its
    // error is not looked at. It writes no terminator, hence the append by range.
    char digits[std::numeric_limits<unsigned>::digits10 + 1];
    const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), value);
    out->append(std::begin(digits), end.ptr);
}

}  // namespace

// One answer per command of the protocol (checked when the model is built).
// A row's answer may be written in place, as a lambda: it is the model's
// own code, with the model's access.
const ModuleModel::Command ModuleModel::kCommands[] = {
    {.id = protocol::kReset,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.reset(request); }},
    {.id = protocol::kStatus,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.status(request); }},
    {.id = protocol::kVerify,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.verify(request); }},
    {.id = protocol::kEnroll,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.enrol(request); }},
    {.id = protocol::kDelete,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.delete_user(request); }},
    {.id = protocol::kDeleteAll,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.delete_all(request); }},
    {.id = protocol::kUser,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.user_info(request); }},
    {.id = protocol::kUserIds,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.user_list(request); }},
    {.id = protocol::kVersion,
     .answer = [](ModuleModel &model, const Bytes &request) { return model.version(request); }},
};

// Dereferenced without a test: the id of each row in kCommands must also be in the protocol's
// table.
const protocol::Command &ModuleModel::Command::facts() const { return *protocol::find_command(id); }

std::span<const ModuleModel::Command> ModuleModel::commands() { return kCommands; }

const ModuleModel::Command *ModuleModel::command(uint8_t id) {
    for (const Command &row : kCommands) {
        if (row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// Looks in the protocol's table, not in kCommands, and takes any id: one not found there is named
// "unknown".
const char *ModuleModel::command_name(uint8_t id) {
    const protocol::Command *row = protocol::find_command(id);
    return row != nullptr ? row->word : "unknown";
}

ModuleModel::ModuleModel(std::string version) : version_(std::move(version)) {}

Bytes ModuleModel::answer(const Frame &request) {
    // What the previous request left for undo is dropped before anything else, so even a refused
    // request ends the chance to undo the one before it.
    changed_ = false;
    before_.reset();
    const uint8_t id = request.msg_id;
    if (!request.check_ok) {
        return reply(id, kErrBadCheckByte);
    }
    const Command *row = command(id);
    if (row == nullptr) {
        return reply(id, kErrUnknownCommand);
    }
    // Handlers rely on this test: they index and copy from the request without looking at its size
    // again.
    if (request.data.size() != row->facts().request_size) {
        return reply(id, kErrBadRequest);
    }
    return row->answer(*this, request.data);
}

// Call it before touching last_enrolled_, whose old value it saves, and once per request, since
// emplace() replaces an earlier record. The caller fills in `added` or `removed` through the
// reference.
ModuleModel::Before &ModuleModel::keep_for_undo() {
    changed_ = true;
    Before &before = before_.emplace();
    before.last_enrolled = last_enrolled_;
    return before;
}

void ModuleModel::undo_change() {
    if (before_) {
        if (before_->added) {
            users_.erase(*before_->added);
        }
        // Moves the removed entries back without copying them. None can clash with an id in
        // users_, because each was taken out by the very request being undone.
        users_.merge(before_->removed);
        last_enrolled_ = before_->last_enrolled;
        before_.reset();
    }
    changed_ = false;
}

Bytes ModuleModel::reset(const Bytes & /*request*/) { return reply(protocol::kReset, kErrNone); }

Bytes ModuleModel::status(const Bytes & /*request*/) {
    return reply(protocol::kStatus, kErrNone, {0x00});
}

// Gives out the lowest free id from 1 up: with 1, 2 and 4 stored, the new user gets 3. The test
// for a full store comes first, so the search ends after at most kMaxUsers steps.
Bytes ModuleModel::enrol(const Bytes &request) {
    if (users_.size() >= kMaxUsers) {
        return reply(protocol::kEnroll, kErrStoreFull);
    }
    uint16_t id = 1;
    while (users_.count(id) != 0) {
        ++id;
    }
    StoredUser user;
    user.attr = request[0];
    std::memcpy(user.data.data(), request.data() + 1, user.data.size());
    keep_for_undo().added = id;
    users_[id] = user;
    last_enrolled_ = id;
    Bytes result;
    put_be16(&result, id);
    return reply(protocol::kEnroll, kErrNone, result);
}

Bytes ModuleModel::verify(const Bytes & /*request*/) {
    // A set verify_user_ wins over the last enrolled. Deleting a user does not reset
    // last_enrolled_: after enrolling 1 and 2 and deleting 2, verify finds nobody, although 1 is
    // still stored.
    const std::optional<uint16_t> who = verify_user_ ? verify_user_ : last_enrolled_;
    if (!who || users_.count(*who) == 0) {
        return reply(protocol::kVerify, kErrNobodyToVerify);
    }
    return user_reply(protocol::kVerify, *who, users_.at(*who));
}

// Answers with success even for an id that is not stored, then with a default StoredUser; verify()
// would refuse it.
Bytes ModuleModel::verified(uint16_t user) const {
    const auto found = users_.find(user);
    return user_reply(protocol::kVerify, user,
                      found != users_.end() ? found->second : StoredUser{});
}

Bytes ModuleModel::user_info(const Bytes &request) {
    const uint16_t id = be16(request, 0);
    const auto found = users_.find(id);
    if (found == users_.end()) {
        return reply(protocol::kUser, kErrNoSuchUser);
    }
    return user_reply(protocol::kUser, id, found->second);
}

Bytes ModuleModel::delete_user(const Bytes &request) {
    const uint16_t id = be16(request, 0);
    const auto found = users_.find(id);
    if (found == users_.end()) {
        return reply(protocol::kDelete, kErrNoSuchUser);
    }
    // extract() takes the entry itself out of the map, so the undo record owns the user's data
    // until it is merged back or dropped.
    keep_for_undo().removed.insert(users_.extract(found));
    return reply(protocol::kDelete, kErrNone);
}

Bytes ModuleModel::delete_all(const Bytes & /*request*/) {
    // Emptying an empty store succeeds but leaves changed_ false. Otherwise the fresh, empty
    // `removed` trades places with users_.
    if (!users_.empty()) {
        keep_for_undo().removed.swap(users_);
    }
    return reply(protocol::kDeleteAll, kErrNone);
}

Bytes ModuleModel::user_list(const Bytes & /*request*/) {
    Bytes result;
    result.reserve(1 + 2 * users_.size());
    // The count fits its one byte because enrol() and parse() both hold the store to kMaxUsers.
    // The ids follow in ascending order, the map's own: users 1 and 258 give 02 00 01 01 02.
    result.push_back(static_cast<uint8_t>(users_.size()));
    for (const auto &entry : users_) {
        put_be16(&result, entry.first);
    }
    return reply(protocol::kUserIds, kErrNone, result);
}

Bytes ModuleModel::version(const Bytes & /*request*/) {
    // A fixed size: a shorter version is padded with zeros, a longer one cut, and one that fills
    // it has no zero at the end.
    Bytes result(protocol::kVersionSize, 0);
    std::memcpy(result.data(), version_.data(), std::min(version_.size(), result.size()));
    return reply(protocol::kVersion, kErrNone, result);
}

std::string ModuleModel::serialise() const {
    std::string out;
    out.reserve(sizeof kStoreHeader + users_.size() * (kMaxStoreLine + 1));
    out += kStoreHeader;
    out += '\n';
    for (const auto &[id, user] : users_) {
        append_number(&out, id);
        out += ' ';
        append_number(&out, user.attr);
        out += ' ';
        common::append_hex(&out, user.data);
        out += '\n';
    }
    return out;
}

// Reads into `loaded` and replaces users_ only once the whole text has passed, so a failure leaves
// the store as it was and the reason in *error.
bool ModuleModel::parse(const std::string &text, std::string *error) {
    std::map<uint16_t, StoredUser> loaded;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // The line each id was read from, in the order read: only a repeated
    // id looks in it.
    std::vector<std::pair<uint16_t, int>> line_of;
    // One stream and one string for the fields of every line: a new stream
    // for each line would cost more than reading its fields.
    std::istringstream fields;
    std::string data;
    while (std::getline(in, line)) {
        ++number;
        const auto where = [number] { return "line " + std::to_string(number) + ": "; };
        if (line.size() > kMaxStoreLine) {
            *error = where() + "longer than " + std::to_string(kMaxStoreLine) + " bytes";
            return false;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Reading the last field of the line before reached the end of the stream and set its
        // flag, which str() does not reset; without clear() every field after the first user line
        // would fail to read.
        fields.clear();
        fields.str(line);
        unsigned long id = 0;
        unsigned attr = 0;
        StoredUser user;
        // Both numbers are read into wider types so that the range is tested before the casts
        // below: an id of 70000 would otherwise be cut to 4464, and an attribute of 300 to 44.
        if (!(fields >> id >> attr >> data) || id > 0xFFFF || attr > 0xFF ||
            !common::parse_hex(data, user.data)) {
            *error = where() + "expected 'ID ATTR HEX32'";
            return false;
        }
        user.attr = static_cast<uint8_t>(attr);
        if (!loaded.try_emplace(static_cast<uint16_t>(id), user).second) {
            // Sure to find an entry: each id that went into `loaded` was also noted in line_of, at
            // the end of its own turn of the loop.
            const auto first = std::find_if(line_of.begin(), line_of.end(),
                                            [id](const auto &read) { return read.first == id; });
            *error = where() + "user " + std::to_string(id) + " again (first on line " +
                     std::to_string(first->second) + ")";
            return false;
        }
        line_of.emplace_back(static_cast<uint16_t>(id), number);
    }
    if (loaded.size() > kMaxUsers) {
        *error = "more than 255 users";
        return false;
    }
    users_ = std::move(loaded);
    // The text does not record who enrolled last, so the highest id stands in. If 3 had just
    // filled the gap in 1, 2, 4, verify would turn from 3 to 4 after a reload, unless verify_user_
    // is set.
    last_enrolled_ =
        users_.empty() ? std::nullopt : std::optional<uint16_t>(users_.rbegin()->first);
    return true;
}

}  // namespace vmod
