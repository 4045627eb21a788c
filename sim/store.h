// The file behind enrolink-sim --users: found through any symbolic links,
// locked for as long as the simulator runs, read within the store's limits
// and replaced whole on every save, so that no reader ever sees a part.
#ifndef ENROLINK_SIM_STORE_H
#define ENROLINK_SIM_STORE_H

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/virtual_module.h"

namespace vmod {

// Why a store cannot be used; the text names the file and the reason.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StoreFile {
  public:
    // Opens the store at `path` and takes it for the life of this object:
    // a link is followed to its target; a store that does not exist yet is
    // created holding `text_if_new`; temporary files an earlier save left
    // when it was cut short are removed. Throws StoreError when the store
    // is not a regular file, cannot be read, is larger than a store can
    // be, is held by another simulator, or when a save beside it could not
    // be written.
    StoreFile(const std::string &path, const std::string &text_if_new);

    // What the store held when it was opened.
    const std::string &text() const { return text_; }
    // The temporary files removed when it was opened.
    const std::vector<std::string> &removed() const { return removed_; }

    // Replaces the store's contents with `text`: written to a temporary file
    // beside it, flushed, renamed over it and the folder flushed. False,
    // with the reason in *error, when the store still holds what it held.
    bool save(const std::string &text, std::string *error);

    // The temporary file a save by this process writes: the store's name,
    // ".tmp." and the process id.
    std::string temporary_path() const;

  private:
    void take(const std::string &path, const std::string &text_if_new);
    bool open_existing();
    void create(const std::string &text);
    void check_writable();
    void read_text();
    void remove_leftovers();
    [[noreturn]] void refuse(const std::string &why) const;
    [[noreturn]] void refuse_as_too_large() const;
    // Writes a temporary file holding `text`, with permissions `mode` (0:
    // those of a new file), and locks it; its descriptor, or none with the
    // reason in *error.
    UniqueFd write_temporary(const std::string &text, mode_t mode, std::string *error) const;

    std::string named_;   // as given
    std::string target_;  // the file itself, every link followed
    UniqueFd locked_;     // the store's current file, locked
    std::string text_;
    std::vector<std::string> removed_;
};

}  // namespace vmod

#endif
