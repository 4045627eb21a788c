#include "sim/simulator.h"

#include <cstdio>
#include <utility>

#include "common/hex.h"
#include "protocol/facts.h"
#include "sim/faults.h"

namespace vmod::program {

namespace {

constexpr size_t kLoggedBytes = 24;

// "error 0x00 [DATA]" for a reply, "notice state 0x0001" for a notice.
std::string outcome(const vmod::Bytes &answer) {
    const vmod::Bytes data(answer.begin() + 5, answer.end() - 1);
    char head[40];
    if (answer[2] == protocol::kMsgNotice) {
        std::snprintf(head, sizeof head, "notice state 0x%04x", vmod::be16(data, 1));
        return head;
    }
    std::snprintf(head, sizeof head, "error 0x%02x", data.size() > 1 ? data[1] : 0);
    return std::string(head) + " [" + common::spaced_hex(data, kLoggedBytes) + "]";
}

}  // namespace

Simulator::Simulator(const Options &options, Log *log, HangUp hang_up)
    : options_(options),
      model_(options.version_text),
      log_(*log),
      hang_up_(std::move(hang_up)),
      scenario_(options.rule_bounds) {
    model_.verify_as(options.verify_user);
    for (const vmod::Statement &statement : options.statements) {
        scenario_.apply(statement);
    }
    if (options.capture) {
        start_replay(*options.capture);
    }
    load_store();
}

void Simulator::apply(const vmod::Statement &statement, uint64_t client) {
    if (replayer_) {
        throw vmod::ScenarioError("a replay answers with the capture's bytes: no rules");
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    scenario_.apply(statement, client);
}

vmod::Script Simulator::handle(const vmod::Frame &request) {
    if (replayer_) {
        const size_t before = replayer_->played();
        vmod::Script script = replayer_->handle(request);
        if (replayer_->played() > before) {
            log(request, "as captured (request " + std::to_string(replayer_->played()) + " of " +
                             std::to_string(replayer_->steps()) + ")");
        }
        return script;
    }
    vmod::Behaviour behaviour;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        behaviour = scenario_.next(request.msg_id);
    }
    if (behaviour.hangup_ms) {
        log(request, "hang-up, back in " + std::to_string(*behaviour.hangup_ms) + " ms");
        hang_up_(*behaviour.hangup_ms);
        return {};
    }
    const vmod::Bytes answer = answer_to(request, behaviour);
    const vmod::Fault *fault = behaviour.fault;
    const vmod::Bytes sent = fault != nullptr ? fault->spoil(answer) : answer;
    log(request, outcome(answer) +
                     (fault != nullptr ? std::string(" fault: ") + fault->name : std::string()));
    if (sent.empty()) {
        return {};
    }
    return {{behaviour.delay_ms.value_or(0), sent}};
}

void Simulator::start_replay(const vmod::CaptureSteps &capture) {
    log_.line("enrolink-sim: replaying %zu requests of %s\n", capture.steps.size(),
              options_.replay_file->c_str());
    if (capture.bytes_before != 0) {
        log_.line(
            "enrolink-sim: %zu module bytes before the capture's first request are not "
            "replayed\n",
            capture.bytes_before);
    }
    replayer_.emplace(
        capture.steps, options_.on_mismatch.value_or(vmod::Replayer::OnMismatch::kRefuse),
        [this](const std::string &line) { log_.line("enrolink-sim: %s\n", line.c_str()); });
}

vmod::Bytes Simulator::answer_to(const vmod::Frame &request, const vmod::Behaviour &behaviour) {
    if (std::optional<vmod::Bytes> ruled = vmod::ruled_answer(model_, request, behaviour)) {
        return *ruled;
    }
    vmod::Bytes answer = model_.answer(request);
    if (model_.changed() && !save_store()) {
        model_.undo_change();
        answer = vmod::reply(request.msg_id, vmod::kErrNotSaved);
    }
    return answer;
}

void Simulator::log(const vmod::Frame &request, const std::string &what) const {
    if (options_.quiet) {
        return;
    }
    log_.line("enrolink-sim: %s (0x%02x) [%s] -> %s\n",
              vmod::ModuleModel::command_name(request.msg_id), request.msg_id,
              common::spaced_hex(request.data, kLoggedBytes).c_str(), what.c_str());
}

void Simulator::load_store() {
    if (options_.users_file.empty()) {
        return;
    }
    store_.emplace(options_.users_file, model_.serialise());
    for (const std::string &removed : store_->removed()) {
        log_.line("enrolink-sim: removed %s, left by a save that was cut short\n", removed.c_str());
    }
    std::string error;
    if (!model_.parse(store_->text(), &error)) {
        throw vmod::StoreError(options_.users_file + ": " + error);
    }
}

bool Simulator::save_store() {
    std::string error;
    if (!store_ || store_->save(model_.serialise(), &error)) {
        return true;
    }
    log_.line("enrolink-sim: cannot save the users, the change is undone: %s\n", error.c_str());
    return false;
}

}  // namespace vmod::program
