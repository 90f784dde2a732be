/*
 * Turns registered module classes into instances that scripts can call, and carries results and
 * events back to the start that owns them. Factories wait in a process-wide map until
 * NativeModuleHost::make() runs one, ties the instance to its bridge and start, and builds the
 * table of callable methods. Calls then name a method by its index in that table: synchronous ones
 * run on the caller's thread, promise ones on the host's queue. Settlements and events hold their
 * start weakly, so a module that outlives a reload cannot keep the old start alive.
 */
#include "platform/runtime/native_module.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/native_module_host.h"
#include "platform/runtime/script_start.h"

// Falls back to the signature's text before the first ':', trimmed: " setBadge :(double)n" gives
// "setBadge". A signature with nothing but blanks there gives an empty name, which make() takes as
// a reason to leave the record out.
std::string MethodRecord::exposedName() const {
  if (!scriptName.empty()) return scriptName;
  std::string_view name(nativeSignature);
  name = name.substr(0, name.find(':'));
  const char* blanks = " \t\r\n";
  size_t first = name.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(name.substr(first, name.find_last_not_of(blanks) - first + 1));
}

// --- The registry

namespace native_module_registry {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, Factory> factories;
};

// Built on first use, so that registrations from any translation unit's static initialisers find it.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool registerModule(const std::string& name, Factory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.factories.emplace(name, std::move(factory)).second)
    NSLog("Tavrel: a second native module registered as %@; the first one stays", name);
  return true;
}

// Hands out a copy of the factory, so the caller runs it after the lock is released and a factory
// may itself use the registry.
std::optional<Factory> find(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.factories.find(name);
  if (it == r.factories.end()) return std::nullopt;
  return it->second;
}

}  // namespace native_module_registry

// --- Event emitters

void EventEmitter::sendEventWithName(const std::string& name, const PropertyValue& body) {
  // Null until make() fills it in, so an event sent from a module's constructor ends in the branch
  // below.
  const std::shared_ptr<EmitterState>& state = emitter_;
  if (!state) {
    NSLog("Tavrel: event \"%@\" dropped: the emitter was not made by a running bridge", name);
    return;
  }
  if (std::find(state->supportedEvents.begin(), state->supportedEvents.end(), name) == state->supportedEvents.end()) {
    NSLog("Tavrel: %@ sent \"%@\", which is not among its supported events; dropped", state->moduleName, name);
    return;
  }
  if (std::shared_ptr<ScriptStart> start = state->start.lock()) start->sendEvent(name, body);
}

int EventEmitter::listenerCount() const { return emitter_ ? emitter_->listeners.load() : 0; }

// --- Module hosts

namespace {

// Parameters of a native signature that scripts pass: every part after a ':' except the promise
// callbacks, e.g. 1 for "setNewBundle:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject".
size_t scriptParameterCount(const std::string& signature) {
  // Only the type in parentheses decides, not the parameter's name: "add:(double)a to:(double)b"
  // gives 2, and a signature without ':' gives 0. A part with no parenthesised type still counts
  // as a parameter.
  size_t count = 0;
  for (size_t colon = signature.find(':'); colon != std::string::npos; colon = signature.find(':', colon + 1)) {
    size_t open = signature.find_first_not_of(' ', colon + 1);
    std::string type;
    if (open != std::string::npos && signature[open] == '(') {
      size_t close = signature.find(')', open);
      type = signature.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      // Lower case lets a type such as PromiseResolveBlock match "resolve" below. The unsigned
      // char matters, since tolower is undefined for negative values.
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    if (type.find("resolve") == std::string::npos && type.find("reject") == std::string::npos) ++count;
  }
  return count;
}

// Both functions share the emitter's state, so they change the very count that listenerCount()
// reads, and they hold no pointer to the module itself.
std::vector<MethodRecord> listenerBookkeeping(const std::shared_ptr<EmitterState>& state) {
  MethodRecord add;
  add.scriptName = "addListener";
  add.nativeSignature = "addListener:(NSString *)eventName";
  add.isSynchronous = true;
  add.synchronousMethod = [state](const NSArray&) {
    state->listeners.fetch_add(1);
    return PropertyValue();
  };
  MethodRecord remove;
  remove.scriptName = "removeListeners";
  remove.nativeSignature = "removeListeners:(double)count";
  remove.isSynchronous = true;
  remove.synchronousMethod = [state](const NSArray& arguments) {
    const int64_t* count = arguments.empty() ? nullptr : arguments[0].get<int64_t>();
    if (!count || *count < 0) throw std::invalid_argument("removeListeners(count) takes a number of listeners");
    int now = state->listeners.load();
    // Clamped at zero: with 3 listeners, removing 5 leaves 0, not -2. The subtraction is done in
    // 64 bits, so a huge count cannot wrap before the clamp.
    state->listeners.store(static_cast<int>(std::max<int64_t>(0, now - *count)));
    return PropertyValue();
  };
  return {std::move(add), std::move(remove)};
}

}  // namespace

NativeModuleHost::NativeModuleHost(std::string name, std::weak_ptr<ScriptStart> start)
    : name_(std::move(name)), start_(std::move(start)), queue_("tavrel " + name_) {}

NativeModuleHost::~NativeModuleHost() = default;

std::unique_ptr<NativeModuleHost> NativeModuleHost::make(const std::string& name,
                                                         const native_module_registry::Factory& factory,
                                                         ScriptBridge& bridge,
                                                         const std::shared_ptr<ScriptStart>& start) {
  std::unique_ptr<NativeModuleHost> host(new NativeModuleHost(name, start));
  host->module_ = factory();
  if (!host->module_) throw std::runtime_error("its factory made nothing");
  // The factory has already run by now, so a module's constructor cannot use bridge() or
  // bundleURL(); exportedMethods() can.
  host->module_->bridge_ = &bridge;
  host->module_->bundleURL_ = start->location();

  auto* emitter = dynamic_cast<EventEmitter*>(host->module_.get());
  if (emitter) {
    auto state = std::make_shared<EmitterState>();
    state->moduleName = name;
    // Asked once per instance; sendEventWithName() checks against this copy, so names a module
    // adds later are not accepted.
    state->supportedEvents = emitter->supportedEvents();
    state->start = start;
    emitter->emitter_ = std::move(state);
  }

  std::vector<MethodRecord> records = host->module_->exportedMethods();
  if (emitter)
    for (MethodRecord& record : listenerBookkeeping(emitter->emitter_)) records.push_back(std::move(record));
  std::set<std::string> names;
  for (MethodRecord& record : records) {
    std::string exposed = record.exposedName();
    // A record flagged synchronous that carries only a promise function counts as incomplete, and
    // the other way round.
    bool complete = record.isSynchronous ? bool(record.synchronousMethod) : bool(record.promiseMethod);
    if (exposed.empty() || !complete) {
      NSLog("Tavrel: %@: the method record \"%@\" has no name or no function of its kind; left out", name,
            record.nativeSignature);
      continue;
    }
    // A module's own method of the same name wins over the bookkeeping one, which comes later.
    if (!names.insert(exposed).second) continue;
    // Pushed in step with methods_, so one index serves both; records left out take no index. The
    // signature must be read before the record is moved from.
    host->arity_.push_back(scriptParameterCount(record.nativeSignature));
    host->methods_.push_back(std::move(record));
  }
  return host;
}

void NativeModuleHost::padArguments(size_t index, NSArray& arguments) const {
  // A script that leaves out trailing arguments passes none for them, as a null would.
  if (arguments.size() < arity_[index]) arguments.resize(arity_[index]);
}

// Bypasses the queue, so it can run while a promise method of the same instance is running there;
// a module must guard state that both kinds touch.
PropertyValue NativeModuleHost::callSynchronous(size_t index, NSArray arguments) {
  padArguments(index, arguments);
  return methods_.at(index).synchronousMethod(arguments);
}

void NativeModuleHost::callPromise(size_t index, NSArray arguments, uint64_t callId) {
  padArguments(index, arguments);
  const MethodRecord& record = methods_.at(index);
  std::string label = name_ + "." + record.exposedName();

  // Shared by the resolve and reject callbacks and all their copies, so whichever settles first
  // wins, even when two threads race.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // Captures no pointer to the host, so a module may keep a callback and call it after the host is
  // gone.
  auto deliver = [start = start_, settled, callId, label](Settlement settlement) {
    if (settled->exchange(true)) {
      NSLog("Tavrel: %@ settled its promise a second time; ignored", label);
      return;
    }
    std::shared_ptr<ScriptStart> target = start.lock();
    if (!target || !target->live()) {
      // As intended, not a fault: a reload drops what its start still had coming (reloadApp's own result).
      NSLogWithPriority(NSLogPriority::debug, "Tavrel: %@ settled after its start was torn down; dropped", label);
      return;
    }
    target->post([callId, settlement = std::move(settlement)](ScriptStart& s) { s.settle(callId, settlement); });
  };
  PromiseResolveBlock resolve = [deliver](const std::optional<PropertyValue>& value) {
    deliver(Settlement{true, value, {}, {}, std::nullopt});
  };
  PromiseRejectBlock reject = [deliver](const std::string& code, const std::string& message,
                                        const std::optional<PropertyValue>& details) {
    deliver(Settlement{false, std::nullopt, code, message, details});
  };

  // The task owns copies of what it needs. An exception becomes a rejection and does not escape
  // into the queue; if the method had already settled, that rejection is merely logged as a second
  // settlement.
  queue_.push([method = record.promiseMethod, arguments = std::move(arguments), resolve, reject, label] {
    try {
      method(arguments, resolve, reject);
    } catch (const std::exception& e) {
      reject("E_NATIVE_EXCEPTION", label + ": " + e.what(), std::nullopt);
    } catch (...) {
      reject("E_NATIVE_EXCEPTION", label + ": an unknown exception", std::nullopt);
    }
  });
}
