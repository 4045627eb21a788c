#include "service/advice.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace service {

namespace {

// The name of the group the service runs as (enrolinkd under its unit),
// or its number when it has none.
std::string own_group() {
    const gid_t gid = getegid();
    group entry{};
    group *found = nullptr;
    std::vector<char> buffer(4096);
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

// The package's documentation, where the install put it beside the
// program: PREFIX/share/doc/enrolinkd for PREFIX/sbin/enrolinkd.
std::string doc_dir() {
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) {
        return "/usr/share/doc/enrolinkd";
    }
    return (program.parent_path() / ENROLINKD_DOC_FROM_PROGRAM).lexically_normal().string();
}

}  // namespace

std::string advice_on_opening(int error_number) {
    if (error_number != EACCES && error_number != EPERM) {
        return "";
    }
    static const std::string group = own_group();
    static const std::string docs = doc_dir();
    std::string advice = " (";
    if (error_number == EPERM) {
        advice +=
            "the unit may not have allowed the device: 'systemctl reload enrolinkd' allows "
            "each configured device there is; and ";
    }
    advice += "the port must belong to enrolinkd's group, " + group +
              ": a udev rule with GROUP=\"" + group + "\", MODE=\"0660\" gives it, as in " + docs +
              "/examples/99-enrolink.rules; see " + docs + "/README.Debian)";
    return advice;
}

}  // namespace service
