// Scripts that every start evaluates after the runtime's prelude and before its bundle, each in the
// global object: web globals that native modules back (fetch, for one). A library registers its
// script at program load, as modules register with TAVREL_EXPORT_MODULE; a script that throws ends
// the start through the fatal path, as the prelude would.
#pragma once

#include <string>
#include <vector>

namespace runtime_scripts {

struct Script {
  std::string url;  // the source URL its frames show, e.g. "tavrel:fetch"
  std::string source;
};

// Registers a script. Returns true, so it can initialise a static. Any thread.
bool registerScript(std::string url, std::string source);
// The scripts in the order they were registered. Any thread.
std::vector<Script> scripts();

}  // namespace runtime_scripts
