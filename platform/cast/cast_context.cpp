/*
 * Keeps one process-wide context in a mutex-guarded optional that the setter fills once; the
 * getter throws until then, so the setter must run first.
 */
#include "platform/cast/cast_context.h"

#include <mutex>
#include <optional>

#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"

namespace {

std::mutex gMutex;

// The shared context once it is set, guarded by gMutex; it lives as long as the process.
std::optional<CastContext>& shared() {
  static NoDestructor<std::optional<CastContext>> instance;
  return *instance;
}

}  // namespace

void CastContext::setSharedInstanceWithOptions(const CastOptions& options) {
  std::lock_guard lock(gMutex);
  // Check and emplace share one lock, so of two racing setters one installs and the other throws.
  if (shared())
    throw NSException(NSInternalInconsistencyException,
                      "CastContext: the shared instance is already set, with receiver " +
                          shared()->options().discoveryCriteria().applicationID());
  // The constructor is private, so emplace cannot build from options itself; a temporary made here
  // is moved in.
  shared().emplace(CastContext(options));
  NSLog("Cast: shared context set, receiver %@", options.discoveryCriteria().applicationID());
}

CastContext& CastContext::sharedInstance() {
  std::lock_guard lock(gMutex);
  if (!shared())
    throw NSException(NSInternalInconsistencyException,
                      "CastContext: sharedInstance used before setSharedInstanceWithOptions");
  // The reference outlives the lock; it stays valid because the optional is never refilled or
  // reset.
  return *shared();
}
