// The simulator's --users store as a file: what it refuses to open, and
// that a save goes where the store really is, keeps the store locked and
// never leaves less than the old file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "cases.h"
#include "sim/module_model.h"
#include "sim/store.h"

namespace {

namespace fs = std::filesystem;

// Handed to each StoreFile as the text for a store that does not exist yet. It differs from what
// user_line makes, so a test can tell a created store from one that was read.
constexpr char kNewStore[] = "# a new store\n";

// A folder of its own for each test, which an unprivileged user may enter.
class Folder {
  public:
    Folder() {
        char name[] = "/tmp/enrolink-store-XXXXXX";
        // mkdtemp creates the folder with mode 0700. Mode 0755 lets the switched user of
        // Unprivileged pass through it, so a permission error comes from what a test prepared
        // below and not from this folder.
        if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0) {
            throw std::runtime_error("cannot make a test folder");
        }
        path_ = name;
    }
    // Tests leave subfolders without write permission, and an ordinary user cannot delete entries
    // from such a folder. The owner's rights therefore come back first. The iterator enters a
    // folder only after the loop body has run for it, so the rights are there in time.
    ~Folder() {
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path_)) {
            // symlink_status looks at the link itself. A link to a directory is thus left alone,
            // and permissions outside the test folder stay unchanged.
            if (fs::is_directory(entry.symlink_status())) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            }
        }
        fs::remove_all(path_);
    }
    // The destructor deletes the folder, so a copy would delete it while the other object still
    // uses it.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

    void write(const std::string &name, const std::string &text) const {
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // in the file before a StoreFile opens it.
        std::ofstream(*this / name, std::ios::binary) << text;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(*this / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The target is stored as given. A relative one is resolved from the folder that holds the
    // link, so link("link", "real/users") points to real/users beside it.
    void link(const std::string &name, const std::string &to) const {
        fs::create_symlink(to, *this / name);
    }
    // Every name below the folder, with its type and permissions.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(path_)) {
            // Links are recorded as links, so a loop or a dangling link can be listed without an
            // error. File contents are not part of the listing; tests that care compare them with
            // read().
            const fs::file_status status = fs::symlink_status(entry.path());
            names.insert(entry.path().string() + " " + std::to_string(int(status.type())) + " " +
                         std::to_string(int(status.permissions())));
        }
        return names;
    }

  private:
    std::string path_;
};

// Runs the scope as an unprivileged user when the tests run as root, so
// that file permissions apply. Without the right to switch, ok() is false.
class Unprivileged {
  public:
    static constexpr uid_t kNobody = 65534;

    Unprivileged() {
        // A user other than root is already bound by file permissions, so nothing is switched and
        // ok() stays true.
        if (geteuid() != 0) {
            return;
        }
        // The group goes first: once the effective user is no longer root, the process may not
        // change its group. If the user switch then fails, the group is put back and ok() reports
        // false.
        if (setegid(kNobody) != 0) {
            ok_ = false;
        } else if (seteuid(kNobody) != 0) {
            (void)!setegid(0);
            ok_ = false;
        } else {
            switched_ = true;
        }
    }
    ~Unprivileged() {
        // The reverse order of the constructor: the user becomes root again first, which gives
        // back the right to restore the group. This works because only the effective ids were
        // changed.
        if (switched_) {
            (void)!seteuid(0);
            (void)!setegid(0);
        }
    }
    Unprivileged(const Unprivileged &) = delete;
    Unprivileged &operator=(const Unprivileged &) = delete;

    bool ok() const { return ok_; }

  private:
    bool switched_ = false;
    bool ok_ = true;
};

// "@" in an expected text stands for the test folder, "#" for the process id.
std::string expanded(const std::string &text, const Folder &folder) {
    // With the folder /tmp/enrolink-store-ab12cd and process id 4321, "@/ro/new.tmp.#" becomes
    // "/tmp/enrolink-store-ab12cd/ro/new.tmp.4321".
    std::string out;
    for (char c : text) {
        if (c == '@') {
            out += folder.path();
        } else if (c == '#') {
            out += std::to_string(getpid());
        } else {
            out += c;
        }
    }
    return out;
}

// One store line: the id, a 0 and 64 zero digits, so user_line(3) is 69 bytes with its newline.
// Lines made here differ in the id alone, which is enough to tell saves apart.
std::string user_line(int id) { return std::to_string(id) + " 0 " + std::string(64, '0') + "\n"; }

struct RefusalCase : NamedCase {
    void (*prepare)(const Folder &folder);
    const char *store;  // opened as the store, below the folder
    const char *error;  // the whole text of the refusal
    // Set where the refusal depends on permission bits, which root would bypass. Such a case is
    // skipped if the switch to another user fails.
    bool unprivileged = false;
    bool held = false;  // another store object holds "store" already
};

class StoreFileRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StoreFileRefuses, ToOpenAndChangesNothing) {
    const RefusalCase &c = GetParam();
    Folder folder;
    c.prepare(folder);
    std::optional<vmod::StoreFile> first;
    if (c.held) {
        // The holder always opens "store", even when the case opens "link". That shows the lock
        // belongs to the file behind the link and not to the path used.
        first.emplace(folder / "store", kNewStore);
    }
    // Taken after the preparation and after the holder has opened its store, so that the
    // comparison at the end sees just the effects of the refused attempt.
    const std::set<std::string> before = folder.listing();
    std::optional<std::string> refusal;
    {
        // The block ends the switch before the checks, so the second listing is read with the same
        // rights as the first. As root, cases without the unprivileged flag run switched too, but
        // go on if switching fails.
        Unprivileged as_user;
        if (c.unprivileged && !as_user.ok()) {
            GTEST_SKIP() << "runs as root and cannot switch to an unprivileged user";
        }
        try {
            vmod::StoreFile store(folder / c.store, kNewStore);
        } catch (const vmod::StoreError &e) {
            // The text is copied because what() points into the exception, which is gone after the
            // handler. An exception of another type is not caught here and fails the test.
            refusal = e.what();
        }
    }
    ASSERT_TRUE(refusal) << "opened";
    EXPECT_EQ(*refusal, expanded(c.error, folder));
    // Catches a leftover temporary file, a newly created store, or a changed type or permission.
    EXPECT_EQ(folder.listing(), before);
}

void nothing(const Folder & /*folder*/) {}
// No process has the FIFO open for writing, so an ordinary blocking open for reading would hang
// instead of giving a refusal.
void fifo(const Folder &folder) { ASSERT_EQ(mkfifo((folder / "store").c_str(), 0644), 0); }
void directory(const Folder &folder) { fs::create_directory(folder / "store"); }
// Any user may normally open /dev/null, so the refusal has to come from the file's type and not
// from its permissions.
void device(const Folder &folder) { folder.link("store", "/dev/null"); }
void loop(const Folder &folder) {
    folder.link("store", "other");
    folder.link("other", "store");
}
void plain_file(const Folder &folder) { folder.write("plain", user_line(1)); }
void oversize(const Folder &folder) {
    std::string text;
    // Stops at the first text of whole lines above the limit: with a limit of 19200 bytes, the
    // two-byte lines end at 19202.
    while (text.size() <= vmod::ModuleModel::kMaxStoreBytes) {
        text += "#\n";
    }
    folder.write("store", text);
}
void unreadable(const Folder &folder) {
    folder.write("store", user_line(1) + user_line(2) + user_line(3));
    // The permissions are replaced, not added to, which leaves mode 0200. Reading is then denied
    // to the file's owner as well as to the switched user, so the case works whether the tests
    // start as root or not.
    fs::permissions(folder / "store", fs::perms::owner_write);
}
void store_in_read_only_folder(const Folder &folder) {
    fs::create_directory(folder / "ro");
    folder.write("ro/store", user_line(1));
    // Mode 0555, set after the store is written, because an ordinary user could no longer create a
    // file here. One case opens the existing store and another a new name; both expect the refusal
    // at opening, before any save is asked for.
    fs::permissions(folder / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
}
void store(const Folder &folder) { folder.write("store", user_line(1)); }
void link_to_store(const Folder &folder) {
    store(folder);
    folder.link("link", "store");
}

// The inner braces fill the NamedCase base. Endings such as "Permission denied" are the system's
// own error texts, while the words before them belong to the store, so a change of wording there
// must be repeated here.
INSTANTIATE_TEST_SUITE_P(
    Files, StoreFileRefuses,
    ::testing::Values(
        RefusalCase{{"Fifo"}, fifo, "store", "@/store: not a regular file (a FIFO)"},
        RefusalCase{{"Directory"}, directory, "store", "@/store: not a regular file (a directory)"},
        RefusalCase{{"Device"},
                    device,
                    "store",
                    "@/store (a link to /dev/null): not a regular file (a character device)"},
        RefusalCase{{"LinkLoop"}, loop, "store", "@/store: Too many levels of symbolic links"},
        RefusalCase{
            {"PathThroughAFile"}, plain_file, "plain/store", "@/plain/store: Not a directory"},
        RefusalCase{
            {"MissingFolder"},
            nothing,
            "none/store",
            "@/none/store: cannot save here: @/none/store.tmp.#: No such file or directory"},
        RefusalCase{{"LargerThan255UsersNeed"},
                    oversize,
                    "store",
                    "@/store: larger than a store of 255 users can be (19200 bytes)"},
        RefusalCase{{"Unreadable"},
                    unreadable,
                    "store",
                    "@/store: Permission denied",
                    /*unprivileged=*/true},
        RefusalCase{{"UnwritableFolder"},
                    store_in_read_only_folder,
                    "ro/store",
                    "@/ro/store: cannot save here: @/ro/store.tmp.#: Permission denied",
                    true},
        RefusalCase{{"NewStoreInUnwritableFolder"},
                    store_in_read_only_folder,
                    "ro/new",
                    "@/ro/new: cannot save here: @/ro/new.tmp.#: Permission denied",
                    true},
        RefusalCase{{"HeldByAnother"},
                    store,
                    "store",
                    "@/store: store in use by another enrolink-sim",
                    false,
                    /*held=*/true},
        RefusalCase{{"HeldByAnotherThroughALink"},
                    link_to_store,
                    "link",
                    "@/link (a link to @/store): store in use by another enrolink-sim",
                    false,
                    true}),
    CaseName());

// fs::status would follow the link and describe its target, so the link's own status is asked for.
bool is_link(const std::string &path) { return fs::is_symlink(fs::symlink_status(path)); }

TEST(StoreFile, ALinkIsFollowedAndTheSaveReplacesItsTarget) {
    Folder folder;
    fs::create_directory(folder / "real");
    folder.write("real/users", user_line(3));
    folder.link("link", "real/users");
    vmod::StoreFile store(folder / "link", kNewStore);
    EXPECT_EQ(store.text(), user_line(3));
    std::string error;
    ASSERT_TRUE(store.save(user_line(3) + user_line(4), &error)) << error;
    // Had the save put its new file at the path it was opened with, the link would now be a
    // regular file and real/users would still hold the old text.
    EXPECT_TRUE(is_link(folder / "link"));
    EXPECT_EQ(folder.read("real/users"), user_line(3) + user_line(4));
    // A temporary or lock file left beside the store would make this four.
    EXPECT_EQ(folder.listing().size(), 3u) << "the link, the folder and the store only";
}

TEST(StoreFile, ADanglingLinkGetsItsTargetCreated) {
    Folder folder;
    folder.link("link", "users");
    vmod::StoreFile store(folder / "link", kNewStore);
    EXPECT_EQ(store.text(), kNewStore);
    EXPECT_TRUE(is_link(folder / "link"));
    EXPECT_EQ(folder.read("users"), kNewStore);
}

TEST(StoreFile, ANewStoreIsCreatedAtOnce) {
    Folder folder;
    vmod::StoreFile store(folder / "users", kNewStore);
    EXPECT_EQ(store.text(), kNewStore);
    EXPECT_EQ(folder.read("users"), kNewStore);
    EXPECT_EQ(folder.listing().size(), 1u);
}

TEST(StoreFile, StaysLockedAcrossSaves) {
    Folder folder;
    vmod::StoreFile store(folder / "users", kNewStore);
    std::string error;
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(store.save(user_line(id), &error)) << error;
        // If a save puts a new file at the path, a lock on the old file guards nothing, hence a
        // try after each save. The rival is in the same process, where traditional POSIX record
        // locks do not conflict, so those alone would not pass this test.
        EXPECT_THROW(vmod::StoreFile(folder / "users", kNewStore), vmod::StoreError)
            << "after save " << id;
    }
}

TEST(StoreFile, ASaveKeepsTheStoresPermissions) {
    Folder folder;
    folder.write("users", user_line(1));
    // Mode 0600 is narrower than what a new file commonly gets, so a save that forgot to carry the
    // mode over would show.
    fs::permissions(folder / "users", fs::perms::owner_read | fs::perms::owner_write);
    vmod::StoreFile store(folder / "users", kNewStore);
    std::string error;
    ASSERT_TRUE(store.save(user_line(2), &error)) << error;
    EXPECT_EQ(fs::status(folder / "users").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreFile, OnlyLeftoversOfProcessesThatAreGoneAreRemoved) {
    Folder folder;
    folder.write("users", user_line(1));
    // Near misses of the pattern: no number, a letter after the number, a negative number, another
    // store's name, and a name that merely ends like this store's.
    const char *kept[] = {"users.tmp.", "users.tmp.12x", "users.tmp.-1", "other.tmp.123",
                          "xusers.tmp.5"};
    for (const char *name : kept) {
        folder.write(name, "");
    }
    // The name fits the pattern, but it is a directory and has to stay.
    fs::create_directory(folder / "users.tmp.77");
    // Of processes that are gone (past any process id), and of one that
    // lives (this one's parent): that one may be creating the store now.
    folder.write("users.tmp.99999123", "half a sav");
    folder.write("users.tmp.99999004", "");
    // This process's own id would not do, since the store uses that name for its own temporary
    // file.
    const std::string live = "users.tmp." + std::to_string(getppid());
    folder.write(live, "");

    vmod::StoreFile store(folder / "users", kNewStore);
    // Compared as a set, because the order in which a folder lists its entries is not fixed.
    EXPECT_EQ(
        std::set<std::string>(store.removed().begin(), store.removed().end()),
        (std::set<std::string>{folder / "users.tmp.99999123", folder / "users.tmp.99999004"}));
    for (const char *name : kept) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    EXPECT_TRUE(fs::exists(folder / live));
    EXPECT_TRUE(fs::is_directory(folder / "users.tmp.77"));
    EXPECT_EQ(store.text(), user_line(1));
}

TEST(StoreFile, AFailedSaveLeavesTheStoreAsItWasAndLocked) {
    Folder folder;
    fs::create_directory(folder / "ro");
    folder.write("ro/users", user_line(1));
    vmod::StoreFile store(folder / "ro/users", kNewStore);
    // Write permission goes after the store is open. Opening in a read-only folder is refused, so
    // the failure would otherwise come before the save under test.
    fs::permissions(folder / "ro",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::string error;
    {
        Unprivileged as_user;
        if (!as_user.ok()) {
            GTEST_SKIP() << "runs as root and cannot switch to an unprivileged user";
        }
        EXPECT_FALSE(store.save(user_line(1) + user_line(2), &error));
    }
    EXPECT_EQ(error, expanded("@/ro/users.tmp.#: Permission denied", folder));
    EXPECT_EQ(folder.read("ro/users"), user_line(1));
    // The two entries are the folder ro and the store in it.
    EXPECT_EQ(folder.listing().size(), 2u) << "no temporary file left";
    EXPECT_THROW(vmod::StoreFile(folder / "ro/users", kNewStore), vmod::StoreError);
}

}  // namespace
