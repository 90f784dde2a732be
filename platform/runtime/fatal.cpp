#include "platform/runtime/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/script_bridge.h"

void ScriptFatal(const std::string& reason) {
  NSLogDetails details;
  details.priority = NSLogPriority::error;
  details.reason = reason;
  NSLogv(details, "Tavrel: fatal: %@", {reason});
  std::fflush(nullptr);
  ::_exit(kScriptFatalExitStatus);
}
