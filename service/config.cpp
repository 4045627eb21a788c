/*
 * Builds the list of modules to serve from text and stops at the first mistake with a
 * common::UsageError. read_config fills a Config from the file, module_argument makes one entry
 * from a command-line word, and check_modules looks at the finished list. That check has to come
 * last, because a name may repeat between file and command line.
 */
#include "service/config.h"

#include <algorithm>
#include <set>

#include "common/numbers.h"
#include "common/text.h"
#include "common/usage.h"

namespace service {

namespace {

std::string trimmed(const std::string &text) {
    // '\r' counts as blank, so files with CRLF line ends read the same. For "  queue = 4 \r" first
    // is 2 and the last character kept is at 10, which makes 9 characters: "queue = 4".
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

void read_config(std::istream &in, const std::string &file, Config &config) {
    std::string line;
    int number = 0;
    // The section being read, null before the first one. It points into config.modules, so it is
    // set again after each push_back, which may move the elements.
    ModuleConfig *module = nullptr;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        // A '#' cuts the line wherever it stands, inside a value too.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                throw common::UsageError{where + "a section is \"[NAME]\""};
            }
            // The closing bracket was checked, so the line has at least two characters; "[]" gives
            // an empty name, which check_name refuses. The section starts with the default queue,
            // which can no longer change once a section is open.
            ModuleConfig added{trimmed(line.substr(1, line.size() - 2)), "", config.queue};
            check_name(added.name, where);
            config.modules.push_back(added);
            module = &config.modules.back();
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            throw common::UsageError{where + "expected \"KEY = VALUE\", not " +
                                     common::quoted(line)};
        }
        const std::string key = trimmed(line.substr(0, equals));
        const std::string value = trimmed(line.substr(equals + 1));
        if (key == "queue") {
            (module != nullptr ? module->queue : config.queue) = queue_value(value, where);
        } else if (module != nullptr && key == "device") {
            module->device = value;
        } else if (module == nullptr && key == "verify-group") {
            config.verify_group = value;
        } else if (module == nullptr && key == "manage-group") {
            config.manage_group = value;
        } else {
            throw common::UsageError{
                where + "unknown key " + common::quoted(key) +
                (module != nullptr ? " in a module's section" : " before the first section")};
        }
    }
    // Checked after the last line, because a section's device may stand anywhere in it.
    for (const ModuleConfig &each : config.modules) {
        if (each.device.empty()) {
            throw common::UsageError{file + ": module " + each.name + " has no device"};
        }
    }
}

// Splits at the first '=': "front=/dev/ttyUSB0" gives the name "front" and the path behind it. A
// missing path is refused here, a missing name by check_name.
ModuleConfig module_argument(const std::string &text, size_t queue) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals + 1 == text.size()) {
        throw common::UsageError{"--module takes NAME=PATH, not " + common::quoted(text)};
    }
    ModuleConfig module{text.substr(0, equals), text.substr(equals + 1), queue};
    check_name(module.name, "--module: ");
    return module;
}

void check_modules(const Config &config) {
    if (config.modules.empty()) {
        throw common::UsageError{"no module to serve: name one with --module NAME=PATH or in " +
                                 std::string(kDefaultConfig)};
    }
    std::set<std::string> names;
    for (const ModuleConfig &module : config.modules) {
        // insert reports false for a name already in the set. Two modules of one name would claim
        // the same object path.
        if (!names.insert(module.name).second) {
            throw common::UsageError{"module " + module.name + " is named twice"};
        }
    }
}

}  // namespace service
