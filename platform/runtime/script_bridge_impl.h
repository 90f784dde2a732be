// Inside a bridge: the script thread, the running start, the attached root views and the module hosts
// of ended starts whose queues are still finishing calls.
//
// Main thread: construction, the delegate question, reloads, root views coming and going, destruction.
// Script thread: running, mounting and tearing down starts. Other threads reach a bridge only through
// reload(), launchOptions(), bundleURL() and sendEvent(), which take the lock.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/script_bridge.h"

class NativeModuleHost;
class ScriptStart;
class ScriptThread;
typedef struct OpaqueJSContext* JSGlobalContextRef;

class ScriptBridge::Impl {
 public:
  // Starts the script thread. REQUIRES: main thread.
  Impl(ScriptBridge& bridge, ScriptBridgeDelegate& delegate, std::optional<NSDictionary> launchOptions);
  // Ends the running start, tears it down, joins the script thread and waits for module calls still
  // running. REQUIRES: main thread, not from a callback that the main loop runs while a reload of this
  // bridge waits for module calls.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Asks the delegate for the first location and queues the first start; no location is fatal.
  // Called once the bridge can answer the delegate's own questions. REQUIRES: main thread.
  void firstStart();

  void reload(const std::string& reason);
  std::optional<NSDictionary> launchOptions() const;
  std::optional<NSURL> bundleURL() const;

  // A root view asks for its component to be mounted at every start, and stops asking when it goes.
  // REQUIRES: main thread.
  void attachRoot(const RootView* view, std::string componentName, NSDictionary initialProperties);
  void detachRoot(const RootView* view);

  // Sends an event to the running start's scripts; dropped while none runs. Any thread.
  void sendEvent(const std::string& name, const PropertyValue& body);
  // Calls sendEvent on every bridge that exists. Any thread.
  static void sendEventToAll(const std::string& name, const PropertyValue& body);

  // A wait until this bridge has made `count` mounts, over all its starts, for benchmarks that cannot
  // turn a main loop. Any thread.
  bool waitForMountCount(uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Root {
    uint64_t id;
    std::string componentName;
    NSDictionary initialProperties;
  };

  static gboolean reloadNow(gpointer data);
  void performReload();
  // Returns once the callback of `ended` that runs, if any, has returned and every promise call the
  // start queued has run, with the start closed to modules; turns the main loop while it waits.
  // REQUIRES: main thread, `ended` has ended.
  void finishCalls(ScriptStart& ended);
  void launch(const NSURL& location, std::optional<NSDictionary> launchOptions);
  // Makes the next start's context on the script thread while this thread asks the delegate.
  void prepareContext();
  // Script thread.
  void runStart(const std::shared_ptr<ScriptStart>& start);
  void mountRoot(ScriptStart& start, const Root& root);
  // Keeps an ended start's module hosts until their queues are idle, and lets go of the idle ones.
  void releaseWhenIdle(std::vector<std::unique_ptr<NativeModuleHost>> hosts);

  ScriptBridge& bridge_;
  ScriptBridgeDelegate& delegate_;
  std::shared_ptr<ScriptThread> thread_;

  mutable std::mutex mutex_;
  std::optional<NSDictionary> launchOptions_;  // guarded
  std::optional<NSURL> location_;              // guarded
  std::shared_ptr<ScriptStart> current_;       // guarded
  guint reloadSource_ = 0;                     // guarded
  bool finishingCalls_ = false;                // guarded: a reload waits for the ended start's calls
  bool closing_ = false;                       // guarded

  // Main thread.
  uint64_t nextRootId_ = 1;
  std::map<const RootView*, uint64_t> rootIds_;

  // Script thread.
  std::vector<Root> roots_;
  std::shared_ptr<ScriptStart> running_;
  JSGlobalContextRef nextContext_ = nullptr;                   // the next start's context, fresh
  std::vector<std::unique_ptr<NativeModuleHost>> endedHosts_;  // of ended starts, until idle

  mutable std::mutex mountMutex_;
  mutable std::condition_variable mounted_;
  uint64_t mounts_ = 0;  // guarded by mountMutex_
};
