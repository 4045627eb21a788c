/*
 * Builds the list of modules to serve from configuration files and command-line arguments.
 * read_config adds one file's settings to a shared Config and collects problems as text, so one
 * pass reports every bad line; drop_ins lists further files in the order of their names.
 * module_argument handles a single argument and throws instead. Since read_config sees repeated
 * names only within one file, check_modules has to run once all modules are gathered.
 */
#include "service/config.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "common/numbers.h"
#include "common/text.h"
#include "common/usage.h"

namespace service {

namespace {

// The carriage return is among the trimmed characters, so files with CRLF line ends read the same.
// Text of blanks alone gives an empty string.
std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool valid_name(const std::string &name) {
    return !name.empty() && name.size() <= kMostModuleName &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

// `where` goes in front of the message. read_config passes it empty, because its catch block
// already adds file and line.
void check_name(const std::string &name, const std::string &where) {
    if (!valid_name(name)) {
        throw common::UsageError{where + "module name " + common::quoted(name) +
                                 " must be 1 to 32 letters, digits, '_' or '-'"};
    }
}

size_t queue_value(const std::string &text, const std::string &where) {
    return static_cast<size_t>(
        common::parse_number(text, 1, static_cast<long>(kMostQueue), where + "queue"));
}

}  // namespace

void read_config(std::istream &in, const std::string &file, Config &config,
                 std::vector<std::string> &problems) {
    std::string line;
    int number = 0;
    // Null until the first section, which makes keys set the file-wide defaults. It points into
    // config.modules, so it must be set anew after each push_back, which may move the elements.
    ModuleConfig *module = nullptr;
    bool skipping = false;                // a section that could not be read
    std::map<std::string, int> given;     // the section's keys, by the line giving each
    std::map<std::string, int> sections;  // this file's sections, likewise
    std::map<size_t, int> started;        // this file's modules, by their place in `config`
    while (std::getline(in, line)) {
        ++number;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        if (line.find('\0') != std::string::npos) {
            problems.push_back(where + "a NUL byte");
            continue;
        }
        // The comment is cut off before trimming, so a '#' ends the line even inside a value.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        try {
            if (line.front() == '[') {
                // These are set before anything below can throw. After a refused heading, skipping
                // stays true and the keys that follow are passed over instead of landing in the
                // section before it.
                module = nullptr;
                skipping = true;
                given.clear();
                if (line.back() != ']') {
                    throw common::UsageError{"a section is \"[NAME]\""};
                }
                // The module copies queue and probe_seconds as they stand now. A default changed
                // by a file read later reaches only the modules added after it.
                ModuleConfig added{trimmed(line.substr(1, line.size() - 2)), "", config.queue,
                                   config.probe_seconds};
                // "[]" gets this far with an empty name and is refused here.
                check_name(added.name, "");
                if (const auto first = sections.find(added.name); first != sections.end()) {
                    throw common::UsageError{"section [" + added.name +
                                             "] given twice (first on line " +
                                             std::to_string(first->second) + ")"};
                }
                sections.emplace(added.name, number);
                config.modules.push_back(added);
                module = &config.modules.back();
                // Kept by index because the vector may move its elements as it grows.
                started[config.modules.size() - 1] = number;
                skipping = false;
                continue;
            }
            if (skipping) {
                continue;  // told once, at its head
            }
            const size_t equals = line.find('=');
            if (equals == std::string::npos) {
                throw common::UsageError{"expected \"KEY = VALUE\", not " + common::quoted(line)};
            }
            const std::string key = trimmed(line.substr(0, equals));
            const std::string value = trimmed(line.substr(equals + 1));
            // Looked up before the key is known to be valid, but recorded only after its value was
            // accepted. With "queue = x" and then "queue = 4", the first line is one problem and
            // the second still sets 4.
            if (const auto first = given.find(key); first != given.end()) {
                throw common::UsageError{key + " given twice" +
                                         (module != nullptr ? " in [" + module->name + "]" : "") +
                                         " (first on line " + std::to_string(first->second) + ")"};
            }
            if (key == "queue") {
                (module != nullptr ? module->queue : config.queue) = queue_value(value, "");
            } else if (key == "probe") {
                (module != nullptr ? module->probe_seconds : config.probe_seconds) =
                    static_cast<unsigned>(common::parse_number(
                        value, 0, static_cast<long>(kMostProbeSeconds), "probe"));
            } else if (module != nullptr && key == "device") {
                // An empty value is accepted here and reported by the loop after the last line.
                module->device = value;
            } else if (module == nullptr && key == "observe-group") {
                config.observe_group = value;
            } else if (module == nullptr && key == "verify-group") {
                config.verify_group = value;
            } else if (module == nullptr && key == "manage-group") {
                config.manage_group = value;
            } else {
                throw common::UsageError{
                    "unknown key " + common::quoted(key) +
                    (module != nullptr ? " in a module's section" : " before the first section")};
            }
            given.emplace(key, number);
        } catch (const common::UsageError &error) {
            // The bad line is dropped and reading goes on with the next; settings already taken
            // stay in config.
            problems.push_back(where + error.why);
        }
    }
    // Checked after the whole file, since the device may stand anywhere in its section. Only
    // modules added by this call are looked at, so those from earlier files are not reported
    // again.
    for (const auto &[place, line_number] : started) {
        const ModuleConfig &each = config.modules[place];
        if (each.device.empty()) {
            problems.push_back(file + ":" + std::to_string(line_number) + ": module " + each.name +
                               " has no device");
        }
    }
}

std::vector<std::string> drop_ins(const std::string &file) {
    std::vector<std::string> found;
    std::error_code error;
    // With the error_code form, a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(file + ".d", error)) {
        if (entry.path().extension() == ".conf") {
            found.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified, so sorting fixes the order. It compares characters, not
    // numbers: "10.conf" comes before "2.conf".
    std::sort(found.begin(), found.end());
    return found;
}

// Splits at the first '=', so the path may contain more of them: "door=/dev/a=b" gives door and
// /dev/a=b. An empty path is refused at once, an empty name by check_name.
ModuleConfig module_argument(const std::string &text, size_t queue) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals + 1 == text.size()) {
        throw common::UsageError{"--module takes NAME=PATH, not " + common::quoted(text)};
    }
    ModuleConfig module{text.substr(0, equals), text.substr(equals + 1), queue};
    check_name(module.name, "--module: ");
    return module;
}

void check_modules(const Config &config, std::vector<std::string> &problems) {
    if (config.modules.empty()) {
        problems.push_back("no module to serve: name one with --module NAME=PATH or in " +
                           std::string(kDefaultConfig));
    }
    std::set<std::string> names;
    std::map<std::string, std::string> devices;  // by the file each names: its module
    for (const ModuleConfig &module : config.modules) {
        if (!names.insert(module.name).second) {
            problems.push_back("module " + module.name + " is named twice");
        }
        if (module.device.empty()) {
            // read_config has already reported a section without a device; going on would also
            // make two such modules look like one device.
            continue;
        }
        std::error_code error;
        // Links are resolved so that two paths to one port count as the same device. When that
        // fails, as for a device not present, the path is compared as written.
        const std::filesystem::path real = std::filesystem::canonical(module.device, error);
        const std::string file = error ? module.device : real.string();
        if (const auto first = devices.find(file); first != devices.end()) {
            problems.push_back("modules " + first->second + " and " + module.name +
                               " name the same device " + common::quoted(file));
        } else {
            // The first module keeps the entry, so a third one on the same device is reported
            // against the first.
            devices.emplace(file, module.name);
        }
    }
}

}  // namespace service
