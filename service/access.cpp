/*
 * Turns a bus message into the roles its sender may use. Callers::of asks the bus daemon for a
 * connection's uid, pid and groups once and keeps them in known_ under its unique name, so later
 * messages cost no bus call until forget erases the entry. may compares those groups with the gids
 * in AccessGroups, and roles_of puts that question for each role.
 */
#include "service/access.h"

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "bus/bus.h"

namespace service {

Role role_of(protocol::CommandId command) { return protocol::bus_entry(command).role; }

const char *role_name(Role role) {
    switch (role) {
    case Role::kObserve:
        return "observe";
    case Role::kVerify:
        return "verify";
    case Role::kManage:
        return "manage";
    }
    // Reached only by a value outside the three roles; it is named as the highest.
    return "manage";
}

// A string that is a number to its last character is taken as a gid without asking the group
// database: "27" gives 27 even if no such group exists. "27x" leaves a rest, so it is looked up as
// a name.
std::optional<gid_t> find_group(const std::string &name_or_number) {
    unsigned long number = 0;
    const char *end = name_or_number.data() + name_or_number.size();
    const auto [rest, error] = std::from_chars(name_or_number.data(), end, number);
    if (!name_or_number.empty() && error == std::errc{} && rest == end) {
        return static_cast<gid_t>(number);
    }
    const struct group *entry = getgrnam(name_or_number.c_str());
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->gr_gid;
}

namespace {

// Reads GetConnectionCredentials' answer: a{sv} with UnixUserID (u),
// ProcessID (u) and UnixGroupIDs (au), among others; false without a uid.
bool read_credentials(sd_bus_message *reply, Caller *caller) {
    bool have_uid = false;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return false;
    }
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char *key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return false;
        }
        const std::string_view name = key;
        uint32_t number = 0;
        int r = 0;
        if (name == "UnixUserID") {
            r = sd_bus_message_read(reply, "v", "u", &number);
            caller->uid = static_cast<uid_t>(number);
            // Caller's uid starts at 0, which may() takes for root, so a reply without a readable
            // uid must be told apart by this flag and refused.
            have_uid = r >= 0;
        } else if (name == "ProcessID") {
            r = sd_bus_message_read(reply, "v", "u", &number);
            caller->pid = static_cast<pid_t>(number);
        } else if (name == "UnixGroupIDs") {
            std::vector<uint32_t> gids;
            r = sd_bus_message_enter_container(reply, 'v', "au");
            if (r >= 0) {
                r = buslink::read_numbers(reply, 'u', &gids);
            }
            if (r >= 0) {
                caller->groups.assign(gids.begin(), gids.end());
                r = sd_bus_message_exit_container(reply);
            }
        } else {
            // An entry's value has to be consumed even when unwanted: leaving the container fails
            // while part of it is unread.
            r = sd_bus_message_skip(reply, "v");
        }
        if (r < 0 || sd_bus_message_exit_container(reply) < 0) {
            return false;
        }
    }
    return have_uid && sd_bus_message_exit_container(reply) >= 0;
}

}  // namespace

std::optional<Caller> Callers::of(sd_bus_message *message) {
    const char *sender = sd_bus_message_get_sender(message);
    if (sender != nullptr) {
        if (const auto known = known_.find(std::string_view(sender)); known != known_.end()) {
            return known->second;
        }
        sd_bus_message *raw = nullptr;
        const int r = sd_bus_call_method(sd_bus_message_get_bus(message), "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "GetConnectionCredentials", nullptr, &raw, "s", sender);
        const buslink::Message reply{raw};
        Caller caller;
        if (r >= 0 && read_credentials(raw, &caller)) {
            // Only a full answer is kept. After a failure nothing is stored, so the connection's
            // next message asks the daemon again.
            return known_.emplace(sender, caller).first->second;
        }
    }
    return std::nullopt;
}

void Callers::forget(const std::string &unique_name) { known_.erase(unique_name); }

namespace {

bool member_of(const Caller &caller, std::optional<gid_t> group) {
    // A role whose group was not found has no members.
    return group &&
           std::find(caller.groups.begin(), caller.groups.end(), *group) != caller.groups.end();
}

}  // namespace

const RoleGroup &AccessGroups::of(Role role) const {
    switch (role) {
    case Role::kObserve:
        return observe;
    case Role::kVerify:
        return verify;
    case Role::kManage:
        return manage;
    }
    // An unlisted value falls to the manage group, the narrowest choice.
    return manage;
}

bool may(const Caller &caller, Role role, const AccessGroups &groups) {
    if (caller.uid == 0) {
        return true;
    }
    // A role's group, or the group of any role above it.
    return std::any_of(std::begin(kRoles), std::end(kRoles), [&](Role each) {
        // For kVerify, a member of the manage group passes because kManage >= kVerify; a member of
        // the observe group alone does not.
        return each >= role && member_of(caller, groups.of(each).gid);
    });
}

std::vector<Role> roles_of(const Caller &caller, const AccessGroups &groups) {
    std::vector<Role> roles;
    for (const Role role : kRoles) {
        if (may(caller, role, groups)) {
            roles.push_back(role);
        }
    }
    return roles;
}

}  // namespace service
