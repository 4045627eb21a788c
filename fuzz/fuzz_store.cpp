// Feeds arbitrary text to the simulator's reader of its user store file
// (enrolink-sim --users FILE), which people also write and edit by hand.
// Besides the sanitizers: text that is refused says why; a store that loads
// stays within the module's limits; and what it saves loads back to the
// same users and saves to the same text again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/module_model.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool same_users(const vmod::ModuleModel &a, const vmod::ModuleModel &b) {
    return std::equal(a.users().begin(), a.users().end(), b.users().begin(), b.users().end(),
                      [](const auto &x, const auto &y) {
                          return x.first == y.first && x.second.data == y.second.data &&
                                 x.second.attr == y.second.attr;
                      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    vmod::ModuleModel model;
    std::string error;
    if (!model.parse(text, &error)) {
        require(!error.empty() && model.users().empty());
        return 0;
    }
    require(model.users().size() <= vmod::ModuleModel::kMaxUsers);
    const std::string saved = model.serialise();
    require(saved.size() <= vmod::ModuleModel::kMaxStoreBytes);
    vmod::ModuleModel loaded;
    require(loaded.parse(saved, &error) && same_users(loaded, model));
    require(loaded.serialise() == saved);
    return 0;
}
