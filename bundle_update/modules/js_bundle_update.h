// JsBundleUpdate: which script bundle the runtime runs, and the native module "JsBundleUpdateModule"
// through which scripts install a bundle, confirm that it works, ask which bundle is current or
// failed, and ask for a reload.
//
// Both are thin readings of the bundle record (bundle_record.h), which holds the record's keys, the
// decision of each start and the write sequences. Nothing is held in memory: every operation opens
// the record anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/status.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/native_module.h"

class JsBundleUpdate : public EventEmitter {
 public:
  // The location of the bundle to run at this start: resets the record when it was written under
  // another binary version, counts the start unless the working mark is set, and rolls back to "old"
  // when "current" has failed. Nothing when the chosen bundle has no location. Never fails: a store
  // error is logged and the selection goes on with the values it has.
  // REQUIRES: main thread, once per start or reload of the runtime.
  static std::optional<NSURL> getBundleURL();

  // What the runtime's fatal path tells the updater before the process ends (the selection sets it as
  // the fatal path's hook): the end goes into the start history, where the next start's crash rules
  // read it, and no working mark is written after it. Any thread; never throws.
  static void fatalEnd(const FatalEnd& end);

  // The built-in bundle, the package resource main.jsbundle; nothing when the package lacks it.
  static std::optional<NSURL> originalGetBundleURL();

  // True when a bundle with this "retry" value has been started too often without a working mark.
  static bool isCurrentFailed(int64_t retry);

  // The location a bundle name forms: the built-in bundle for "default", otherwise
  // Documents/bundles/<name>/index.ios.bundle. Nothing for an absent name or one that forms no location.
  static std::optional<NSURL> bundleURLForName(const std::optional<std::string>& name);

  // Ok when `name` can form a location (it must be exactly one path component); else why not.
  static Status checkBundleName(std::string_view name);

  // The module. Promise methods run on the module's queue, getBinaryVersion on the script thread.
  std::vector<MethodRecord> exportedMethods() override;
  std::vector<std::string> supportedEvents() override { return {}; }

  // Asks the runtime to reload with the reason "Update Bundle", then resolves with 1.
  void reloadApp(PromiseResolveBlock resolve, PromiseRejectBlock reject);
  // The shell binary version, "1.0.0".
  std::string getBinaryVersion();
  // The old name when the current bundle has failed, otherwise the current name.
  void getCurrent(PromiseResolveBlock resolve, PromiseRejectBlock reject);
  // The current name when it has failed, otherwise no value.
  void getCurrentFailed(PromiseResolveBlock resolve, PromiseRejectBlock reject);
  // Writes the working mark when the running bundle is the current one; otherwise logs why not.
  void markCurrentWorking(PromiseResolveBlock resolve, PromiseRejectBlock reject);
  // Installs `name` as the current bundle, to run from the next start or reload on.
  void setNewBundle(const std::optional<std::string>& name, PromiseResolveBlock resolve, PromiseRejectBlock reject);
};
