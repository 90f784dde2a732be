/*
 * Keeps one cast context for the process behind a mutex: it is set once, with a log line naming
 * its receiver, and handed out by reference from then on, so the set must come before the first
 * get; a second set or an early get raises an NSException.
 */
#include "platform/cast/cast_context.h"

#include <memory>
#include <mutex>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"

namespace {

std::mutex gMutex;
// Never destroyed: the shared context lives as long as the process.
CastContext* gShared = nullptr;

}  // namespace

void CastContext::setSharedInstanceWithOptions(const CastOptions& options) {
  std::lock_guard lock(gMutex);
  if (gShared != nullptr)
    throw NSException(NSInternalInconsistencyException,
                      "CastContext: the shared instance is already set, with receiver " +
                          gShared->options().discoveryCriteria().applicationID());
  gShared = new CastContext(options);
  NSLog("Cast: shared context set, receiver %@", options.discoveryCriteria().applicationID());
}

CastContext& CastContext::sharedInstance() {
  std::lock_guard lock(gMutex);
  if (gShared == nullptr)
    throw NSException(NSInternalInconsistencyException,
                      "CastContext: sharedInstance used before setSharedInstanceWithOptions");
  // The lock covers only the pointer: the caller goes on using the context after it is released.
  return *gShared;
}
