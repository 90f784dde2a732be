// Work handed to the process's default main context (the shell's main loop, or the loop a tool or a
// test turns).
#pragma once

#include <functional>

// Runs `task` on the default main context, later: never within the caller, even on the main thread.
// Any thread. A task that never runs (the loop is never turned again) is destroyed with the context.
void RunLater(std::function<void()> task);
