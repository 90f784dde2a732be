// One start of the script application: a fresh global context on the script thread, the bundle
// evaluated in it, its timers, its native module instances and its pending promise calls. A start
// ends when its bridge reloads or goes; from then on nothing of it reaches scripts any more, and its
// teardown on the script thread releases every engine value before the context.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/property_list.h"
#include "platform/runtime/js_value.h"

class NativeModuleHost;
class ScriptBridge;
class ScriptThread;

// How a native promise method settled its call.
struct Settlement {
  bool fulfilled = true;
  std::optional<PropertyValue> value;  // fulfilled: the value, or none for undefined
  std::string code, message;           // rejected
  std::optional<PropertyValue> details;
};

class ScriptStart : public std::enable_shared_from_this<ScriptStart> {
 public:
  // `bundleFolder`: below it the bundle file is read without following a link; empty for none.
  ScriptStart(ScriptBridge& bridge, std::shared_ptr<ScriptThread> thread, NSURL location, std::string bundleFolder,
              std::optional<NSDictionary> launchOptions);
  ~ScriptStart();
  ScriptStart(const ScriptStart&) = delete;
  ScriptStart& operator=(const ScriptStart&) = delete;

  // --- Any thread.

  // False from the moment the start has ended.
  bool live() const { return live_.load(std::memory_order_acquire); }
  // Ends the start: from now on its settlements, events and timers are dropped.
  void end() { live_.store(false, std::memory_order_release); }
  const NSURL& location() const { return location_; }
  ScriptBridge& bridge() const { return bridge_; }

  // Runs `task` on the script thread, unless the start has ended or lost its context by then.
  void post(std::function<void(ScriptStart&)> task);
  // Delivers `body` to the scripts' listeners of `name`; dropped once the start has ended.
  void sendEvent(const std::string& name, const PropertyValue& body);
  // For a start that has ended: once the callback of it that runs, if any, has returned, closes it to
  // native modules (a later call, such as one from a callback that the engine itself schedules,
  // throws), and then runs `finished` once every promise call it queued has run: before this returns
  // when none runs or waits, else on the thread that finishes the last.
  void finishCalls(std::function<void()> finished);

  // --- Script thread.

  // Makes the context, or takes `context` (made for this start, nothing run in it yet), and evaluates
  // the bundle; a bundle that cannot be read or that throws ends the process through the fatal path.
  // Does nothing for a start that has already ended, but release `context`.
  void run(JSGlobalContextRef context = nullptr);
  bool loaded() const { return loaded_; }
  // Mounts the component registered under `name` with `properties`, once per start and root view.
  // A name the bundle did not register is fatal. Returns true when it mounted now.
  bool mount(uint64_t rootId, const std::string& name, const NSDictionary& properties);
  // Hands a settlement to the script's pending call `callId`.
  void settle(uint64_t callId, const Settlement& settlement);
  // Ends the start and releases its timers, its engine values and its context; returns the module
  // hosts, whose queues may still be finishing calls.
  std::vector<std::unique_ptr<NativeModuleHost>> tearDown();

 private:
  using NativeMethod = JSValueRef (ScriptStart::*)(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  template <NativeMethod method>
  static JSValueRef nativeEntry(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject, size_t argc,
                                const JSValueRef argv[], JSValueRef* exception) noexcept;
  static JSClassRef nativeClass();
  static JSValueRef unhandledRejection(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject, size_t argc,
                                       const JSValueRef argv[], JSValueRef* exception) noexcept;
  static gboolean timerFired(gpointer data);

  // The functions of the `native` object that the prelude uses.
  JSValueRef nativeLog(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  JSValueRef nativeSchedule(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  JSValueRef nativeCancel(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  JSValueRef nativeModuleMethods(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  JSValueRef nativeCallSync(JSContextRef, size_t, const JSValueRef[], JSValueRef*);
  JSValueRef nativeCallAsync(JSContextRef, size_t, const JSValueRef[], JSValueRef*);

  // A callback of this start on the script thread: run, mount, a posted task, a timer. None begins
  // once the start has ended; finishCalls waits for the one under way.
  class Callback;
  class ModuleCall;
  bool enter();
  void leave();
  void closeNow();  // REQUIRES: gate_ held

  void install();
  // Calls the prelude's function `name`; an exception ends the process, described with `what`.
  JSValueRef callRuntime(const char* name, std::initializer_list<JSValueRef> arguments, const std::string& what);
  bool fireTimer(int64_t id);
  void forgetTimer(int64_t id);
  NativeModuleHost& host(JSContextRef ctx, JSValueRef name);

  ScriptBridge& bridge_;
  const std::shared_ptr<ScriptThread> thread_;
  const NSURL location_;
  const std::string bundleFolder_;
  std::atomic<bool> live_{true};

  // Between the script thread and the thread that ends the start. The script thread writes modules_
  // only while it holds the gate; it may read it without.
  std::mutex gate_;
  int callbacks_ = 0;               // guarded: callbacks and synchronous native calls under way
  bool closing_ = false;            // guarded: finishCalls was called
  bool closed_ = false;             // guarded: no native module any more
  std::function<void()> finished_;  // guarded

  // Script thread only.
  std::optional<NSDictionary> launchOptions_;
  JSGlobalContextRef context_ = nullptr;
  js::Protected runtime_;  // what the prelude returned
  bool loaded_ = false;
  std::map<int64_t, GSource*> timers_;
  std::map<std::string, std::unique_ptr<NativeModuleHost>> modules_;
  std::set<uint64_t> mounted_;
};
