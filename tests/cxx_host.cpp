// A C++ host of the module interface for the tests that run it as its own
// process: against the tool and the Python package on one port, across an
// unplugged and replugged device, and for the contract that every language
// reports a failure alike.
//
//   cxx_host DEVICE METHOD [ARG]   one call; prints the failure as JSON
//                                  ({"class", "kind", "stage", "code",
//                                  "state", "sent", "message"}), or null
//                                  when it succeeded
//   cxx_host --serve               reads "open DEVICE", "close" or
//                                  "METHOD [ARG]" lines from standard input
//                                  and answers each with one line: "ok
//                                  [RESULT]" or "error CLASS KIND: WHAT"
//
// METHOD is a method's name as the Python package has it: status, reset,
// version, enroll NAME, verify, user_ids, user ID, delete ID, delete_all,
// and drain; any other is a command of protocol.json by its name, run by
// Module::command with ARG its request in hex, its reply printed in hex.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "enrolink.hpp"

namespace {

std::vector<std::uint8_t> bytes_of_hex(const std::string &hex) {
    std::vector<std::uint8_t> bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

std::string hex_of(const std::vector<std::uint8_t> &bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

std::string run(enrolink::Module &module, const std::string &method, const std::string &arg) {
    auto id = [&] { return enrolink::UserId(std::stol(arg)); };
    auto user_text = [](const enrolink::User &user) {
        return std::to_string(user.id.value()) + " " + user.name() + " " +
               std::to_string(user.attr);
    };
    if (method == "status") {
        module.status();
    } else if (method == "reset") {
        module.reset();
    } else if (method == "version") {
        return module.version_text();
    } else if (method == "enroll") {
        return std::to_string(module.enroll(arg).value());
    } else if (method == "verify") {
        return user_text(module.verify());
    } else if (method == "user_ids") {
        std::string ids;
        for (const enrolink::UserId user : module.user_ids()) {
            ids += (ids.empty() ? "" : " ") + std::to_string(user.value());
        }
        return ids;
    } else if (method == "user") {
        return user_text(module.user(id()));
    } else if (method == "delete") {
        module.remove_user(id());
    } else if (method == "delete_all") {
        module.remove_all_users();
    } else if (method == "drain") {
        module.drain();
    } else {
        return hex_of(module.command(method, bytes_of_hex(arg)));
    }
    return "";
}

// The class an exception was thrown as, by the name the interface gives it.
const char *class_of(const enrolink::Error &error) {
    if (dynamic_cast<const enrolink::PortError *>(&error) != nullptr) {
        return "PortError";
    }
    if (dynamic_cast<const enrolink::NoAnswer *>(&error) != nullptr) {
        return "NoAnswer";
    }
    if (dynamic_cast<const enrolink::BadFrame *>(&error) != nullptr) {
        return "BadFrame";
    }
    if (dynamic_cast<const enrolink::WrongAnswer *>(&error) != nullptr) {
        return "WrongAnswer";
    }
    if (dynamic_cast<const enrolink::ModuleRefused *>(&error) != nullptr) {
        return "ModuleRefused";
    }
    if (dynamic_cast<const enrolink::NotReady *>(&error) != nullptr) {
        return "NotReady";
    }
    return "Error";
}

// `text` as a JSON string.
std::string json_text(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_of(const enrolink::Error &error) {
    std::string code = "null";
    std::string state = "null";
    if (const auto *refused = dynamic_cast<const enrolink::ModuleRefused *>(&error)) {
        code = std::to_string(refused->code());
    }
    if (const auto *not_ready = dynamic_cast<const enrolink::NotReady *>(&error)) {
        state = std::to_string(not_ready->state());
    }
    return std::string("{\"class\": \"") + class_of(error) + "\", \"kind\": \"" +
           enrolink::kind_name(error.kind()) + "\", \"stage\": " + std::to_string(error.stage()) +
           ", \"code\": " + code + ", \"state\": " + state +
           ", \"sent\": " + (error.sent() ? "true" : "false") +
           ", \"message\": " + json_text(error.what()) + "}";
}

int serve() {
    std::optional<enrolink::Module> module;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string method;
        std::string arg;
        words >> method;
        std::getline(words >> std::ws, arg);
        try {
            if (method == "open") {
                module.reset();
                module.emplace(arg);
                std::cout << "ok" << std::endl;
            } else if (method == "close") {
                module.reset();
                std::cout << "ok" << std::endl;
            } else {
                const std::string result = module ? run(*module, method, arg) : "no module";
                std::cout << "ok" << (result.empty() ? "" : " " + result) << std::endl;
            }
        } catch (const enrolink::Error &e) {
            std::cout << "error " << class_of(e) << " " << enrolink::kind_name(e.kind()) << ": "
                      << e.what() << std::endl;
        } catch (const std::exception &e) {
            std::cout << "error " << e.what() << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    enrolink::set_log_level(0);  // the reasons are in the exceptions
    try {
        if (argc == 2 && std::string(argv[1]) == "--serve") {
            return serve();
        }
        if (argc < 3 || argc > 4) {
            std::cerr << "usage: cxx_host DEVICE METHOD [ARG] | --serve\n";
            return 2;
        }
        try {
            enrolink::Module module(argv[1]);
            (void)run(module, argv[2], argc == 4 ? argv[3] : "");
            std::cout << "null\n";
        } catch (const enrolink::Error &e) {
            std::cout << json_of(e) << "\n";
        }
    } catch (const std::exception &e) {
        std::cerr << "cxx_host: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
