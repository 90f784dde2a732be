// The runtime's fatal path: what ends the process when a bundle cannot be loaded or its scripts fail.
#pragma once

#include <string>

// Logs "Tavrel: fatal: <reason>", flushes the standard streams and ends the process with
// kScriptFatalExitStatus at once, without running destructors that other threads could still need.
// Any thread.
[[noreturn]] void ScriptFatal(const std::string& reason);
