// Who may do what: three roles, checked from the caller's credentials as the
// bus daemon vouches for them, whatever the bus policy lets through.
//   observe: the status, the version, the properties (the signals carry
//            no personal data and reach every client of the bus), cancel
//   verify:  verification
//   manage:  enrolment, the user list and records, deletion, reset
// Root and members of the manage group (enrolink-admin) have every role;
// members of the verify group (enrolink) observe and verify.
#ifndef ENROLINK_SERVICE_ACCESS_H
#define ENROLINK_SERVICE_ACCESS_H

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/facts.h"

namespace service {

using Role = protocol::BusRole;

Role role_of(protocol::CommandId command);
const char *role_name(Role role);

// A role's group: its name (as configured) and its number; nullopt: no such
// group on this system, so only root and the groups of higher roles have it.
struct RoleGroup {
    std::string name;
    std::optional<gid_t> gid;
};

// The groups that carry the roles. Each role includes those below it.
struct AccessGroups {
    RoleGroup observe;
    RoleGroup verify;
    RoleGroup manage;

    const RoleGroup &of(Role role) const;
};

// A group by name or number; nullopt when there is none of that name.
std::optional<gid_t> find_group(const std::string &name_or_number);

// A caller as the bus daemon vouches for its connection: the uid, pid and
// supplementary groups the kernel gave the daemon when the connection was
// made (SO_PEERCRED, SO_PEERGROUPS). What the process behind it does later
// (exits, its pid taken by another, runs a setgid program) changes none of
// it.
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;              // 0 when the bus does not tell
    std::vector<gid_t> groups;  // empty when the bus does not tell: no group role
};

// Each connection's credentials, asked of the bus daemon once
// (GetConnectionCredentials) and kept until the connection leaves the bus.
inline constexpr char kNoCredential[] = "the bus does not tell who the caller is";

class Callers {
  public:
    // The sender of `message`; nullopt when the bus does not tell its uid:
    // no credential, no role (a refusal in the words kNoCredential).
    std::optional<Caller> of(sd_bus_message *message);
    // The connection of that unique name has left the bus.
    void forget(const std::string &unique_name);

  private:
    std::map<std::string, Caller, std::less<>> known_;
};

bool may(const Caller &caller, Role role, const AccessGroups &groups);

// The roles `caller` has, lowest first.
std::vector<Role> roles_of(const Caller &caller, const AccessGroups &groups);

inline constexpr Role kRoles[] = {Role::kObserve, Role::kVerify, Role::kManage};

}  // namespace service

#endif
