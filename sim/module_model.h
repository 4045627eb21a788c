// A believable module behind the virtual line: an in-memory user store that
// answers every command of the protocol.
#ifndef ENROLINK_SIM_MODULE_MODEL_H
#define ENROLINK_SIM_MODULE_MODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "protocol/facts.h"
#include "sim/virtual_module.h"

namespace vmod {

// Error codes the model answers with: the protocol data's table of them
// (checked against it in module_model.cpp).
enum ModelError : uint8_t {
    kErrNone = 0x00,
    kErrBadRequest = 0x01,
    kErrUnknownCommand = 0x02,
    kErrBadCheckByte = 0x03,
    kErrStoreFull = 0x04,
    kErrNoSuchUser = 0x05,
    kErrNobodyToVerify = 0x06,
    kErrNotSaved = 0x07,  // the change could not be saved, so it was undone
};

// Every non-zero error code, with its name and what it means: one row each.
constexpr std::span<const protocol::ModuleError> error_codes() { return protocol::kModuleErrors; }

struct StoredUser {
    std::array<uint8_t, protocol::kUserDataSize> data{};
    uint8_t attr = 0;
};

class ModuleModel {
  public:
    static constexpr size_t kMaxUsers = protocol::kMaxUsers;  // the id list counts in one byte
    // The store's text: no line is longer than a user with the largest id
    // and attribute ("65535 255 " and 64 hex digits), and no file holds
    // more than a header and 255 such lines.
    static constexpr size_t kMaxStoreLine = 74;
    static constexpr size_t kMaxStoreBytes = (kMaxUsers + 1) * (kMaxStoreLine + 1);

    // One row per command the module answers.
    struct Command {
        protocol::CommandId id;
        Bytes (*answer)(ModuleModel &model, const Bytes &request);
        // Its name, request size and the rest, from the protocol's table.
        const protocol::Command &facts() const;
    };

    static std::span<const Command> commands();
    // The row of a command id; nullptr for an id the module does not know.
    static const Command *command(uint8_t id);
    // The tools' word for it, or "unknown".
    static const char *command_name(uint8_t id);

    explicit ModuleModel(std::string version = "enrolink-sim 1.0");

    // The answer frame to one request frame from the host.
    Bytes answer(const Frame &request);

    // Verification answers with this user when set, else the last enrolled.
    void verify_as(std::optional<uint16_t> user) { verify_user_ = user; }
    // A verification's reply recognising `user`: with the stored data and
    // attribute, or blank ones for a user not in the store.
    Bytes verified(uint16_t user) const;

    const std::map<uint16_t, StoredUser> &users() const { return users_; }
    // True when the last answer changed the store.
    bool changed() const { return changed_; }
    // Takes back the change the last answer made, e.g. when it could not be
    // saved: the store is as it was before that request.
    void undo_change();

    // The store as text: a header line, then "ID ATTR HEXDATA" per user.
    std::string serialise() const;
    bool parse(const std::string &text, std::string *error);

  private:
    static const Command kCommands[];

    Bytes reset(const Bytes &request);
    Bytes status(const Bytes &request);
    Bytes verify(const Bytes &request);
    Bytes enrol(const Bytes &request);
    Bytes delete_user(const Bytes &request);
    Bytes delete_all(const Bytes &request);
    Bytes user_info(const Bytes &request);
    Bytes user_list(const Bytes &request);
    Bytes version(const Bytes &request);

    std::string version_;
    std::map<uint16_t, StoredUser> users_;
    std::optional<uint16_t> last_enrolled_;
    std::optional<uint16_t> verify_user_;
    bool changed_ = false;

    // What a change replaced, kept until the next request: the users it
    // took out (a deletion's one, or all of them), the id it added and the
    // last enrolled id before it. Only what changed, so that keeping it
    // costs the same however many users are stored.
    struct Before {
        std::map<uint16_t, StoredUser> removed;
        std::optional<uint16_t> added;
        std::optional<uint16_t> last_enrolled;
    };
    // Called by each command before it changes the store; the command then
    // notes in it what it changes.
    Before &keep_for_undo();
    std::optional<Before> before_;
};

}  // namespace vmod

#endif
