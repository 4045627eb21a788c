/*
 * Carries out module commands by calling a D-Bus service instead of opening the port, and lists
 * the modules that service offers. A command passes through its checks, a connection, a method
 * call whose arguments come from the invocation or the prepared results, and a reply read back
 * into the same Results that the command then shows. Bad usage is thrown as UsageError before a
 * connection is tried; a failed connection or call is reported and becomes kExitModule. The
 * listing walks the object manager's nested reply with one read cursor, so each container entered
 * in an object must be read or skipped to its end and left again before the next.
 */
#include "cli/bus_call.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "cli/output.h"
#include "cli/run.h"
#include "common/bus.h"
#include "common/bus_names.h"
#include "common/json.h"
#include "common/text.h"
#include "common/usage.h"

namespace cli {

namespace {

// sd-bus takes its timeouts in microseconds, while the command table gives budgets in
// milliseconds.
constexpr uint64_t kUsPerMs = 1000;
// Longer than the service waits for its worker past the three budgets (2 s).
constexpr uint64_t kMarginUs = 5000 * kUsPerMs;

// A call's method and how its arguments go into the message.
struct BusMethod {
    // The D-Bus method name, paired with the function that appends exactly the arguments its
    // signature takes. The appenders share one signature, so the caller needs no switch of its
    // own.
    const char *member;
    void (*append)(sd_bus_message *call, const Invocation &inv, const Results &out);
};

void no_arguments(sd_bus_message *, const Invocation &, const Results &) {}
void user_id_argument(sd_bus_message *call, const Invocation &, const Results &out) {
    common::check(sd_bus_message_append(call, "q", out.id.value()), "the call's arguments");
}
void enrolment_arguments(sd_bus_message *call, const Invocation &inv, const Results &) {
    // One string and three bytes, the last two sent as zero. The call is variadic: the compiler
    // does not match values to the type string, so their count and order must be kept by hand.
    // Bytes travel as int, which is why plain zeros fit. The name is dereferenced unchecked and
    // must be set by now.
    common::check(sd_bus_message_append(call, "syyy", inv.name->c_str(), inv.attr, 0, 0),
                  "the call's arguments");
}

BusMethod method_of(protocol::CommandId command) {
    switch (command) {
    case protocol::kStatus:
        return {"Status", no_arguments};
    case protocol::kReset:
        return {"Reset", no_arguments};
    case protocol::kVersion:
        return {"Version", no_arguments};
    case protocol::kUserIds:
        return {"UserIds", no_arguments};
    case protocol::kUser:
        return {"User", user_id_argument};
    case protocol::kDelete:
        return {"DeleteUser", user_id_argument};
    case protocol::kDeleteAll:
        return {"DeleteAllUsers", no_arguments};
    case protocol::kEnroll:
        return {"Enroll", enrolment_arguments};
    case protocol::kVerify:
        return {"Verify", no_arguments};
    }
    // Reached only by a value outside the cases above. With no default label in the switch, the
    // compiler can still warn when a new command is not handled.
    return {"Status", no_arguments};
}

// Takes the fields in the order they lie in the message: id, data bytes, attribute. Each read
// moves the cursor, so the reads cannot be reordered.
enrolink::User read_user(sd_bus_message *reply) {
    uint16_t id = 0;
    const void *data = nullptr;
    size_t size = 0;
    uint8_t attr = 0;
    common::check(sd_bus_message_read(reply, "q", &id), "the service's answer");
    common::check(sd_bus_message_read_array(reply, 'y', &data, &size), "the service's answer");
    common::check(sd_bus_message_read(reply, "y", &attr), "the service's answer");
    enrolink::User user;
    user.id = id;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Bounded by both lengths: surplus bytes are dropped, and a shorter array leaves the tail of
    // user.data as it was constructed. The array pointer refers into the message, so the bytes are
    // copied out here.
    for (size_t i = 0; i < size && i < user.data.size(); ++i) {
        user.data[i] = bytes[i];
    }
    user.attr = attr;
    return user;
}

// The reply's out arguments into the results the command shows.
void read_results(protocol::CommandId command, sd_bus_message *reply, Results &out) {
    const void *data = nullptr;
    size_t size = 0;
    switch (command) {
    case protocol::kVersion:
        common::check(sd_bus_message_read_array(reply, 'y', &data, &size), "the service's answer");
        for (size_t i = 0; i < size && i < out.version.size(); ++i) {
            out.version[i] = static_cast<const uint8_t *>(data)[i];
        }
        return;
    case protocol::kUserIds: {
        common::check(sd_bus_message_read_array(reply, 'q', &data, &size), "the service's answer");
        const auto *ids = static_cast<const uint16_t *>(data);
        // The size is in bytes, not elements: 6 bytes hold 3 ids. An empty array adds none.
        for (size_t i = 0; i < size / sizeof *ids; ++i) {
            out.ids.emplace_back(ids[i]);
        }
        return;
    }
    case protocol::kUser:
    case protocol::kVerify:
        out.user = read_user(reply);
        return;
    case protocol::kEnroll: {
        uint16_t id = 0;
        common::check(sd_bus_message_read(reply, "q", &id), "the service's answer");
        // For an enrolment the id is a result, and it replaces whatever out.id held.
        out.id = id;
        return;
    }
    // The other commands have no out arguments that are shown, so the reply is left unread.
    default:
        return;
    }
}

// Must run before the module name is dereferenced for the object path. If both --trace and --clear
// are given, the message names --trace.
void check_bus_options(const Invocation &inv) {
    if (!inv.module) {
        throw common::UsageError{"--bus needs --module NAME (enrolink modules lists them)"};
    }
    if (inv.device_source == DeviceSource::kOption) {
        throw common::UsageError{"--device names a port, --bus a service: not both"};
    }
    if (inv.trace || inv.clear) {
        throw common::UsageError{std::string(inv.trace ? "--trace" : "--clear") +
                                 " works on the port, which the service holds: not with --bus"};
    }
}

// The service's refusal, or a failure of the bus itself, told in one line.
void report_bus_failure(const Invocation &inv, const std::string &what_failed,
                        const common::BusError &error, int result) {
    // Three sources of words, the most specific first: an error that read_bus_error can turn into
    // a report, then the raw error name and message, then the errno text. sd-bus returns negative
    // errno values, hence the sign change.
    const std::optional<common::FailureReport> failure =
        error.is_set() ? common::read_bus_error(error.name(), error.message()) : std::nullopt;
    if (failure) {
        report_failure(inv, what_failed + common::escaped(failure->words), *failure);
        return;
    }
    const std::string words =
        error.is_set() ? error.name() + ": " + error.message() : std::strerror(-result);
    report_failure(inv, what_failed + common::escaped(words), common::FailureKind::kUnknown, words);
}

// Returns a null Bus once the failure has been reported, so callers only need to pick the exit
// code. Exceptions other than system_error pass through.
common::Bus connect_or_report(const Invocation &inv, const std::string &which) {
    try {
        return common::connect_bus(which, "enrolink");
    } catch (const std::system_error &e) {
        const std::string words = std::string("cannot reach enrolinkd: ") + e.what();
        report_failure(inv, words, common::FailureKind::kUnknown, words);
        return nullptr;
    }
}

}  // namespace

// Needs inv.bus and command.id to be set, as both are dereferenced unchecked. The summary is
// written only on success.
int run_bus_command(const CliCommand &command, const Invocation &inv, std::string *summary) {
    Results out;
    (void)prepare_call(command, inv, out);  // the operands and options checked
    check_bus_options(inv);
    const common::Bus bus = connect_or_report(inv, *inv.bus);
    if (!bus) {
        return kExitModule;
    }
    const BusMethod method = method_of(*command.id);
    sd_bus_message *raw = nullptr;
    common::check(sd_bus_message_new_method_call(bus.get(), &raw, common::kBusName,
                                                 common::module_path(*inv.module).c_str(),
                                                 common::kModuleInterface, method.member),
                  "making the call");
    const common::Message call{raw};
    method.append(call.get(), inv, out);
    const protocol::Command *row = protocol::find_command(*command.id);
    common::BusError error;
    sd_bus_message *raw_reply = nullptr;
    // The wait covers three budgets plus the margin: a budget of 200 ms gives 600,000 + 5,000,000
    // us, or 5.6 s. Starting from uint64_t makes the whole product 64-bit.
    const int r =
        sd_bus_call(bus.get(), call.get(), uint64_t{3} * row->budget_ms * kUsPerMs + kMarginUs,
                    error.get(), &raw_reply);
    // Wrapped before the result is tested, so the failure path needs no clean-up of its own;
    // raw_reply is null if no reply came.
    const common::Message reply{raw_reply};
    if (r < 0) {
        report_bus_failure(inv, std::string(command.name()) + " failed: ", error, r);
        return kExitModule;
    }
    read_results(*command.id, reply.get(), out);
    std::fputs(command.show(inv, out).c_str(), stdout);
    // The summary is always the plain text form, even when stdout got JSON, so the command is
    // shown a second time from a copy with json off.
    Invocation for_people = inv;
    for_people.json = false;
    *summary = command.show(for_people, out);
    summary->pop_back();  // its line end
    return kExitOk;
}

namespace {

// The defaults stand for properties the service does not send: empty texts, and offline.
struct ModuleRow {
    std::string name;
    std::string device;
    bool online = false;
};

// One object's a{sa{sv}}: the module interface's properties, if it has it.
std::optional<ModuleRow> read_object(sd_bus_message *reply) {
    std::optional<ModuleRow> row;
    common::check(sd_bus_message_enter_container(reply, 'a', "{sa{sv}}"), "the objects");
    // Entering gives a positive value for an entry and 0 at the end of the array, which check
    // hands back to end the loop.
    while (common::check(sd_bus_message_enter_container(reply, 'e', "sa{sv}"), "the objects") > 0) {
        const char *interface = nullptr;
        common::check(sd_bus_message_read(reply, "s", &interface), "the objects");
        if (std::string(interface) != common::kModuleInterface) {
            // The value must be skipped even though it is not wanted, or the entry could not be
            // left and the next one would be misread.
            common::check(sd_bus_message_skip(reply, "a{sv}"), "the objects");
        } else {
            // The row exists from here on, so an object with the interface but none of the known
            // properties is still listed.
            row.emplace();
            common::check(sd_bus_message_enter_container(reply, 'a', "{sv}"), "the properties");
            while (common::check(sd_bus_message_enter_container(reply, 'e', "sv"),
                                 "the properties") > 0) {
                const char *property = nullptr;
                common::check(sd_bus_message_read(reply, "s", &property), "the properties");
                const std::string key = property;
                const char *text = nullptr;
                int flag = 0;
                if (key == "Name" || key == "Device") {
                    // The variant must hold a string. The text points into the message and is
                    // copied into the row by the assignment below.
                    common::check(sd_bus_message_read(reply, "v", "s", &text), "the properties");
                    (key == "Name" ? row->name : row->device) = text;
                } else if (key == "Online") {
                    common::check(sd_bus_message_read(reply, "v", "b", &flag), "the properties");
                    row->online = flag != 0;
                } else {
                    // Properties not known here are passed over, so a service may add some without
                    // breaking the listing.
                    common::check(sd_bus_message_skip(reply, "v"), "the properties");
                }
                common::check(sd_bus_message_exit_container(reply), "the properties");
            }
            common::check(sd_bus_message_exit_container(reply), "the properties");
        }
        common::check(sd_bus_message_exit_container(reply), "the objects");
    }
    common::check(sd_bus_message_exit_container(reply), "the objects");
    return row;
}

std::vector<ModuleRow> read_modules(sd_bus_message *reply) {
    std::vector<ModuleRow> rows;
    common::check(sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}"), "the objects");
    while (common::check(sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}"), "the objects") >
           0) {
        const char *path = nullptr;
        // Read to move the cursor past the path to the interfaces behind it; the row takes its
        // name from the Name property instead.
        common::check(sd_bus_message_read(reply, "o", &path), "the objects");
        // Objects without the module interface give no row and drop out of the list.
        if (std::optional<ModuleRow> row = read_object(reply)) {
            rows.push_back(*row);
        }
        common::check(sd_bus_message_exit_container(reply), "the objects");
    }
    return rows;
}

}  // namespace

void keep_command_line(char **) {}

// Unlike a module command, this one works without --bus and then falls back to kDefaultBus.
int run_modules(const Invocation &inv) {
    if (!inv.args.empty()) {
        throw common::UsageError{"modules takes no operand"};
    }
    if (inv.module || inv.device_source == DeviceSource::kOption || inv.trace || inv.clear) {
        throw common::UsageError{"modules takes --bus and --json only"};
    }
    const common::Bus bus = connect_or_report(inv, inv.bus.value_or(kDefaultBus));
    if (!bus) {
        return kExitModule;
    }
    common::BusError error;
    sd_bus_message *raw_reply = nullptr;
    const int r = sd_bus_call_method(bus.get(), common::kBusName, common::kRootPath,
                                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                     error.get(), &raw_reply, "");
    const common::Message reply{raw_reply};
    if (r < 0) {
        report_bus_failure(inv, "modules failed: ", error, r);
        return kExitModule;
    }
    std::vector<ModuleRow> rows = read_modules(reply.get());
    // The order of a D-Bus dictionary carries no meaning, so sorting by name keeps the output
    // steady between runs.
    std::sort(rows.begin(), rows.end(),
              [](const ModuleRow &a, const ModuleRow &b) { return a.name < b.name; });
    if (inv.json) {
        std::vector<std::string> objects;
        objects.reserve(rows.size());
        for (const ModuleRow &row : rows) {
            objects.push_back(common::JsonObject()
                                  .text("name", row.name)
                                  .text("device", row.device)
                                  .boolean("online", row.online)
                                  .str());
        }
        std::printf("%s\n", common::JsonObject()
                                .boolean("ok", true)
                                .raw("modules", common::json_array(objects))
                                .str()
                                .c_str());
        return kExitOk;
    }
    // One line per module with tab-separated fields. With no modules nothing is printed, and that
    // still counts as success.
    for (const ModuleRow &row : rows) {
        std::printf("%s\t%s\t%s\n", common::escaped(row.name).c_str(),
                    common::escaped(row.device).c_str(), row.online ? "online" : "offline");
    }
    return kExitOk;
}

}  // namespace cli
