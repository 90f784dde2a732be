#include "platform/runtime/runtime_scripts.h"

#include <mutex>

namespace runtime_scripts {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Script> scripts;
};

// Never destroyed: a start that a script thread makes while the process exits may still read it.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

bool registerScript(std::string url, std::string source) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.scripts.push_back(Script{std::move(url), std::move(source)});
  return true;
}

std::vector<Script> scripts() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.scripts;
}

}  // namespace runtime_scripts
