// enrolinkd: the enrolment modules of this host on D-Bus, for many programs
// at once, each allowed only what its role allows. Each module's port is
// held by a thread of its own (service/module_line.h); the main loop queues
// the calls, checks the callers and answers them.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bus/bus.h"
#include "bus/names.h"
#include "common/numbers.h"
#include "common/streams.h"
#include "common/text.h"
#include "common/usage.h"
#include "service/config.h"
#include "service/log.h"
#include "service/module_object.h"
#include "service/module_set.h"

namespace {

constexpr char kProgram[] = "enrolinkd";

struct Options {
    std::string bus = "system";
    std::string config_file;
    std::vector<std::string> modules;
    std::optional<size_t> queue;
    bool check_config = false;
    bool devices = false;
    bool help = false;
    bool version = false;
};

using Option = common::Option<Options>;

const Option kOptions[] = {
    {"--bus", 'b', "BUS", "the bus to serve on: system (the default), session,\nor a D-Bus address",
     [](Options &o, const std::string &v) { o.bus = v; }},
    {"--config", 'c', "FILE",
     "read the modules and groups from FILE (default\n/etc/enrolink/enrolinkd.conf, when it "
     "exists)",
     [](Options &o, const std::string &v) { o.config_file = v; }},
    {"--module", 'm', "NAME=PATH", "serve the module on PATH as NAME (again for more)",
     [](Options &o, const std::string &v) { o.modules.push_back(v); }},
    {"--queue", 'q', "N",
     "calls of one client a module holds waiting\n(default 16); beyond them, Busy",
     [](Options &o, const std::string &v) {
         o.queue = static_cast<size_t>(
             common::parse_number(v, 1, static_cast<long>(service::kMostQueue), "--queue"));
     }},
    {"--check-config", 'C', nullptr,
     "check the configuration (FILE, when given, or that of\n--config) and its drop-ins, "
     "and exit: 0 when\ngood, 2 with each problem as FILE:LINE: why, 3 when\ngood but "
     "naming no module",
     [](Options &o, const std::string &) { o.check_config = true; }},
    {"--devices", 0, nullptr,
     "print the configuration's devices, links resolved, one\na line, and exit (for the unit's "
     "device policy)",
     [](Options &o, const std::string &) { o.devices = true; }},
    {"--help", 'h', nullptr, "this text", [](Options &o, const std::string &) { o.help = true; }},
    {"--version", 'V', nullptr, "the program's and the package's version",
     [](Options &o, const std::string &) { o.version = true; }},
};

std::string help_text() {
    return std::string("Usage: ") + kProgram +
           " [OPTION]...\n"
           "  or:  " +
           kProgram +
           " --check-config [FILE]\n"
           "Serves the enrolment modules of this host on D-Bus as org.enrolink1: one\n"
           "object per module under /org/enrolink1/modules, each with the methods of\n"
           "org.enrolink1.Module, each module's port held by a thread of its own.\n\nOptions:\n" +
           common::help_rows(common::option_help(kOptions), 26) +
           "\nRoles: members of the observe group (enrolink-observe) read the state;\n"
           "members of the verify group (enrolink) also verify; members of the manage\n"
           "group (enrolink-admin) and root also enrol, list, read and delete users\n"
           "and reset. Every manage call is logged on standard error.\n"
           "\nExit status: 0 when stopped by SIGTERM or SIGINT; 1 when it cannot serve\n"
           "(the bus or the name unavailable); 2 for bad usage or configuration;\n"
           "with --check-config, 3 for a good configuration that names no module.\n";
}

// Every problem of a configuration, told at once: "FILE:LINE: why".
// `no_module_only`: its one problem is that it names no module (a package's
// first installation leaves the unit disabled then: --check-config says so
// by its own exit status).
struct BadConfiguration {
    std::vector<std::string> problems;
    bool no_module_only = false;
};

// --check-config's exit status for a configuration that is good but names
// no module.
constexpr int kExitNoModule = 3;

void read_file(const std::string &file, service::Config &config,
               std::vector<std::string> &problems) {
    std::ifstream in(file);
    if (!in) {
        problems.push_back("cannot read " + common::quoted(file));
        return;
    }
    service::read_config(in, file, config, problems);
}

// The file (the default one only when it exists), then its drop-ins, then
// the command line's modules.
service::Config read_configuration(const Options &options, const std::string &file) {
    service::Config config;
    std::vector<std::string> problems;
    const std::string main_file = file.empty() ? service::kDefaultConfig : file;
    if (!file.empty() || std::filesystem::exists(main_file)) {
        read_file(main_file, config, problems);
    }
    for (const std::string &drop_in : service::drop_ins(main_file)) {
        read_file(drop_in, config, problems);
    }
    if (options.queue) {
        config.queue = *options.queue;
        for (service::ModuleConfig &module : config.modules) {
            module.queue = *options.queue;
        }
    }
    for (const std::string &module : options.modules) {
        config.modules.push_back(service::module_argument(module, config.queue));
    }
    const bool no_module = config.modules.empty() && problems.empty();
    service::check_modules(config, problems);
    if (!problems.empty()) {
        throw BadConfiguration{problems, no_module && problems.size() == 1};
    }
    return config;
}

// The configuration's devices, links resolved (the nodes the unit allows).
void print_devices(const service::Config &config) {
    for (const service::ModuleConfig &module : config.modules) {
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(module.device, error);
        std::cout << (error ? module.device : real.string()) << "\n";
    }
}

service::RoleGroup role_group(const std::string &name, const char *role) {
    std::optional<gid_t> gid = service::find_group(name);
    if (!gid) {
        service::log_line(std::string(kProgram) + ": no group " + common::quoted(name) +
                          ": only root and the groups of the roles above it have the " + role +
                          " role");
    }
    return {name, gid};
}

// Ends sd_event_loop with 0, which serve tells apart from the non-zero code sd-bus uses when the
// connection is lost.
int on_stop(sd_event_source *source, const signalfd_siginfo *, void *) {
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

// What the loop's handlers share.
struct Served {
    const Options *options;
    std::string config_file;
    service::ServiceContext *context;
    service::ModuleSet *modules;
};

void notify_status(const service::ModuleSet &modules) {
    (void)sd_notify(0, ("STATUS=" + modules.status()).c_str());
}

// A client has left the bus: its waiting calls are dropped, and its
// credentials forgotten (a later connection may get its name's number).
int on_name_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) {
    const char *name = nullptr;
    const char *old_owner = nullptr;
    const char *new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) {
        return 0;
    }
    if (name[0] == ':' && new_owner[0] == '\0') {
        const auto *served = static_cast<const Served *>(userdata);
        served->context->callers.forget(name);
        served->modules->client_gone(name);
    }
    return 0;
}

service::AccessGroups access_groups(const service::Config &config) {
    return {role_group(config.observe_group, "observe"), role_group(config.verify_group, "verify"),
            role_group(config.manage_group, "manage")};
}

// SIGHUP (systemctl reload): the configuration read again. A module added
// is served, one removed no longer, one whose settings changed started
// again; the others go on. A configuration with problems changes nothing.
int on_reload(sd_event_source *, const signalfd_siginfo *, void *userdata) {
    auto *served = static_cast<Served *>(userdata);
    (void)sd_notify(0, "RELOADING=1\nSTATUS=reloading the configuration");
    try {
        const service::Config config = read_configuration(*served->options, served->config_file);
        served->context->groups = access_groups(config);
        for (const service::LogLine &line : served->modules->apply(config)) {
            service::log_line(line);
        }
        service::log_line(std::string(kProgram) + ": the configuration was reloaded",
                          service::Event::kReload);
    } catch (const BadConfiguration &bad) {
        for (const std::string &problem : bad.problems) {
            service::log_line(std::string(kProgram) + ": " + problem,
                              service::Event::kConfiguration);
        }
        service::log_line(
            std::string(kProgram) + ": the configuration was not reloaded: serving as before",
            service::Event::kConfiguration);
    } catch (const common::UsageError &error) {
        service::log_line(std::string(kProgram) + ": " + error.why +
                              "; the configuration was not reloaded: serving as before",
                          service::Event::kConfiguration);
    }
    (void)sd_notify(0, "READY=1");
    notify_status(*served->modules);
    return 0;
}

int serve(const Options &options, const std::string &config_file, const service::Config &config) {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&handled, signal_number);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);  // a write to a client that is gone fails instead

    sd_event *raw_event = nullptr;
    buslink::check(sd_event_default(&raw_event), "creating the event loop");
    buslink::EventLoop event{raw_event};
    // Under a service manager that asks for it (WatchdogSec=), the loop
    // itself tells it that it still runs: a loop that stops is restarted.
    buslink::check(sd_event_set_watchdog(event.get(), 1), "setting up the watchdog");
    buslink::Bus bus = buslink::connect_bus(options.bus, kProgram);
    buslink::check(sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL),
                   "attaching the bus");
    for (const int signal_number : {SIGTERM, SIGINT}) {
        buslink::check(sd_event_add_signal(event.get(), nullptr, signal_number, on_stop, nullptr),
                       "watching for SIGTERM");
    }

    service::ServiceContext context{bus.get(), event.get(), access_groups(config), {}};
    service::ModuleSet modules(context);
    Served served{&options, config_file, &context, &modules};
    context.state_changed = [&modules] { notify_status(modules); };
    buslink::check(sd_event_add_signal(event.get(), nullptr, SIGHUP, on_reload, &served),
                   "watching for SIGHUP");
    sd_bus_slot *raw_slot = nullptr;
    buslink::check(sd_bus_add_object_manager(bus.get(), &raw_slot, buslink::kBusRootPath),
                   "adding the object manager");
    buslink::Slot manager{raw_slot};
    buslink::check(sd_bus_match_signal(bus.get(), &raw_slot, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameOwnerChanged", on_name_owner_changed, &served),
                   "watching for clients that leave");
    buslink::Slot clients{raw_slot};
    const std::vector<service::LogLine> serving = modules.apply(config);
    const int r = sd_bus_request_name(bus.get(), buslink::kBusName, 0);
    if (r < 0) {
        throw std::system_error(-r, std::generic_category(),
                                std::string("taking the name ") + buslink::kBusName);
    }
    // Ready once the name is ours: callers find the service from now on.
    for (const service::LogLine &line : serving) {
        service::log_line(line);
    }
    (void)sd_notify(0, "READY=1");
    notify_status(modules);
    // The bus going away ends the loop (systemd starts the service again).
    buslink::check(sd_bus_set_exit_on_disconnect(bus.get(), 1), "watching the bus");
    const int status = buslink::check(sd_event_loop(event.get()), "serving");
    (void)sd_notify(0, "STOPPING=1");
    context.state_changed = [] {};
    modules.clear();  // their lines first, while the bus is still there
    if (status != 0) {
        service::log_line(std::string(kProgram) + ": the bus went away");
    }
    service::finish_log();
    return status != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    const auto parsed = common::parse_options(kOptions, argc, argv, options);
    try {
        if (parsed.error) {
            throw *parsed.error;
        }
        if (parsed.operands.size() > (options.check_config ? 1U : 0U)) {
            throw common::UsageError{"unexpected argument " +
                                     common::quoted(parsed.operands.back())};
        }
        if (options.help) {
            std::cout << help_text();
            return 0;
        }
        if (options.version) {
            std::cout << common::version_text(kProgram);
            return 0;
        }
        const std::string file =
            parsed.operands.empty() ? options.config_file : parsed.operands.front();
        if (options.devices) {
            // Quiet about the configuration's problems: the start tells them.
            try {
                print_devices(read_configuration(options, file));
                return 0;
            } catch (const BadConfiguration &) {
                return 2;
            }
        }
        const service::Config config = read_configuration(options, file);
        if (options.check_config) {
            std::cout << (file.empty() ? service::kDefaultConfig : file) << ": good, "
                      << config.modules.size()
                      << (config.modules.size() == 1 ? " module\n" : " modules\n");
            return 0;
        }
        return serve(options, file, config);
    } catch (const BadConfiguration &bad) {
        for (const std::string &problem : bad.problems) {
            service::log_line(std::string(kProgram) + ": " + problem,
                              service::Event::kConfiguration);
        }
        service::finish_log();
        return options.check_config && bad.no_module_only ? kExitNoModule : 2;
    } catch (const common::UsageError &error) {
        common::report_usage_error(kProgram, error);
        return 2;
    } catch (const std::system_error &error) {
        service::finish_log();  // what it said before, first
        (void)std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return 1;
    }
}
