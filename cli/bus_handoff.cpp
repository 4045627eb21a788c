// The tool's side of --bus and modules: it runs enrolink-bus, the tool built
// with the client of enrolinkd, with the same command line, so that the tool
// itself never loads the bus library. enrolink-bus is looked for beside the
// tool (a build tree), then where it is installed (ENROLINK_BUS_CLIENT,
// relative to the tool's folder).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/bus_client.h"
#include "cli/output.h"
#include "cli/run.h"

namespace cli {

namespace {

char **command_line = nullptr;

std::string own_folder() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        return ".";
    }
    std::string exe(path, static_cast<size_t>(size));
    return exe.substr(0, exe.rfind('/'));
}

int run_client(const Invocation &inv) {
    const std::string folder = own_folder();
    for (const std::string &client :
         {folder + "/enrolink-bus", folder + "/" + ENROLINK_BUS_CLIENT}) {
        execv(client.c_str(), command_line);
    }
    const std::string words =
        std::string("cannot run enrolink-bus, the client of enrolinkd: ") + std::strerror(errno);
    report_failure(inv, words, common::FailureKind::kUnknown, words);
    return kExitModule;
}

}  // namespace

void keep_command_line(char **argv) { command_line = argv; }

int run_bus_command(const CliCommand &, const Invocation &inv, std::string *) {
    return run_client(inv);
}

int run_modules(const Invocation &inv) { return run_client(inv); }

int run_health(const Invocation &inv) { return run_client(inv); }

}  // namespace cli
