// The script runtime: a bridge that runs a script bundle on JavaScriptCore, and the root view that
// mounts the bundle's root component.
//
// Threads: the main thread (GLib's default main context) asks the delegate for the bundle location and
// carries out reloads; one script thread owns the engine and runs every script callback; each native
// module instance has a serial queue for its promise methods. Hand-offs go through queues.
//
// A start: the bridge asks its delegate for the bundle location (main thread), then on the script
// thread makes a fresh global context, reads and evaluates the bundle as a classic script, and mounts
// the root component once a root view is attached. A bundle that is missing or unreadable, a syntax
// error, or an uncaught exception during evaluation or in a later callback ends the process through the
// fatal path: one log line with the reason, then exit status kScriptFatalExitStatus.
#pragma once

#include <sysexits.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/property_list.h"
#include "platform/uikit/ui_application.h"
#include "platform/uikit/ui_kit.h"

inline constexpr int kScriptFatalExitStatus = EX_SOFTWARE;  // 70

class ScriptBridge;

class ScriptBridgeDelegate {
 public:
  virtual ~ScriptBridgeDelegate() = default;
  // The location of the bundle to run at this start. Asked on the main thread at every start and
  // reload. Nothing at the first start is fatal; nothing at a reload keeps the previous location.
  virtual std::optional<NSURL> bundleURLForBridge(ScriptBridge& bridge) = 0;
  // The folder below which a start reads its bundle file without following any symbolic link, not even
  // for the folders on the way (see ReadBundleFile), so that a link there cannot lead a start to any file
  // at all; empty for none. Asked on the main thread with every location.
  virtual std::string bundleFolderForBridge(ScriptBridge& /*bridge*/) { return {}; }
};

class ScriptBridge {
 public:
  // Creates the bridge and its first start: asks `delegate` for the location before it returns.
  // The delegate must outlive the bridge. REQUIRES: main thread.
  ScriptBridge(ScriptBridgeDelegate& delegate, std::optional<NSDictionary> launchOptions);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Reloads the script application; callable from any thread. Settlements of the running start are
  // dropped from this call on; the new start happens on the main thread after the current call has
  // returned, behind this same bridge, without the launch options. Its delegate question waits until
  // every promise call that the running start queued has run (the main loop turns meanwhile); a
  // reload asked for while it waits is the same reload.
  void reload(const std::string& reason);

  // The launch options of the first start; absent from the first reload on.
  std::optional<NSDictionary> launchOptions() const;

  // The location the running start was loaded from. Callable from any thread.
  std::optional<NSURL> bundleURL() const;

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The view that shows a root component. It owns its bridge and mounts the component, with its initial
// properties, once the bundle has loaded and again after every reload. A component name the bundle did
// not register is fatal. REQUIRES: main thread.
class RootView : public UIView {
 public:
  RootView(std::shared_ptr<ScriptBridge> bridge, std::string moduleName, NSDictionary initialProperties);
  // Stops the mounting at later starts.
  ~RootView() override;
  const std::shared_ptr<ScriptBridge>& bridge() const { return bridge_; }
  const std::string& moduleName() const { return moduleName_; }

 private:
  std::shared_ptr<ScriptBridge> bridge_;
  std::string moduleName_;
};

// Hands incoming links to the running scripts as open-URL events ("url", with the body {url}).
class LinkForwarder {
 public:
  // Sends the URL to the scripts of every live bridge. Returns true.
  static bool openURL(UIApplication& application, const NSURL& url, const NSDictionary& options);
  // A web-browsing activity is sent as its web page URL; any other type is not passed on. Returns true.
  static bool continueUserActivity(UIApplication& application, const NSUserActivity& userActivity,
                                   const UIRestorationHandler& restorationHandler);
};
