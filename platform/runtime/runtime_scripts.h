// Scripts that every start evaluates after the runtime's prelude and before its bundle, each in the
// global object: web globals that native modules back (fetch, for one). A library registers its
// script at program load, as modules register with TAVREL_EXPORT_MODULE; a script that throws ends
// the start through the fatal path, as the prelude would.
//
// A script may come in two parts, so that a start that never uses it does not pay for parsing all of
// it: the part that runs at every start, and a deferred part. The first then runs as the body of a
// function whose one parameter, `deferred`, is a function that evaluates the deferred part (under the
// URL `url` + "/deferred") and returns its completion value; it is up to the script to call it once
// and keep what it gives.
#pragma once

#include <string>
#include <vector>

namespace runtime_scripts {

struct Script {
  std::string url;  // the source URL its frames show, e.g. "tavrel:fetch"
  std::string source;
  std::string deferred;  // the deferred part; empty when there is none
};

// Registers a script. Returns true, so it can initialise a static. Any thread.
bool registerScript(std::string url, std::string source, std::string deferred = {});
// The scripts in the order they were registered, each kept for the life of the process. Any thread.
std::vector<const Script*> scripts();

}  // namespace runtime_scripts
