#include "service/access.h"

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>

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

namespace {

std::vector<unsigned long> numbers_after(const std::string &line) {
    std::vector<unsigned long> numbers;
    const char *at = line.c_str() + line.find(':') + 1;
    const char *end = line.c_str() + line.size();
    while (at < end) {
        while (at < end && (*at == ' ' || *at == '\t')) {
            ++at;
        }
        unsigned long number = 0;
        const auto [rest, error] = std::from_chars(at, end, number);
        if (error != std::errc{}) {
            break;
        }
        numbers.push_back(number);
        at = rest;
    }
    return numbers;
}

// The caller's groups as its process has them (the bus daemon checks the
// policy's groups against the same, from the socket), read from
// /proc/PID/status; nothing when that process's effective uid is not the
// one the bus vouched for (its pid taken by another process meanwhile).
void add_groups_of_process(Caller &caller) {
    std::ifstream status("/proc/" + std::to_string(caller.pid) + "/status");
    std::string line;
    std::vector<unsigned long> uids;
    std::vector<unsigned long> gids;
    std::vector<unsigned long> groups;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            uids = numbers_after(line);
        } else if (line.rfind("Gid:", 0) == 0) {
            gids = numbers_after(line);
        } else if (line.rfind("Groups:", 0) == 0) {
            groups = numbers_after(line);
        }
    }
    if (uids.size() < 2 || uids[1] != caller.uid || gids.size() < 2) {
        return;
    }
    caller.gid = static_cast<gid_t>(gids[1]);
    caller.groups.assign(groups.begin(), groups.end());
}

}  // namespace

std::optional<Caller> caller_of(sd_bus_message *message, sd_bus_error *error) {
    // The bus daemon's word for the uid and pid.
    constexpr uint64_t kWanted = SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID;
    sd_bus_creds *raw = nullptr;
    const int r = sd_bus_query_sender_creds(message, kWanted, &raw);
    buslink::Creds creds{raw};
    Caller caller;
    if (r < 0 || sd_bus_creds_get_euid(raw, &caller.uid) < 0 ||
        sd_bus_creds_get_pid(raw, &caller.pid) < 0) {
        sd_bus_error_set_const(error, "org.freedesktop.DBus.Error.AccessDenied",
                               "the bus does not tell who the caller is");
        return std::nullopt;
    }
    add_groups_of_process(caller);
    return caller;
}

namespace {

bool member_of(const Caller &caller, std::optional<gid_t> group) {
    return group && (caller.gid == *group || std::find(caller.groups.begin(), caller.groups.end(),
                                                       *group) != caller.groups.end());
}

}  // namespace

bool may(const Caller &caller, Role role, const AccessGroups &groups) {
    if (caller.uid == 0 || member_of(caller, groups.manage)) {
        return true;
    }
    return role != Role::kManage && member_of(caller, groups.verify);
}

}  // namespace service
