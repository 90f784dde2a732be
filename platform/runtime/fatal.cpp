/*
 * Keeps one mutex-guarded record of the current start and two hooks. A start's beginning clears
 * the mounted flag, its first matching mount sets flag and time, and a fatal end hands a snapshot
 * of them to its hook. Hooks are copied under the lock but called after its release, so they can
 * call back in here without deadlock.
 */
#include "platform/runtime/fatal.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_log.h"
#include "platform/runtime/script_bridge.h"

namespace {

struct Notes {
  std::mutex mutex;
  std::function<void(const FatalEnd&)> fatalHook;
  std::function<void(const NSURL&)> mountHook;
  std::optional<NSURL> location;
  bool mounted = false;
  gint64 mountedAt = 0;  // monotonic microseconds
};

Notes& notes() {
  static NoDestructor<Notes> instance;  // the fatal path may run while the process exits
  return *instance;
}

}  // namespace

void ScriptFatal(const std::string& reason) {
  NSLogDetails details;
  details.priority = NSLogPriority::error;
  details.reason = reason;
  NSLogv(details, "Tavrel: fatal: %@", {reason});
  static std::atomic<bool> ending{false};
  // Never cleared: a fatal end raised inside the hook skips the endless wait below and goes
  // straight to the exit.
  thread_local bool inHook = false;
  if (!inHook) {
    inHook = true;
    if (ending.exchange(true)) {
      // Another thread is ending the process and records its own reason first.
      for (;;) ::pause();
    }
    FatalEnd end;
    std::function<void(const FatalEnd&)> hook;
    {
      Notes& n = notes();
      std::lock_guard lock(n.mutex);
      hook = n.fatalHook;
      // Microseconds become milliseconds: mounted at 2,000,000 and now 3,500,000 gives 1500.
      end = {reason, n.location, n.mounted, n.mounted ? (g_get_monotonic_time() - n.mountedAt) / 1000 : 0};
    }
    if (hook) {
      try {
        hook(end);
      } catch (...) {
        NSLog("Tavrel: the fatal path's hook failed; ending all the same");
      }
    }
  }
  std::fflush(nullptr);
  ::_exit(kScriptFatalExitStatus);
}

void ScriptSetFatalHook(std::function<void(const FatalEnd&)> hook) {
  std::lock_guard lock(notes().mutex);
  notes().fatalHook = std::move(hook);
}

void ScriptSetMountHook(std::function<void(const NSURL&)> hook) {
  std::lock_guard lock(notes().mutex);
  notes().mountHook = std::move(hook);
}

void ScriptNoteStartBegins(const NSURL& location) {
  std::lock_guard lock(notes().mutex);
  notes().location = location;
  // The old mountedAt may stay, since it is read only while mounted is true.
  notes().mounted = false;
}

void ScriptNoteStartMounted(const NSURL& location) {
  std::function<void(const NSURL&)> hook;
  {
    Notes& n = notes();
    std::lock_guard lock(n.mutex);
    // A repeated mount keeps the first time and another location's changes nothing, yet the hook
    // hears of both.
    if (n.location == location && !n.mounted) {
      n.mounted = true;
      n.mountedAt = g_get_monotonic_time();
    }
    hook = n.mountHook;
  }
  if (hook) hook(location);
}
