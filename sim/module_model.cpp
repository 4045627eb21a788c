#include "module_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vmod {

namespace {

constexpr uint8_t kReset = 0x10;
constexpr uint8_t kStatus = 0x11;
constexpr uint8_t kVerify = 0x12;
constexpr uint8_t kEnrol = 0x1D;
constexpr uint8_t kDeleteUser = 0x20;
constexpr uint8_t kDeleteAll = 0x21;
constexpr uint8_t kUserInfo = 0x22;
constexpr uint8_t kUserList = 0x24;
constexpr uint8_t kVersion = 0x30;

constexpr char kStoreHeader[] = "# enrolink-sim users v1: id attr data(hex, 32 bytes)";

uint16_t be16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void put_be16(Bytes *out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

Bytes user_reply(uint8_t command, uint16_t id, const StoredUser &user) {
    Bytes result;
    put_be16(&result, id);
    result.insert(result.end(), user.data.begin(), user.data.end());
    result.push_back(user.attr);
    return reply(command, kErrNone, result);
}

std::string hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

bool unhex(const std::string &text, uint8_t *out, size_t len) {
    if (text.size() != 2 * len) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace

ModuleModel::ModuleModel(std::string version) : version_(std::move(version)) {}

const char *ModuleModel::command_name(uint8_t id) {
    switch (id) {
    case kReset:
        return "reset";
    case kStatus:
        return "status";
    case kVerify:
        return "verify";
    case kEnrol:
        return "enroll";
    case kDeleteUser:
        return "delete";
    case kDeleteAll:
        return "delete-all";
    case kUserInfo:
        return "info";
    case kUserList:
        return "users";
    case kVersion:
        return "version";
    default:
        return "unknown";
    }
}

Bytes ModuleModel::answer(const Frame &request) {
    changed_ = false;
    const uint8_t id = request.msg_id;
    if (!request.check_ok) {
        return reply(id, kErrBadCheckByte);
    }
    const size_t len = request.data.size();
    auto expects = [&](size_t wanted) { return len == wanted; };
    switch (id) {
    case kReset:
        return expects(0) ? reply(id, kErrNone) : reply(id, kErrBadRequest);
    case kStatus:
        return expects(0) ? reply(id, kErrNone, {0x00}) : reply(id, kErrBadRequest);
    case kVerify:
        return expects(2) ? verify() : reply(id, kErrBadRequest);
    case kEnrol:
        return expects(35) ? enrol(request.data) : reply(id, kErrBadRequest);
    case kDeleteUser:
        return expects(2) ? delete_user(request.data) : reply(id, kErrBadRequest);
    case kDeleteAll:
        if (!expects(0)) {
            return reply(id, kErrBadRequest);
        }
        changed_ = !users_.empty();
        users_.clear();
        return reply(id, kErrNone);
    case kUserInfo:
        return expects(2) ? user_info(request.data) : reply(id, kErrBadRequest);
    case kUserList:
        return expects(0) ? user_list() : reply(id, kErrBadRequest);
    case kVersion:
        return expects(0) ? version() : reply(id, kErrBadRequest);
    default:
        return reply(id, kErrUnknownCommand);
    }
}

Bytes ModuleModel::enrol(const Bytes &request) {
    if (users_.size() >= kMaxUsers) {
        return reply(kEnrol, kErrStoreFull);
    }
    uint16_t id = 1;
    while (users_.count(id) != 0) {
        ++id;
    }
    StoredUser user;
    user.attr = request[0];
    std::memcpy(user.data.data(), request.data() + 1, user.data.size());
    users_[id] = user;
    last_enrolled_ = id;
    changed_ = true;
    Bytes result;
    put_be16(&result, id);
    return reply(kEnrol, kErrNone, result);
}

Bytes ModuleModel::verify() const {
    const std::optional<uint16_t> who = verify_user_ ? verify_user_ : last_enrolled_;
    if (!who || users_.count(*who) == 0) {
        return reply(kVerify, kErrNobodyToVerify);
    }
    return user_reply(kVerify, *who, users_.at(*who));
}

Bytes ModuleModel::user_info(const Bytes &request) const {
    const uint16_t id = be16(request, 0);
    const auto found = users_.find(id);
    if (found == users_.end()) {
        return reply(kUserInfo, kErrNoSuchUser);
    }
    return user_reply(kUserInfo, id, found->second);
}

Bytes ModuleModel::delete_user(const Bytes &request) {
    if (users_.erase(be16(request, 0)) == 0) {
        return reply(kDeleteUser, kErrNoSuchUser);
    }
    changed_ = true;
    return reply(kDeleteUser, kErrNone);
}

Bytes ModuleModel::user_list() const {
    Bytes result{static_cast<uint8_t>(users_.size())};
    for (const auto &entry : users_) {
        put_be16(&result, entry.first);
    }
    return reply(kUserList, kErrNone, result);
}

Bytes ModuleModel::version() const {
    Bytes result(32, 0);
    std::memcpy(result.data(), version_.data(), std::min(version_.size(), result.size()));
    return reply(kVersion, kErrNone, result);
}

std::string ModuleModel::serialise() const {
    std::ostringstream out;
    out << kStoreHeader << "\n";
    for (const auto &[id, user] : users_) {
        out << id << " " << static_cast<unsigned>(user.attr) << " "
            << hex(user.data.data(), user.data.size()) << "\n";
    }
    return out.str();
}

bool ModuleModel::parse(const std::string &text, std::string *error) {
    std::map<uint16_t, StoredUser> loaded;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        unsigned long id = 0;
        unsigned attr = 0;
        std::string data;
        StoredUser user;
        if (!(fields >> id >> attr >> data) || id > 0xFFFF || attr > 0xFF ||
            !unhex(data, user.data.data(), user.data.size())) {
            *error = "line " + std::to_string(number) + ": expected 'ID ATTR HEX32'";
            return false;
        }
        user.attr = static_cast<uint8_t>(attr);
        loaded[static_cast<uint16_t>(id)] = user;
    }
    if (loaded.size() > kMaxUsers) {
        *error = "more than 255 users";
        return false;
    }
    users_ = std::move(loaded);
    last_enrolled_ =
        users_.empty() ? std::nullopt : std::optional<uint16_t>(users_.rbegin()->first);
    return true;
}

bool write_file_atomically(const std::string &path, const std::string &text, std::string *error) {
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    // A leftover of a killed run goes first; O_EXCL and O_NOFOLLOW then make
    // sure nothing is written through a file or link someone else put there.
    (void)unlink(temporary.c_str());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vmod
