/*
 * Runs the tool's commands through the service on the bus, lists its modules and reports their
 * health. A command is checked locally first, then sent as one method call, and its reply is
 * turned back into the same Results that the command's show function prints. The listing and the
 * health check share another path: one GetManagedObjects call is unpacked into sorted rows, which
 * are then printed as text, JSON or metrics. Reading a message is strictly sequential, so each
 * reader must consume exactly its own part and leave the containers it entered before its caller
 * goes on. Malformed replies throw, while an unreachable service or an error reply is reported and
 * becomes an exit code.
 */
#include "cli/bus_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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
buslink::CallArguments arguments_of(protocol::CommandId command, const Invocation &inv,
                                    const Results &out) {
    buslink::CallArguments arguments;
    if (inv.name) {
        arguments.user_data.assign(inv.name->begin(), inv.name->end());
    }
    arguments.attr = inv.attr;
    arguments.user_id = out.id.value();
    // A command the tool's table has no row of: its operands, laid out.
    buslink::read_request(command, out.request, &arguments);
    return arguments;
}

// The reply's results into those the command shows, by what the method
// answers: a record, a new id, the id list or the version.
void results_of(const protocol::BusMethod &method, const buslink::CallResults &got, Results &out) {
    // Looks at what the method is declared to answer, not at the values received, since a zero in
    // `got` may be a real value or a field the reply never had.
    const auto answers = [&](std::string_view name) {
        return std::any_of(
            method.out.begin(), method.out.end(),
            [&](const protocol::BusArgument &argument) { return name == argument.name; });
    };
    // "data" is tested before "id" because a record can carry an id too: there it belongs to the
    // record shown, whereas an id without data is a new user's.
    if (answers("data")) {
        out.user.id = got.id;
        out.user.data = got.data;
        out.user.attr = got.attr;
    } else if (answers("id")) {
        out.id = got.id;
    }
    // Needs no test of the method: the list is empty for a method that answers no ids, and the
    // version below is then all zeros.
    for (const uint16_t id : got.ids) {
        out.ids.emplace_back(id);
    }
    out.version = got.version;
}

// Rejects option combinations that make no sense over the bus. It runs before any connection is
// opened, so a usage mistake is told even when the service is down.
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
    // At least one source must hold an error: either the error reply, or `no_reply` as
    // call_for_reply fills it on a timeout. The second is looked at only when there is no reply,
    // and its name is then used without a null test.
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
        // The line for people gets the words escaped, while the report keeps them as they came
        // from the service.
        report_failure(inv, what_failed + common::escaped(failure->words), report);
        return;
    }
    // Reached for errors that are not a failure of the protocol, such as Busy, a timeout or the
    // bus's own errors. They are told as the error's name and message, under the unknown kind.
    const sd_bus_error *error =
        error_reply != nullptr ? sd_bus_message_get_error(error_reply) : no_reply;
    const std::string words =
        std::string(error->name) + ": " + (error->message != nullptr ? error->message : "");
    report_failure(inv, what_failed + common::escaped(words), common::FailureKind::kUnknown, words);
}

// Only a failure to connect is caught and turned into a null bus, already reported, so callers
// just test for null and return. Exceptions from later sd-bus calls pass through to the caller.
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
    // Serves both directions: prepare_call fills in the operands and the laid-out request, from
    // which the arguments are taken, and results_of later adds what the service answered.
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
    buslink::check(
        buslink::append_arguments(call.get(), method, arguments_of(*command.id, inv, out)),
        "the call's arguments");
    // Filled only when no answer came in time. An error sent by the service or the bus daemon
    // arrives as a reply, hence the two tests below.
    buslink::BusError none;
    const buslink::Message reply = buslink::call_for_reply(
        bus.get(), call.get(), buslink::call_timeout_us(*command.id), none.get());
    if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr) != 0) {
        report_bus_failure(inv, std::string(command.name()) + " failed: ", reply.get(), none.get());
        return kExitModule;
    }
    buslink::CallResults got;
    // A reply that does not match the method's declared results throws here instead of being
    // reported as a failure of the command.
    buslink::check(buslink::read_results(reply.get(), method, &got), "the service's answer");
    results_of(method, got, out);
    // The bus carries named values and not the module's reply bytes, so these are laid out again
    // from the values for whatever reads out.reply.
    out.reply = buslink::reply_of(*command.id, got);
    std::fputs(command.show(inv, out).c_str(), stdout);
    // The summary is the text form even when --json was given, so the command is shown a second
    // time with json off. The shown text must not be empty, as its last character is removed
    // below.
    Invocation for_people = inv;
    for_people.json = false;
    *summary = command.show(for_people, out);
    summary->pop_back();  // its line end
    return kExitOk;
}

namespace {

// One module as the service's properties describe it. A property the service does not send keeps
// its default here, so a missing Online reads as offline and a missing Answering as not answering.
struct ModuleRow {
    std::string name;
    std::string device;
    bool online = false;
    bool answering = false;
    std::map<std::string, std::map<std::string, uint64_t>> calls;  // method -> outcome -> count
    std::vector<uint32_t> latency_bounds_ms;
    std::vector<uint64_t> latency;  // one more than the bounds
    uint64_t latency_total_us = 0;
    uint64_t offline_transitions = 0;
};

// A variant holding an array of `type` (signature `signature`).
template <typename Number>
void read_array_of(sd_bus_message *reply, char type, const char *signature,
                   std::vector<Number> *into) {
    // The variant has to be entered with the exact signature of its content, "at" or "au" here;
    // another one makes sd-bus return an error, which check throws. read_numbers enters and leaves
    // the array inside it.
    buslink::check(sd_bus_message_enter_container(reply, 'v', signature), "the properties");
    buslink::check(buslink::read_numbers(reply, type, into), "the properties");
    buslink::check(sd_bus_message_exit_container(reply), "the properties");
}

// Unpacks two nested dictionaries inside a variant. A value of {"A": {"ok": 5, "no-answer": 2}}
// ends as calls["A"]["ok"] = 5 and calls["A"]["no-answer"] = 2. A method repeated in the message
// adds to the same inner map, and a repeated outcome overwrites its count.
void read_calls(sd_bus_message *reply,
                std::map<std::string, std::map<std::string, uint64_t>> *calls) {
    buslink::check(sd_bus_message_enter_container(reply, 'v', "a{sa{st}}"), "the properties");
    buslink::check(sd_bus_message_enter_container(reply, 'a', "{sa{st}}"), "the properties");
    // Entering gives a positive number for an entry and 0 at the end of the array, while check
    // throws on anything negative, so the loop ends only at a real end.
    while (buslink::check(sd_bus_message_enter_container(reply, 'e', "sa{st}"), "the properties") >
           0) {
        const char *method = nullptr;
        buslink::check(sd_bus_message_read(reply, "s", &method), "the properties");
        // The map copies the key. The pointer itself leads into the message and is good only as
        // long as that lives.
        auto &outcomes = (*calls)[method];
        buslink::check(sd_bus_message_enter_container(reply, 'a', "{st}"), "the properties");
        const char *outcome = nullptr;
        uint64_t count = 0;
        while (buslink::check(sd_bus_message_read(reply, "{st}", &outcome, &count),
                              "the properties") > 0) {
            outcomes[outcome] = count;
        }
        // Two levels are closed here, first the inner dictionary and then the entry that holds it;
        // the pair after the loop closes the outer array and the variant.
        buslink::check(sd_bus_message_exit_container(reply), "the properties");
        buslink::check(sd_bus_message_exit_container(reply), "the properties");
    }
    buslink::check(sd_bus_message_exit_container(reply), "the properties");
    buslink::check(sd_bus_message_exit_container(reply), "the properties");
}

// One property of the module interface, `key`, into `row`; one it does not
// know is skipped.
void read_property(sd_bus_message *reply, const std::string &key, ModuleRow *row) {
    const char *text = nullptr;
    // An int because sd-bus writes a whole int for type "b"; a bool would be too small for it.
    int flag = 0;
    uint64_t value = 0;
    if (key == "Name" || key == "Device") {
        buslink::check(sd_bus_message_read(reply, "v", "s", &text), "the properties");
        (key == "Name" ? row->name : row->device) = text;
    } else if (key == "Online" || key == "Answering") {
        buslink::check(sd_bus_message_read(reply, "v", "b", &flag), "the properties");
        (key == "Online" ? row->online : row->answering) = flag != 0;
    } else if (key == "Calls") {
        read_calls(reply, &row->calls);
    } else if (key == "Latency") {
        read_array_of<uint64_t>(reply, 't', "at", &row->latency);
    } else if (key == "LatencyBoundsMs") {
        read_array_of<uint32_t>(reply, 'u', "au", &row->latency_bounds_ms);
    } else if (key == "LatencyTotalUs" || key == "OfflineTransitions") {
        buslink::check(sd_bus_message_read(reply, "v", "t", &value), "the properties");
        (key == "LatencyTotalUs" ? row->latency_total_us : row->offline_transitions) = value;
    } else {
        // The value has to be consumed even when it is not wanted, or the caller could not leave
        // the entry.
        buslink::check(sd_bus_message_skip(reply, "v"), "the properties");
    }
}

// The module interface's properties (a{sv}) into a row.
ModuleRow read_properties(sd_bus_message *reply) {
    ModuleRow row;
    buslink::check(sd_bus_message_enter_container(reply, 'a', "{sv}"), "the properties");
    // The cursor is inside one key and value pair per turn: the key is read here, and
    // read_property must use up the variant after it before the entry is left.
    while (buslink::check(sd_bus_message_enter_container(reply, 'e', "sv"), "the properties") > 0) {
        const char *property = nullptr;
        buslink::check(sd_bus_message_read(reply, "s", &property), "the properties");
        read_property(reply, property, &row);
        buslink::check(sd_bus_message_exit_container(reply), "the properties");
    }
    buslink::check(sd_bus_message_exit_container(reply), "the properties");
    return row;
}

// One object's a{sa{sv}}: the module interface's properties, if it has it.
std::optional<ModuleRow> read_object(sd_bus_message *reply) {
    // Stays empty unless the module interface turns up among the object's interfaces, which lets
    // the caller tell an object that is no module from a module whose properties are all at their
    // defaults.
    std::optional<ModuleRow> row;
    buslink::check(sd_bus_message_enter_container(reply, 'a', "{sa{sv}}"), "the objects");
    while (buslink::check(sd_bus_message_enter_container(reply, 'e', "sa{sv}"), "the objects") >
           0) {
        const char *interface = nullptr;
        buslink::check(sd_bus_message_read(reply, "s", &interface), "the objects");
        if (std::string(interface) == buslink::kBusInterface) {
            row = read_properties(reply);
        } else {
            // Other interfaces' properties are stepped over whole, so that the next entry starts
            // at the right place.
            buslink::check(sd_bus_message_skip(reply, "a{sv}"), "the objects");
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
        // The path is read only to move past it: rows are identified by their Name property.
        buslink::check(sd_bus_message_read(reply, "o", &path), "the objects");
        if (std::optional<ModuleRow> row = read_object(reply)) {
            rows.push_back(*row);
        }
        buslink::check(sd_bus_message_exit_container(reply), "the objects");
    }
    // The outer array is not left, since nothing after it is read from this message.
    return rows;
}

}  // namespace

void keep_command_line(char **) {}

namespace {

// The service's modules as its object manager lists them, sorted by name;
// nullopt when the call failed, which is reported as `command` failing.
std::optional<std::vector<ModuleRow>> managed_modules(const Invocation &inv, sd_bus *bus,
                                                      const std::string &command) {
    sd_bus_message *raw = nullptr;
    buslink::check(
        sd_bus_message_new_method_call(bus, &raw, buslink::kBusName, buslink::kBusRootPath,
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
        "making the call");
    const buslink::Message call{raw};
    buslink::BusError none;
    const buslink::Message reply =
        buslink::call_for_reply(bus, call.get(), kListTimeoutUs, none.get());
    // A timeout and an error reply are handled alike: both are reported under the command's name
    // and give nullopt. An empty list is different, being a successful answer from a service with
    // no modules.
    if (!reply || sd_bus_message_is_method_error(reply.get(), nullptr) != 0) {
        report_bus_failure(inv, command + " failed: ", reply.get(), none.get());
        return std::nullopt;
    }
    std::vector<ModuleRow> rows = read_modules(reply.get());
    // Sorted so that the output does not depend on the order in which the service lists its
    // objects.
    std::sort(rows.begin(), rows.end(),
              [](const ModuleRow &a, const ModuleRow &b) { return a.name < b.name; });
    return rows;
}

}  // namespace

int run_modules(const Invocation &inv) {
    if (!inv.args.empty()) {
        throw common::UsageError{"modules takes no operand"};
    }
    // Options that would have no effect on a listing are refused, not ignored, and before the bus
    // is touched.
    if (inv.module || inv.device_source == DeviceSource::kOption || inv.trace || inv.clear) {
        throw common::UsageError{"modules takes --bus and --json only"};
    }
    const buslink::Bus bus = connect_or_report(inv, inv.bus.value_or(kDefaultBus));
    if (!bus) {
        return kExitModule;
    }
    const std::optional<std::vector<ModuleRow>> rows = managed_modules(inv, bus.get(), "modules");
    if (!rows) {
        return kExitModule;
    }
    if (inv.json) {
        std::vector<std::string> objects;
        objects.reserve(rows->size());
        for (const ModuleRow &row : *rows) {
            objects.push_back(common::JsonObject()
                                  .text("name", row.name)
                                  .text("device", row.device)
                                  .boolean("online", row.online)
                                  .str());
        }
        // The rows are already JSON objects by now, so the array goes in raw; added as text it
        // would be quoted a second time.
        std::printf("%s\n", common::JsonObject()
                                .boolean("ok", true)
                                .raw("modules", common::json_array(objects))
                                .str()
                                .c_str());
        return kExitOk;
    }
    for (const ModuleRow &row : *rows) {
        std::printf("%s\t%s\t%s\n", common::escaped(row.name).c_str(),
                    common::escaped(row.device).c_str(), row.online ? "online" : "offline");
    }
    return kExitOk;
}

namespace {

// The monitoring plugins' exit codes.
enum Health { kHealthOk = 0, kHealthWarning = 1, kHealthCritical = 2, kHealthUnknown = 3 };

// Takes an int because the worst state is kept as one; a value outside the first three gives
// UNKNOWN.
const char *health_word(int health) {
    switch (health) {
    case kHealthOk:
        return "OK";
    case kHealthWarning:
        return "WARNING";
    case kHealthCritical:
        return "CRITICAL";
    default:
        return "UNKNOWN";
    }
}

// Online is tested first, so a module that is offline is critical whatever its answering flag
// still says. Online but not answering gives a warning.
Health health_of(const ModuleRow &row) {
    return !row.online ? kHealthCritical : !row.answering ? kHealthWarning : kHealthOk;
}

// Sums the counts over all methods. With "ok" 5 and "no-answer" 2 the total is 7, and with
// failed_only it is 2, since every outcome other than "ok" counts as failed.
uint64_t calls_of(const ModuleRow &row, bool failed_only) {
    uint64_t total = 0;
    for (const auto &[method, outcomes] : row.calls) {
        for (const auto &[outcome, count] : outcomes) {
            total += (!failed_only || outcome != "ok") ? count : 0;
        }
    }
    return total;
}

// Escapes the three characters that a label value in the Prometheus text format cannot hold as
// they are: backslash, double quote and line feed. A name of a"b becomes a\"b.
std::string label(const std::string &text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
    }
    return escaped;
}

// node_exporter's textfile format: gauges, counters (_total) and the
// latency histogram (cumulative buckets, _sum and _count).
std::string prometheus_text(const std::vector<ModuleRow> &rows) {
    std::string out;
    // Writes the header of a metric family. The format wants a family's samples together under its
    // header, which is why each family below has its own loop over the modules instead of one loop
    // writing everything.
    const auto family = [&](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    const auto module = [](const ModuleRow &row) { return "module=\"" + label(row.name) + "\""; };
    family("enrolink_module_online", "gauge", "Whether the module's port is open.");
    for (const ModuleRow &row : rows) {
        out += "enrolink_module_online{" + module(row) + "} " + (row.online ? "1" : "0") + "\n";
    }
    family("enrolink_module_answering", "gauge", "Whether the module answered its last exchange.");
    for (const ModuleRow &row : rows) {
        out +=
            "enrolink_module_answering{" + module(row) + "} " + (row.answering ? "1" : "0") + "\n";
    }
    family("enrolink_calls_total", "counter",
           "Calls by method and outcome (ok or the failure's kind).");
    for (const ModuleRow &row : rows) {
        for (const auto &[method, outcomes] : row.calls) {
            for (const auto &[outcome, count] : outcomes) {
                out += "enrolink_calls_total{" + module(row) + ",method=\"" + label(method) +
                       "\",outcome=\"" + label(outcome) + "\"} " + std::to_string(count) + "\n";
            }
        }
    }
    family("enrolink_offline_transitions_total", "counter", "How often the module went offline.");
    for (const ModuleRow &row : rows) {
        out += "enrolink_offline_transitions_total{" + module(row) + "} " +
               std::to_string(row.offline_transitions) + "\n";
    }
    family("enrolink_call_duration_seconds", "histogram",
           "Calls by how long they took from their arrival to their answer.");
    for (const ModuleRow &row : rows) {
        // Buckets are cumulative in the format but counted separately by the service. Bounds of 10
        // and 100 ms with counts 2, 3 and 1 give le="0.01" 2, le="0.1" 5 and le="+Inf" 6. The sum
        // starts again at zero for each module.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < row.latency.size(); ++i) {
            cumulative += row.latency[i];
            char bound[32];
            // The count past the last bound has no bound of its own and becomes the +Inf bucket.
            if (i < row.latency_bounds_ms.size()) {
                (void)std::snprintf(bound, sizeof bound, "%g", row.latency_bounds_ms[i] / 1000.0);
            } else {
                (void)std::snprintf(bound, sizeof bound, "+Inf");
            }
            out += "enrolink_call_duration_seconds_bucket{" + module(row) + ",le=\"" + bound +
                   "\"} " + std::to_string(cumulative) + "\n";
        }
        char sum[32];
        (void)std::snprintf(sum, sizeof sum, "%.6f",
                            static_cast<double>(row.latency_total_us) / 1e6);
        // The service adds up microseconds and the metric is in seconds: 1500000 is written as
        // 1.500000.
        out += "enrolink_call_duration_seconds_sum{" + module(row) + "} " + sum + "\n";
        // After the loop this is the sum of all buckets, so the count equals the +Inf bucket, as a
        // histogram requires.
        out += "enrolink_call_duration_seconds_count{" + module(row) + "} " +
               std::to_string(cumulative) + "\n";
    }
    return out;
}

}  // namespace

int run_health(const Invocation &inv) {
    if (!inv.args.empty()) {
        throw common::UsageError{"health takes no operand"};
    }
    if (inv.device_source == DeviceSource::kOption || inv.trace || inv.clear) {
        throw common::UsageError{"health takes --bus, --module, --prometheus and --json only"};
    }
    Invocation quiet = inv;  // what fails is told in the plugin's form below
    quiet.json = false;
    const buslink::Bus bus = connect_or_report(quiet, inv.bus.value_or(kDefaultBus));
    std::optional<std::vector<ModuleRow>> rows;
    if (bus) {
        rows = managed_modules(quiet, bus.get(), "health");
    }
    // Empty both when the connection failed and when the listing did, so either ends as UNKNOWN.
    if (!rows) {
        // Nothing on standard output for --prometheus: a textfile is left as it was.
        std::fputs("UNKNOWN: enrolinkd did not answer\n", inv.prometheus ? stderr : stdout);
        return kHealthUnknown;
    }
    if (inv.module) {
        // Narrowed down before anything is counted, so the state, the totals and the metrics below
        // cover the chosen module alone. Nothing left means the name is not served, which is
        // UNKNOWN and not a healthy empty list.
        std::erase_if(*rows, [&](const ModuleRow &row) { return row.name != *inv.module; });
        if (rows->empty()) {
            std::fprintf(inv.prometheus ? stderr : stdout,
                         "UNKNOWN: enrolinkd serves no module %s\n",
                         common::quoted(*inv.module).c_str());
            return kHealthUnknown;
        }
    }
    // Takes precedence over --json. The exit code says only that the metrics were written: an
    // offline module shows in its gauge and still gives 0.
    if (inv.prometheus) {
        std::fputs(prometheus_text(*rows).c_str(), stdout);
        return kHealthOk;
    }
    // The codes rise with severity, so the maximum is the worst state; health_of never returns the
    // unknown code, which would outrank critical. A service without modules stays at OK with "0 of
    // 0 modules".
    int worst = kHealthOk;
    size_t answering = 0;
    for (const ModuleRow &row : *rows) {
        // The type is spelled out because the arguments are an int and a Health, from which
        // std::max cannot deduce one type.
        worst = std::max<int>(worst, health_of(row));
        answering += health_of(row) == kHealthOk ? 1 : 0;
    }
    if (inv.json) {
        std::vector<std::string> objects;
        for (const ModuleRow &row : *rows) {
            objects.push_back(common::JsonObject()
                                  .text("name", row.name)
                                  .text("status", health_word(health_of(row)))
                                  .boolean("online", row.online)
                                  .boolean("answering", row.answering)
                                  .number("calls", static_cast<long long>(calls_of(row, false)))
                                  .number("failed", static_cast<long long>(calls_of(row, true)))
                                  .str());
        }
        // The exit code is the same as for the text form, so a caller may rely on either the
        // status or the code.
        std::printf("%s\n", common::JsonObject()
                                .text("status", health_word(worst))
                                .raw("modules", common::json_array(objects))
                                .str()
                                .c_str());
        return worst;
    }
    // The state comes first on the first line, where monitoring plugins are expected to put it;
    // the modules follow one per line. With one healthy module and one that is online but not
    // answering, it reads "WARNING: 1 of 2 modules online and answering" and the exit code is 1.
    std::printf("%s: %zu of %zu %s online and answering\n", health_word(worst), answering,
                rows->size(), rows->size() == 1 ? "module" : "modules");
    for (const ModuleRow &row : *rows) {
        const uint64_t calls = calls_of(row, false);
        std::printf("%s\t%s\t%s\t%llu %s\t%llu failed\n", common::escaped(row.name).c_str(),
                    row.online ? "online" : "offline",
                    row.answering ? "answering" : "not answering",
                    static_cast<unsigned long long>(calls), calls == 1 ? "call" : "calls",
                    static_cast<unsigned long long>(calls_of(row, true)));
    }
    return worst;
}

}  // namespace cli
