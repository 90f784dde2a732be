// The native module "BundleHistoryModule": the start history (start_history.h) for scripts, so that an
// application can tell its own server which update failed, how and when, and what runs now.
//
//   getStarts(count)      the last `count` starts (all that are kept when it is absent), oldest first
//   getLastFailure(name)  the newest start of the bundle `name` ("default": the built-in one; absent:
//                         any bundle) that ended through the fatal path, or no value
//
// A start is an object: {id, time, binaryVersion, pid, reload, why, trial, retry, bundle, current,
// from, location, outcome, mounted, confirmed, confirmedInPlace, fatal, reason, position}, absent
// values null; start_history.h says what each means.
#pragma once

#include "platform/runtime/native_module.h"

class BundleHistory : public NativeModule {
 public:
  std::vector<MethodRecord> exportedMethods() override;

  void getStarts(const PropertyValue& count, PromiseResolveBlock resolve, PromiseRejectBlock reject);
  void getLastFailure(const PropertyValue& name, PromiseResolveBlock resolve, PromiseRejectBlock reject);
};
