#include "platform/runtime/runtime_scripts.h"

#include <deque>
#include <mutex>

#include "platform/foundation/no_destructor.h"

namespace runtime_scripts {
namespace {

struct Registry {
  std::mutex mutex;
  std::deque<Script> scripts;  // a script stays where it is as others are added
};

// Never destroyed: a start that a script thread makes while the process exits may still read it.
Registry& registry() {
  static NoDestructor<Registry> instance;
  return *instance;
}

}  // namespace

bool registerScript(std::string url, std::string source, std::string deferred) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.scripts.push_back(Script{std::move(url), std::move(source), std::move(deferred)});
  return true;
}

std::vector<const Script*> scripts() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<const Script*> all;
  for (const Script& script : r.scripts) all.push_back(&script);
  return all;
}

}  // namespace runtime_scripts
