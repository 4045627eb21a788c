#include "service/access.h"

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "service/bus.h"

namespace service {

Role role_of(protocol::CommandId command) {
    switch (command) {
    case protocol::kStatus:
    case protocol::kVersion:
        return Role::kObserve;
    case protocol::kVerify:
        return Role::kVerify;
    case protocol::kEnroll:
    case protocol::kUserIds:
    case protocol::kUser:
    case protocol::kDelete:
    case protocol::kDeleteAll:
    case protocol::kReset:
        return Role::kManage;
    }
    return Role::kManage;
}

const char *role_name(Role role) {
    switch (role) {
    case Role::kObserve:
        return "observe";
    case Role::kVerify:
        return "verify";
    case Role::kManage:
        return "manage";
    }
    return "manage";
}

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

std::optional<Caller> caller_of(sd_bus_message *message, sd_bus_error *error) {
    // The bus daemon's word only (no augmenting from /proc, which another
    // process could have taken the pid of by now).
    constexpr uint64_t kWanted = SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID | SD_BUS_CREDS_EGID |
                                 SD_BUS_CREDS_SUPPLEMENTARY_GIDS;
    sd_bus_creds *raw = nullptr;
    const int r = sd_bus_query_sender_creds(message, kWanted, &raw);
    Creds creds{raw};
    Caller caller;
    if (r < 0 || sd_bus_creds_get_euid(raw, &caller.uid) < 0) {
        sd_bus_error_set_const(error, "org.freedesktop.DBus.Error.AccessDenied",
                               "the bus does not tell who the caller is");
        return std::nullopt;
    }
    (void)sd_bus_creds_get_pid(raw, &caller.pid);
    (void)sd_bus_creds_get_egid(raw, &caller.gid);
    const gid_t *groups = nullptr;
    const int count = sd_bus_creds_get_supplementary_gids(raw, &groups);
    if (count > 0) {
        caller.groups.assign(groups, groups + count);
    }
    return caller;
}

namespace {

bool member_of(const Caller &caller, std::optional<gid_t> group) {
    return group && (caller.gid == *group ||
                     std::find(caller.groups.begin(), caller.groups.end(), *group) !=
                         caller.groups.end());
}

}  // namespace

bool may(const Caller &caller, Role role, const AccessGroups &groups) {
    if (caller.uid == 0 || member_of(caller, groups.manage)) {
        return true;
    }
    return role != Role::kManage && member_of(caller, groups.verify);
}

}  // namespace service
