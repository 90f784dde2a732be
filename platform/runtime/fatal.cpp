#include "platform/runtime/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/script_bridge.h"

void ScriptFatal(const std::string& reason) {
  NSLog("Tavrel: fatal: %@", reason);
  std::fflush(nullptr);
  ::_exit(kScriptFatalExitStatus);
}
