// What every start sets up around its bundle beyond the runtime's own prelude, registered at program
// load by the libraries that provide it (the web globals and fetch, in platform/web/), as modules
// register with TAVREL_EXPORT_MODULE: the runtime knows none of them by name.
//
// A start calls every installer before the prelude (native set-up of the global object) and
// evaluates every script after it, each in the global object, in the order they were registered. A
// script or installer that throws ends the start through the fatal path, as the prelude would.
//
// Scripts are parsed lazily, one way for all: whatever a start does not need at once is a Part, text
// kept as it is until the first use asks `evaluate` for it, so that a start that never uses it pays
// neither for parsing nor for running it. A script's part that runs at every start only stands for
// what it makes; its deferred part holds the rest. The script's part then runs as the body of a
// function whose one parameter, `deferred`, evaluates the deferred part (under the URL `url` +
// "/deferred") and returns its completion value each time it is called; it is up to the script to
// call it once and keep what it gives. The web globals' groups are parts too, which their installer
// evaluates on the first read of one of their names (platform/web/web_core.h).
//
// REQUIRES: evaluate, install and run on the script thread of `ctx`; registering and listing any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The engine's types, as its JSBase.h declares them: modules register here without its headers.
typedef const struct OpaqueJSContext* JSContextRef;
typedef struct OpaqueJSContext* JSGlobalContextRef;
typedef const struct OpaqueJSValue* JSValueRef;
typedef struct OpaqueJSValue* JSObjectRef;

namespace runtime_scripts {

// Script text evaluated on its first use: its frames show `url` and count lines from `line`. The
// text and the URL stay for the life of the process.
struct Part {
  std::string_view text;
  std::string_view url;
  int line = 1;
};

// Evaluates `part` with `thisObject` as `this` (the global object for null): its completion value, or
// null with `exception` set.
JSValueRef evaluate(JSContextRef ctx, const Part& part, JSObjectRef thisObject, JSValueRef* exception);

struct Script {
  std::string url;  // the source URL its frames show, e.g. "tavrel:fetch"
  std::string source;
  std::string deferred;     // the deferred part; empty when there is none
  std::string deferredURL;  // url + "/deferred"
};

// Registers a script. Returns true, so it can initialise a static. Any thread.
bool registerScript(std::string url, std::string source, std::string deferred = {});
// The scripts in the order they were registered, each kept for the life of the process. Any thread.
std::vector<const Script*> scripts();

// Native set-up of a start's global object, before its prelude runs.
using Installer = void (*)(JSGlobalContextRef ctx);
// Registers an installer. Returns true, so it can initialise a static. Any thread.
bool registerInstaller(Installer installer);

// Calls every installer on `ctx`, in the order they were registered.
void install(JSGlobalContextRef ctx);
// Runs `script` in the global object of `ctx`: nothing, or the exception it threw.
JSValueRef run(JSGlobalContextRef ctx, const Script& script);

}  // namespace runtime_scripts
