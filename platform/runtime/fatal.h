// The runtime's fatal path: what ends the process when a bundle cannot be loaded or its scripts fail.
//
// The layers above may hear of it before the process ends, and of each mount, through hooks they set
// (the runtime includes nothing of theirs): the bundle update code uses them to tell a start that
// crashed before it showed anything from one that crashed later, and to record why.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/ns_url.h"

// What the fatal path knows of the start it ends.
struct FatalEnd {
  std::string reason;
  std::optional<NSURL> location;  // the bundle of the start under way; none before the first began
  bool mounted = false;           // that start had mounted its root component
  int64_t msSinceMount = 0;       // mounted: the milliseconds since, on the monotonic clock
};

// Logs "Tavrel: fatal: <reason>", runs the fatal hook, flushes the standard streams and ends the
// process with kScriptFatalExitStatus, without running destructors that other threads could still
// need. When several threads end it at once, the first runs the hook and the others wait for its end;
// a fatal end inside the hook ends the process at once. Any thread.
[[noreturn]] void ScriptFatal(const std::string& reason);

// Sets the hook that ScriptFatal runs before the process ends (it must neither throw nor wait for
// another thread of the runtime), and the one told of each mount, on the script thread. Either may be
// empty. Any thread.
void ScriptSetFatalHook(std::function<void(const FatalEnd&)> hook);
void ScriptSetMountHook(std::function<void(const NSURL& location)> hook);

// The runtime's note of the start under way, for the fatal path: its bundle as it begins to run, and
// its mount. Any thread.
void ScriptNoteStartBegins(const NSURL& location);
void ScriptNoteStartMounted(const NSURL& location);
