// What enrolink-sim answers: each request from the device thread, one at a
// time, as the module model and the scenario's rules say, or as a capture
// being replayed has it; the rules change from the control socket on the
// main thread. A line for each request goes to the log, which never holds
// up an answer.
#ifndef ENROLINK_SIM_SIMULATOR_H
#define ENROLINK_SIM_SIMULATOR_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sim/log.h"
#include "sim/module_model.h"
#include "sim/options.h"
#include "sim/replay.h"
#include "sim/scenario.h"
#include "sim/store.h"
#include "sim/virtual_module.h"

namespace vmod::program {

class Simulator {
  public:
    // Called on the device thread when a rule hangs up the line.
    using HangUp = std::function<void(int back_after_ms)>;

    // Throws vmod::StoreError when the --users store cannot be used.
    Simulator(const Options &options, Log *log, HangUp hang_up);

    // A statement of the control connection numbered `client`. Throws
    // vmod::ScenarioError for a rule during a replay or past a bound.
    void apply(const vmod::Statement &statement, uint64_t client);

    // The answer to `request`, on the device thread.
    vmod::Script handle(const vmod::Frame &request);

  private:
    void start_replay(const vmod::CaptureSteps &capture);
    vmod::Bytes answer_to(const vmod::Frame &request, const vmod::Behaviour &behaviour);
    void log(const vmod::Frame &request, const std::string &what) const;
    void load_store();
    bool save_store();

    Options options_;
    vmod::ModuleModel model_;
    std::optional<vmod::StoreFile> store_;
    Log &log_;
    HangUp hang_up_;
    std::mutex mutex_;  // over scenario_
    vmod::Scenario scenario_;
    std::optional<vmod::Replayer> replayer_;
};

}  // namespace vmod::program

#endif
