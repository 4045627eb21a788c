// Feeds arbitrary bytes, as any host could send them, to the simulator's
// request parser and answers every request found from its module model.
// Input: byte 0 says how the bytes arrive (the low six bits: bytes per read,
// 0 for all at once; bit 6: a gap after every read, so that a partial
// request is dropped; bit 7: every other change is taken back, as when its
// save fails); byte 1 is the number of users enrolled before the first
// byte arrives; the rest is what the host sends. Besides the sanitizers,
// every answer must be one whole frame replying to its request, the parser
// must hold back less than a frame, an undone change must leave the users
// as they were, and the store must stay within 255 users and load back
// from its own text.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/facts.h"
#include "sim/module_model.h"
#include "sim/virtual_module.h"

namespace {

constexpr size_t kLongestFrame = protocol::kMaxAnswerData + protocol::kFrameOverhead;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

using Users = std::map<uint16_t, vmod::StoredUser>;

template <typename Kept>
bool same_users(const Users &a, const Kept &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.first == y.first && x.second.data == y.second.data &&
               x.second.attr == y.second.attr;
    });
}

// One whole frame, as the host's parser takes it: the sync pair first, a
// size it can hold and that the bytes fill exactly, a right check byte;
// and a reply (msgId 0) to this request, its data starting with the
// request's command id and an error code.
void check_answer(const vmod::Frame &request, const vmod::Bytes &answer) {
    require(answer.size() >= protocol::kFrameOverhead);
    require(answer[0] == protocol::kSync1 && answer[1] == protocol::kSync2 && answer[2] == 0);
    const size_t size = vmod::be16(answer, 3);
    require(size <= protocol::kMaxAnswerData && answer.size() == size + protocol::kFrameOverhead);
    require(vmod::xor_of(answer.data() + 2, size + 3) == answer.back());
    require(size >= 2 && answer[5] == request.msg_id);
}

void check_store(const vmod::ModuleModel &model) {
    require(model.users().size() <= vmod::ModuleModel::kMaxUsers);
    const std::string text = model.serialise();
    require(text.size() <= vmod::ModuleModel::kMaxStoreBytes);
    vmod::ModuleModel loaded;
    std::string error;
    require(loaded.parse(text, &error) && same_users(loaded.users(), model.users()));
}

class Host {
  public:
    Host(bool undo_changes, uint8_t users) : undo_(undo_changes), model_(preloaded(users)) {
        if (undo_) {
            keep_users();
        }
    }

    void read(const uint8_t *data, size_t size) {
        parser_.feed(data, size);
        answer_all();
    }

    void gap() {
        while (parser_.buffered() != 0) {
            const size_t held = parser_.buffered();
            require(parser_.drop_partial() == held && parser_.buffered() == held - 1);
            answer_all();
        }
    }

    void finish() const {
        if (changed_) {
            check_store(model_);
        }
    }

  private:
    void answer_all() {
        while (const std::optional<vmod::Frame> request = parser_.next()) {
            check_answer(*request, model_.answer(*request));
            if (!model_.changed()) {
                continue;
            }
            changed_ = true;
            take_back_ = !take_back_;
            if (undo_ && take_back_) {
                model_.undo_change();
                require(same_users(model_.users(), kept_));
            } else if (undo_) {
                keep_users();
            }
        }
        require(parser_.buffered() < kLongestFrame);
    }

    // A copy of the users in one array, which needs no allocation once it
    // has held as many users.
    void keep_users() { kept_.assign(model_.users().begin(), model_.users().end()); }

    // A model holding users 1 to `count`, made once for each count: loading
    // a store is not what this target is after.
    static const vmod::ModuleModel &preloaded(uint8_t count) {
        static std::optional<vmod::ModuleModel> made[256];
        if (!made[count]) {
            std::string text;
            for (int id = 1; id <= count; ++id) {
                text += std::to_string(id) + " 0 " + std::string(64, '0') + "\n";
            }
            std::string error;
            made[count].emplace();
            require(made[count]->parse(text, &error));
        }
        return *made[count];
    }

    bool undo_;
    bool changed_ = false;
    bool take_back_ = false;
    std::vector<std::pair<uint16_t, vmod::StoredUser>> kept_;  // the users before the last change
    vmod::FrameParser parser_;
    vmod::ModuleModel model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t how = data[0];
    const size_t per_read = how & 0x3F;
    const bool gaps = (how & 0x40) != 0;
    Host host((how & 0x80) != 0, data[1]);
    const uint8_t *stream = data + 2;
    const size_t length = size - 2;
    const size_t step = per_read == 0 ? length : per_read;
    for (size_t at = 0; at < length; at += step) {
        host.read(stream + at, std::min(step, length - at));
        if (gaps) {
            host.gap();
        }
    }
    host.finish();
    return 0;
}
