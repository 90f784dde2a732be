// Native modules: C++ objects that scripts reach by name.
//
// A module class registers itself at program load with TAVREL_EXPORT_MODULE(Class), under the script
// name "<Class>Module". The runtime makes an instance the first time a start's scripts use the module,
// and a fresh one for every start after a reload. The instance describes its methods by method records.
//
// Promise methods run one at a time, in order of arrival, on the instance's own serial queue, and settle
// the script's promise through exactly one of their two callbacks, once: a second settlement is ignored
// and logged, and a settlement that arrives after its start was torn down (a reload) is dropped.
// Synchronous methods run on the script thread and return their value directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/property_list.h"

class ScriptBridge;

// resolve: one value, or none (the script's promise is fulfilled with undefined).
using PromiseResolveBlock = std::function<void(const std::optional<PropertyValue>& value)>;
// reject: a code, a message and an optional error object; the script sees an Error with `code` and
// `message` set to these.
using PromiseRejectBlock =
    std::function<void(const std::string& code, const std::string& message, const std::optional<PropertyValue>& error)>;

struct MethodRecord {
  // The name scripts call; empty means the native name up to its first ':' (or all of it).
  std::string scriptName;
  // The native method's signature, e.g. "setNewBundle:(NSString *)name resolver:(resolve)resolve
  // rejecter:(reject)reject".
  std::string nativeSignature;
  bool isSynchronous = false;
  // Exactly one of these is set, matching isSynchronous. Arguments are the script's, converted; those
  // a script leaves out, up to the parameters the native signature names, come as none.
  std::function<void(const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject)> promiseMethod;
  std::function<PropertyValue(const NSArray& arguments)> synchronousMethod;

  // The script name this record is exposed under.
  std::string exposedName() const;
};

class NativeModule {
 public:
  virtual ~NativeModule() = default;

  // The methods this module exposes to scripts.
  virtual std::vector<MethodRecord> exportedMethods() = 0;

  // The bridge that made this instance, and the location its start was loaded from. Set before any
  // method runs; both are safe to read from any thread.
  ScriptBridge& bridge() const { return *bridge_; }
  const std::optional<NSURL>& bundleURL() const { return bundleURL_; }

  // Gives an instance made outside a runtime the location its start would have, for tests that call
  // its methods directly. The runtime sets it itself for the instances it makes.
  void setBundleURLForTesting(std::optional<NSURL> url) { bundleURL_ = std::move(url); }

 private:
  friend class NativeModuleHost;
  ScriptBridge* bridge_ = nullptr;
  std::optional<NSURL> bundleURL_;
};

// A module that can send events to the running scripts. Besides its own methods it exposes the two
// listener-bookkeeping methods every emitter has: addListener(eventName) and removeListeners(count).
class EventEmitter : public NativeModule {
 public:
  // The event names this module may send.
  virtual std::vector<std::string> supportedEvents() = 0;

  // Sends `name` with `body` to the listeners of the start this instance belongs to. Any thread;
  // dropped once that start is torn down, and dropped with a log line when `name` is not among
  // supportedEvents().
  void sendEventWithName(const std::string& name, const PropertyValue& body);

  // How many listeners scripts have added and not removed.
  int listenerCount() const;

 private:
  friend class NativeModuleHost;
  std::shared_ptr<struct EmitterState> emitter_;
};

namespace native_module_registry {
using Factory = std::function<std::unique_ptr<NativeModule>()>;
// Registers a module class under its script name. Returns true, so it can initialise a static.
bool registerModule(const std::string& name, Factory factory);
}  // namespace native_module_registry

#define TAVREL_EXPORT_MODULE(Class)                                                     \
  static const bool Class##_module_registered = native_module_registry::registerModule( \
      #Class "Module", [] { return std::unique_ptr<NativeModule>(new Class()); })
