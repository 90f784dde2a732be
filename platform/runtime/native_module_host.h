// What the runtime keeps for each native module: the registry behind TAVREL_EXPORT_MODULE, the event
// emitter's bookkeeping, and the host that owns one instance of one start with its serial queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/native_module.h"
#include "platform/runtime/serial_queue.h"

class ScriptStart;

namespace native_module_registry {
// The factory registered under `name`, or nothing. Any thread.
std::optional<Factory> find(const std::string& name);
}  // namespace native_module_registry

// Behind every EventEmitter that a start made: where its events go and how many listeners scripts
// have added.
struct EmitterState {
  std::string moduleName;
  std::vector<std::string> supportedEvents;
  std::weak_ptr<ScriptStart> start;
  std::atomic<int> listeners{0};
};

// One module instance of one start, its method records and its serial queue.
class NativeModuleHost {
 public:
  // Makes the instance for `start` and reads its method records; an event emitter gets the two
  // listener-bookkeeping methods besides its own. Throws what the factory or the module throws.
  // REQUIRES: script thread.
  static std::unique_ptr<NativeModuleHost> make(const std::string& name, const native_module_registry::Factory& factory,
                                                ScriptBridge& bridge, const std::shared_ptr<ScriptStart>& start);
  // Lets the calls already queued run (their settlements are dropped once the start has ended), then
  // destroys the instance. Blocks while a promise method runs.
  ~NativeModuleHost();
  NativeModuleHost(const NativeModuleHost&) = delete;
  NativeModuleHost& operator=(const NativeModuleHost&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<MethodRecord>& methods() const { return methods_; }

  // Runs a synchronous method and returns its value. Throws what the method throws.
  // REQUIRES: script thread.
  PropertyValue callSynchronous(size_t index, NSArray arguments);
  // Queues a promise method; its one settlement goes to call `callId` of the start. Throws
  // std::system_error when the queue cannot start its thread. REQUIRES: script thread.
  void callPromise(size_t index, NSArray arguments, uint64_t callId);
  // True when no call waits or runs. Any thread.
  bool idle() const { return queue_.idle(); }
  // Runs `callback` on the queue once no call waits or runs, and returns true; false, keeping
  // nothing, when none does now. Any thread.
  bool whenIdle(std::function<void()> callback) { return queue_.whenIdle(std::move(callback)); }

 private:
  NativeModuleHost(std::string name, std::weak_ptr<ScriptStart> start);
  void padArguments(size_t index, NSArray& arguments) const;

  std::string name_;
  std::weak_ptr<ScriptStart> start_;
  std::unique_ptr<NativeModule> module_;
  std::vector<MethodRecord> methods_;
  std::vector<size_t> arity_;  // parameters before the promise callbacks, by method
  // Last: it is joined first, while the instance its calls use still exists.
  SerialQueue queue_;
};
