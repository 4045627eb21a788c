#include "sim/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/descriptor.h"
#include "sim/module_model.h"

namespace vmod {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel follows them
constexpr char kTemporaryInfix[] = ".tmp.";

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inside(const std::string &folder, const std::string &name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

std::string system_text(int error) { return std::strerror(error); }

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "a socket";
}

// Where a path ends up once every symbolic link in its last part is
// followed: the file itself, which need not exist yet (a dangling link).
struct Followed {
    std::string path;
    int error = 0;        // why it could not be followed
    bool exists = false;  // and then `mode` is its type
    mode_t mode = 0;
};

Followed follow_links(const std::string &path) {
    Followed at{path};
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (lstat(at.path.c_str(), &st) != 0) {
            at.error = errno == ENOENT ? 0 : errno;
            return at;
        }
        if (!S_ISLNK(st.st_mode)) {
            at.exists = true;
            at.mode = st.st_mode;
            return at;
        }
        std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t length = readlink(at.path.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<size_t>(length) >= link.size()) {
            at.error = length < 0 ? errno : ELOOP;  // changed under us
            return at;
        }
        link.resize(static_cast<size_t>(length));
        const std::string folder = folder_of(at.path);
        at.path = link[0] == '/' || folder == "." ? link : inside(folder, link);
    }
    at.error = ELOOP;
    return at;
}

// A rename is kept over a crash once the folder holding the name is flushed.
bool sync_folder(const std::string &folder) {
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

bool all_digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A temporary file's process id, the part after the infix: a leftover only
// when that process is gone. A live one may be creating the store right now
// (its file is about to become the store), and removing its file would make
// it fail with "No such file or directory" instead of finding the store in
// use.
bool of_a_dead_process(const std::string &pid_digits) {
    if (!all_digits(pid_digits) || pid_digits.size() > 9) {
        return false;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_digits));
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

StoreFile::StoreFile(const std::string &path, const std::string &text_if_new) : named_(path) {
    take(path, text_if_new);
}

std::string StoreFile::temporary_path() const {
    return target_ + kTemporaryInfix + std::to_string(getpid());
}

void StoreFile::take(const std::string &path, const std::string &text_if_new) {
    const Followed followed = follow_links(path);
    if (followed.error != 0) {
        refuse(system_text(followed.error));
    }
    target_ = followed.path;
    // Told by its type before it is opened: opening a device or a FIFO can
    // block or act on the device.
    if (followed.exists && !S_ISREG(followed.mode)) {
        refuse(std::string("not a regular file (") + kind_of(followed.mode) + ")");
    }
    if (open_existing()) {
        remove_leftovers();
        check_writable();
    } else {
        create(text_if_new);
        remove_leftovers();
    }
}

bool StoreFile::open_existing() {
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it
    // returns at once and the check below refuses it.
    const int fd = open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return false;
        }
        refuse(system_text(errno));
    }
    locked_.reset(fd);
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        refuse(system_text(errno));
    }
    if (!S_ISREG(opened.st_mode)) {
        refuse(std::string("not a regular file (") + kind_of(opened.st_mode) + ")");
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        refuse(errno == EWOULDBLOCK ? "store in use by another enrolink-sim"
                                    : "cannot lock it: " + system_text(errno));
    }
    // Locked, but perhaps only after another simulator's save had put a new
    // file in its place: then that simulator holds the store.
    struct stat named {};
    if (stat(target_.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
        named.st_dev != opened.st_dev) {
        refuse("store in use by another enrolink-sim");
    }
    if (static_cast<size_t>(opened.st_size) > ModuleModel::kMaxStoreBytes) {
        refuse_as_too_large();
    }
    read_text();
    return true;
}

void StoreFile::read_text() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(locked_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            refuse(system_text(errno));
        }
        if (n == 0) {
            return;
        }
        text_.append(buffer, static_cast<size_t>(n));
        if (text_.size() > ModuleModel::kMaxStoreBytes) {  // it grew since
            refuse_as_too_large();
        }
    }
}

void StoreFile::create(const std::string &text) {
    // Only a file of this process id can be a leftover of a dead process
    // here: the others may belong to a simulator creating the store now.
    (void)unlink(temporary_path().c_str());
    std::string error;
    UniqueFd written = write_temporary(text, 0, &error);
    if (!written.valid()) {
        refuse("cannot save here: " + error);
    }
    // A link, not a rename: it never replaces a store another simulator
    // created meanwhile. The new store is locked before it has its name.
    const int linked = link(temporary_path().c_str(), target_.c_str()) == 0 ? 0 : errno;
    (void)unlink(temporary_path().c_str());
    if (linked == EEXIST) {
        written.reset();
        if (open_existing()) {
            return;
        }
        refuse(system_text(ENOENT));
    }
    if (linked != 0) {
        refuse("cannot save here: " + system_text(linked));
    }
    locked_ = std::move(written);
    text_ = text;
    (void)sync_folder(folder_of(target_));
}

void StoreFile::check_writable() {
    std::string error;
    if (!write_temporary("", 0, &error).valid()) {
        refuse("cannot save here: " + error);
    }
    (void)unlink(temporary_path().c_str());
}

void StoreFile::remove_leftovers() {
    const std::string folder = folder_of(target_);
    const std::string prefix = name_of(target_) + kTemporaryInfix;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;  // nothing can be removed where nothing can be listed
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !of_a_dead_process(name.substr(prefix.size())) ||
            fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
            removed_.push_back(inside(folder, name));
        }
    }
    closedir(dir);
}

bool StoreFile::save(const std::string &text, std::string *error) {
    struct stat current {};
    const mode_t mode = fstat(locked_.get(), &current) == 0 ? current.st_mode & 07777 : 0;
    UniqueFd written = write_temporary(text, mode, error);
    if (!written.valid()) {
        return false;
    }
    if (rename(temporary_path().c_str(), target_.c_str()) != 0) {
        *error = target_ + ": " + system_text(errno);
        (void)unlink(temporary_path().c_str());
        return false;
    }
    // The new file is already locked: no other simulator can take the store
    // as the old one's lock goes.
    locked_ = std::move(written);
    // Every reader sees the new text now; should the folder not flush, only
    // a power cut could take the rename back, so the save counts as done.
    (void)sync_folder(folder_of(target_));
    return true;
}

UniqueFd StoreFile::write_temporary(const std::string &text, mode_t mode,
                                    std::string *error) const {
    const std::string temporary = temporary_path();
    // O_EXCL and O_NOFOLLOW: nothing is written through a file or link
    // someone else put there.
    UniqueFd fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        *error = temporary + ": " + system_text(errno);
        return fd;
    }
    // The store keeps its permissions; a new one gets 0644 less the umask.
    const bool written = (mode == 0 || fchmod(fd.get(), mode) == 0) &&
                         common::write_all(fd.get(), text.data(), text.size()) &&
                         fsync(fd.get()) == 0 && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!written) {
        const int why = errno;
        fd.reset();
        (void)unlink(temporary.c_str());
        *error = temporary + ": " + system_text(why);
    }
    return fd;
}

void StoreFile::refuse_as_too_large() const {
    refuse("larger than a store of 255 users can be (" +
           std::to_string(ModuleModel::kMaxStoreBytes) + " bytes)");
}

void StoreFile::refuse(const std::string &why) const {
    const std::string where =
        target_.empty() || target_ == named_ ? named_ : named_ + " (a link to " + target_ + ")";
    throw StoreError(where + ": " + why);
}

}  // namespace vmod
