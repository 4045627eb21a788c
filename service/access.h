// Who may do what: three roles, checked from the caller's credentials as the
// bus daemon vouches for them, whatever the bus policy lets through.
//   observe: the status, the version, the properties (the signals carry
//            no personal data and reach every client of the bus)
//   verify:  verification
//   manage:  enrolment, the user list and records, deletion, reset
// Root and members of the manage group (enrolink-admin) have every role;
// members of the verify group (enrolink) observe and verify.
#ifndef ENROLINK_SERVICE_ACCESS_H
#define ENROLINK_SERVICE_ACCESS_H

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/facts.h"

namespace service {

using Role = protocol::BusRole;

Role role_of(protocol::CommandId command);
const char *role_name(Role role);

// The groups that carry the roles; nullopt: no such group on this system,
// so only root has its roles.
struct AccessGroups {
    std::optional<gid_t> verify;
    std::optional<gid_t> manage;
};

// A group by name or number; nullopt when there is none of that name.
std::optional<gid_t> find_group(const std::string &name_or_number);

struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
    gid_t gid = 0;              // its process's effective group
    std::vector<gid_t> groups;  // its process's supplementary groups
};

// The sender of `message`: its uid and pid as the bus daemon vouches for
// them, its groups those its process has (as the bus daemon checks the
// policy's groups); nullopt (with `error` set) when the bus does not tell
// who it is.
std::optional<Caller> caller_of(sd_bus_message *message, sd_bus_error *error);

bool may(const Caller &caller, Role role, const AccessGroups &groups);

}  // namespace service

#endif
