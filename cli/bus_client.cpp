#include "cli/bus_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "bus/arguments.h"
#include "bus/bus.h"
#include "bus/failure.h"
#include "bus/names.h"
#include "cli/output.h"
#include "cli/run.h"
#include "common/json.h"
#include "common/text.h"
#include "common/usage.h"

namespace cli {

namespace {

// As long as the bus's own default.
constexpr uint64_t kListTimeoutUs = uint64_t{25} * 1000 * 1000;

// The call's arguments from the command line and the operands read.
buslink::CallArguments arguments_of(const Invocation &inv, const Results &out) {
    buslink::CallArguments arguments;
    if (inv.name) {
        arguments.user_data.assign(inv.name->begin(), inv.name->end());
    }
    arguments.attr = inv.attr;
    arguments.user_id = out.id.value();
    return arguments;
}

// The reply's results into those the command shows, by what the method
// answers: a record, a new id, the id list or the version.
void results_of(const protocol::BusMethod &method, const buslink::CallResults &got, Results &out) {
    const auto answers = [&](std::string_view name) {
        return std::any_of(
            method.out.begin(), method.out.end(),
            [&](const protocol::BusArgument &argument) { return name == argument.name; });
    };
    if (answers("data")) {
        out.user.id = got.id;
        out.user.data = got.data;
        out.user.attr = got.attr;
    } else if (answers("id")) {
        out.id = got.id;
    }
    for (const uint16_t id : got.ids) {
        out.ids.emplace_back(id);
    }
    out.version = got.version;
}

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
                        sd_bus_message *error_reply, const sd_bus_error *no_reply) {
    const std::optional<buslink::BusFailure> failure =
        error_reply != nullptr ? buslink::read_failure(error_reply) : std::nullopt;
    if (failure) {
        common::FailureReport report;
        report.kind = failure->kind;
        report.stage = failure->stage;
        report.code = failure->code;
        report.state = failure->state;
        report.words = failure->words;
        report.device = failure->device;
        report_failure(inv, what_failed + common::escaped(failure->words), report);
        return;
    }
    const sd_bus_error *error =
        error_reply != nullptr ? sd_bus_message_get_error(error_reply) : no_reply;
    const std::string words =
        std::string(error->name) + ": " + (error->message != nullptr ? error->message : "");
    report_failure(inv, what_failed + common::escaped(words), common::FailureKind::kUnknown, words);
}

buslink::Bus connect_or_report(const Invocation &inv, const std::string &which) {
    try {
        return buslink::connect_bus(which, "enrolink");
    } catch (const std::system_error &e) {
        const std::string words = std::string("cannot reach enrolinkd: ") + e.what();
        report_failure(inv, words, common::FailureKind::kUnknown, words);
        return nullptr;
    }
}

}  // namespace

int run_bus_command(const CliCommand &command, const Invocation &inv, std::string *summary) {
    Results out;
    (void)prepare_call(command, inv, out);  // the operands and options checked
    check_bus_options(inv);
    const buslink::Bus bus = connect_or_report(inv, *inv.bus);
    if (!bus) {
        return kExitModule;
    }
    const protocol::BusMethod &method = buslink::client_method(*command.id);
    sd_bus_message *raw = nullptr;
    buslink::check(sd_bus_message_new_method_call(bus.get(), &raw, buslink::kBusName,
                                                  buslink::module_path(*inv.module).c_str(),
                                                  buslink::kBusInterface, method.name),
                   "making the call");
    const buslink::Message call{raw};
    buslink::check(buslink::append_arguments(call.get(), method, arguments_of(inv, out)),
                   "the call's arguments");
    buslink::BusError none;
    const buslink::Message reply = buslink::call_for_reply(
        bus.get(), call.get(), buslink::call_timeout_us(*command.id), none.get());
    if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr) != 0) {
        report_bus_failure(inv, std::string(command.name()) + " failed: ", reply.get(), none.get());
        return kExitModule;
    }
    buslink::CallResults got;
    buslink::check(buslink::read_results(reply.get(), method, &got), "the service's answer");
    results_of(method, got, out);
    std::fputs(command.show(inv, out).c_str(), stdout);
    Invocation for_people = inv;
    for_people.json = false;
    *summary = command.show(for_people, out);
    summary->pop_back();  // its line end
    return kExitOk;
}

namespace {

struct ModuleRow {
    std::string name;
    std::string device;
    bool online = false;
};

// One object's a{sa{sv}}: the module interface's properties, if it has it.
std::optional<ModuleRow> read_object(sd_bus_message *reply) {
    std::optional<ModuleRow> row;
    buslink::check(sd_bus_message_enter_container(reply, 'a', "{sa{sv}}"), "the objects");
    while (buslink::check(sd_bus_message_enter_container(reply, 'e', "sa{sv}"), "the objects") >
           0) {
        const char *interface = nullptr;
        buslink::check(sd_bus_message_read(reply, "s", &interface), "the objects");
        if (std::string(interface) != buslink::kBusInterface) {
            buslink::check(sd_bus_message_skip(reply, "a{sv}"), "the objects");
        } else {
            row.emplace();
            buslink::check(sd_bus_message_enter_container(reply, 'a', "{sv}"), "the properties");
            while (buslink::check(sd_bus_message_enter_container(reply, 'e', "sv"),
                                  "the properties") > 0) {
                const char *property = nullptr;
                buslink::check(sd_bus_message_read(reply, "s", &property), "the properties");
                const std::string key = property;
                const char *text = nullptr;
                int flag = 0;
                if (key == "Name" || key == "Device") {
                    buslink::check(sd_bus_message_read(reply, "v", "s", &text), "the properties");
                    (key == "Name" ? row->name : row->device) = text;
                } else if (key == "Online") {
                    buslink::check(sd_bus_message_read(reply, "v", "b", &flag), "the properties");
                    row->online = flag != 0;
                } else {
                    buslink::check(sd_bus_message_skip(reply, "v"), "the properties");
                }
                buslink::check(sd_bus_message_exit_container(reply), "the properties");
            }
            buslink::check(sd_bus_message_exit_container(reply), "the properties");
        }
        buslink::check(sd_bus_message_exit_container(reply), "the objects");
    }
    buslink::check(sd_bus_message_exit_container(reply), "the objects");
    return row;
}

std::vector<ModuleRow> read_modules(sd_bus_message *reply) {
    std::vector<ModuleRow> rows;
    buslink::check(sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}"), "the objects");
    while (buslink::check(sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}"), "the objects") >
           0) {
        const char *path = nullptr;
        buslink::check(sd_bus_message_read(reply, "o", &path), "the objects");
        if (std::optional<ModuleRow> row = read_object(reply)) {
            rows.push_back(*row);
        }
        buslink::check(sd_bus_message_exit_container(reply), "the objects");
    }
    return rows;
}

}  // namespace

void keep_command_line(char **) {}

int run_modules(const Invocation &inv) {
    if (!inv.args.empty()) {
        throw common::UsageError{"modules takes no operand"};
    }
    if (inv.module || inv.device_source == DeviceSource::kOption || inv.trace || inv.clear) {
        throw common::UsageError{"modules takes --bus and --json only"};
    }
    const buslink::Bus bus = connect_or_report(inv, inv.bus.value_or(kDefaultBus));
    if (!bus) {
        return kExitModule;
    }
    sd_bus_message *raw = nullptr;
    buslink::check(
        sd_bus_message_new_method_call(bus.get(), &raw, buslink::kBusName, buslink::kBusRootPath,
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
        "making the call");
    const buslink::Message call{raw};
    buslink::BusError none;
    const buslink::Message reply =
        buslink::call_for_reply(bus.get(), call.get(), kListTimeoutUs, none.get());
    if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr) != 0) {
        report_bus_failure(inv, "modules failed: ", reply.get(), none.get());
        return kExitModule;
    }
    std::vector<ModuleRow> rows = read_modules(reply.get());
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
    for (const ModuleRow &row : rows) {
        std::printf("%s\t%s\t%s\n", common::escaped(row.name).c_str(),
                    common::escaped(row.device).c_str(), row.online ? "online" : "offline");
    }
    return kExitOk;
}

}  // namespace cli
