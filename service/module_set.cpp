#include "service/module_set.h"

#include <vector>

#include "common/text.h"

namespace service {

namespace {

bool same_settings(const ModuleConfig &a, const ModuleConfig &b) {
    return a.device == b.device && a.queue == b.queue && a.probe_seconds == b.probe_seconds;
}

}  // namespace

std::vector<LogLine> ModuleSet::apply(const Config &config) {
    std::vector<LogLine> said;
    std::map<std::string, const ModuleConfig *> wanted;
    for (const ModuleConfig &module : config.modules) {
        wanted.emplace(module.name, &module);
    }
    for (auto it = modules_.begin(); it != modules_.end();) {
        const auto found = wanted.find(it->first);
        if (found == wanted.end() || !same_settings(it->second->config(), *found->second)) {
            const bool gone = found == wanted.end();
            said.push_back(
                {"enrolinkd: " + std::string(gone ? "no longer serving " : "changed: ") + it->first,
                 Event::kReload,
                 {it->first, it->second->config().device, std::nullopt}});
            it->second->retire(it->first + (gone ? " is no longer served" : "'s settings changed") +
                               ": the service's configuration was reloaded");
            it = modules_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<ModuleObject *> started;
    for (const ModuleConfig &module : config.modules) {
        if (modules_.count(module.name) != 0) {
            continue;
        }
        auto object = std::make_unique<ModuleObject>(context_, module, counters_[module.name]);
        started.push_back(object.get());
        modules_.emplace(module.name, std::move(object));
    }
    for (ModuleObject *module : started) {
        module->start();
        said.push_back({"enrolinkd: serving " + module->name() + " (" +
                            common::quoted(module->config().device) + ") at " + module->path(),
                        Event::kStarted,
                        {module->name(), module->config().device, std::nullopt}});
    }
    return said;
}

void ModuleSet::client_gone(const std::string &unique_name) {
    for (auto &[name, module] : modules_) {
        module->client_gone(unique_name);
    }
}

std::string ModuleSet::status() const {
    size_t online = 0;
    size_t answering = 0;
    for (const auto &[name, module] : modules_) {
        online += module->online() ? 1 : 0;
        answering += module->answering() ? 1 : 0;
    }
    return std::to_string(online) + " of " + std::to_string(modules_.size()) +
           (modules_.size() == 1 ? " module" : " modules") + " online, " +
           std::to_string(answering) + " answering";
}

}  // namespace service
