// The modules the service serves, by name: made from the configuration,
// and made again from a new one on reload, where only a module whose
// settings changed is started again; the others' calls go on untouched.
#ifndef ENROLINK_SERVICE_MODULE_SET_H
#define ENROLINK_SERVICE_MODULE_SET_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/config.h"
#include "service/log.h"
#include "service/module_object.h"

namespace service {

class ModuleSet {
  public:
    explicit ModuleSet(ServiceContext &context) : context_(context) {}

    // Serves the modules of `config`: a new one is made and started, a gone
    // one removed (its calls fail), one whose device or bound changed made
    // again. The lines that say what changed, to log (at the start, once
    // the service has its name: callers that read them find it).
    std::vector<LogLine> apply(const Config &config);
    void client_gone(const std::string &unique_name);
    // "3 of 3 modules online, 2 answering", for the service manager's status.
    std::string status() const;
    void clear() { modules_.clear(); }

  private:
    ServiceContext &context_;
    // Each name's counters, kept across reloads (and so made before the
    // modules and gone after them).
    std::map<std::string, Counters> counters_;
    std::map<std::string, std::unique_ptr<ModuleObject>> modules_;
};

}  // namespace service

#endif
