/*
 * Runs one launch of a script bundle in its own JavaScriptCore global context, from setting that
 * context up to releasing it. run() calls install() to put the native object and the prelude in
 * place and then evaluates the bundle; later mounts, events, settlements and timers enter scripts
 * through callRuntime, and scripts come back through nativeEntry to the native methods. The
 * context, the runtime object and the timers belong to the script thread, while gate_ guards the
 * count of running callbacks and module calls. At a reload the start is ended first, finishCalls
 * then waits for that count to reach zero and for busy modules, and tearDown releases what is left
 * on the script thread.
 */
#include "platform/runtime/script_start.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/bundle_file.h"
#include "platform/runtime/fatal.h"
#include "platform/runtime/native_module_host.h"
#include "platform/runtime/runtime_prelude.h"
#include "platform/runtime/runtime_scripts.h"
#include "platform/runtime/script_thread.h"

namespace {

// The data of one timer's GSource, which owns it and deletes it through its destroy notify.
// `start` is a plain pointer, so the source has to be destroyed before the start goes; tearDown
// does that for those still pending.
struct TimerRef {
  ScriptStart* start;
  int64_t id;
};

// Called before a native method reads argv, which holds just argc values. The throw becomes a
// script error in nativeEntry.
void requireArguments(size_t argc, size_t needed, const char* function) {
  if (argc < needed)
    throw std::invalid_argument(std::string(function) + " needs " + std::to_string(needed) + " arguments");
}

}  // namespace

// Counts a callback of the start while it runs; enters nothing once the start has ended.
class ScriptStart::Callback {
 public:
  // Whether the start was entered is remembered, so that a refused callback does not lower a count
  // it never raised. Test the object before touching scripts.
  explicit Callback(ScriptStart& start) : start_(start), entered_(start.enter()) {}
  ~Callback() {
    if (entered_) start_.leave();
  }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  ScriptStart& start_;
  bool entered_;
};

// Touches no engine state, since it runs on the thread that launches the start; the context
// arrives with run() on the script thread.
ScriptStart::ScriptStart(ScriptBridge& bridge, std::shared_ptr<ScriptThread> thread, NSURL location,
                         std::string bundleFolder, std::optional<NSDictionary> launchOptions)
    : bridge_(bridge),
      thread_(std::move(thread)),
      location_(std::move(location)),
      bundleFolder_(std::move(bundleFolder)),
      launchOptions_(std::move(launchOptions)) {}

ScriptStart::~ScriptStart() {
  // Engine values can only go on the script thread; the bridge tears every start down there first.
  if (context_) NSLog("Tavrel: a start went without its teardown; its context stays behind");
}

// The early test spares queuing a task for an ended start. It is not enough alone, because the
// start can end while the task waits, so Callback asks again on the script thread. The task also
// needs a context: there is none before run() or after tearDown. The captured shared pointer keeps
// the start alive until the task has gone.
void ScriptStart::post(std::function<void(ScriptStart&)> task) {
  if (!live()) return;
  thread_->post([self = shared_from_this(), task = std::move(task)] {
    Callback callback(*self);
    if (callback && self->context_) task(*self);
  });
}

void ScriptStart::sendEvent(const std::string& name, const PropertyValue& body) {
  post([name, body](ScriptStart& start) {
    JSContextRef ctx = start.context_;
    JSValueRef exception = nullptr;
    // A null value means the conversion failed, so a body of none is turned into undefined first.
    // A failed conversion costs just this event, whereas a listener that throws ends the process
    // in callRuntime.
    JSValueRef value = body.isNone() ? JSValueMakeUndefined(ctx) : js::fromPropertyValue(ctx, body, &exception);
    if (!value) {
      NSLog("Tavrel: event \"%@\" dropped: %@", name, js::describeException(ctx, exception));
      return;
    }
    start.callRuntime("emit", {js::makeString(ctx, name), value}, "a listener of \"" + name + "\"");
  });
}

// Takes over the caller's reference to `context`: a start that ended while it was queued releases
// it at once, otherwise tearDown does. Null makes a new context here. A refused run leaves loaded_
// false, which the bridge reads as nothing to mount.
void ScriptStart::run(JSGlobalContextRef context) {
  Callback callback(*this);
  if (!callback) {
    if (context) JSGlobalContextRelease(context);
    return;
  }
  ScriptNoteStartBegins(location_);
  context_ = context ? context : JSGlobalContextCreate(nullptr);
  install();

  std::optional<std::string> path = location_.path();
  if (!path) ScriptFatal("the bundle location is not a file URL: " + location_.absoluteString());
  Result<std::string> file = ReadBundleFile(*path, bundleFolder_);
  if (!file.ok()) ScriptFatal("cannot read the bundle: " + file.status().message());
  const char* contents = file->data();
  size_t length = file->size();
  // A damaged file must not run: the engine would run its bad bytes replaced, or the text cut at a NUL.
  // The engine's own conversion refuses both, so the text is searched for the place only then, and a
  // bundle that converts is read once.
  std::optional<js::String> source = js::String::fromUTF8IfWhole(contents, length);
  // With an explicit length, g_utf8_validate also stops at a NUL, and `end` points at the first
  // byte it rejects. For the four bytes a, b, NUL, c that is offset 2, reported as "a NUL byte at
  // byte 2", counting from zero.
  if (!source) {
    const gchar* end = nullptr;
    bool valid = g_utf8_validate(contents, static_cast<gssize>(length), &end);
    ScriptFatal("the bundle " + *path + " is not UTF-8 text: " +
                (valid ? "the engine refused it as UTF-8"
                       : std::string(*end == '\0' ? "a NUL byte" : "bytes that are not UTF-8") + " at byte " +
                             std::to_string(end - contents)));
  }
  // The engine holds its own copy of the text now: the file's bytes, as large as the bundle, go before
  // the evaluation. Swapped, not assigned: an empty string assigned to it would keep its buffer.
  std::string().swap(*file);

  js::String url(location_.absoluteString());
  JSValueRef exception = nullptr;
  JSEvaluateScript(context_, source->get(), nullptr, url.get(), 1, &exception);
  if (exception) ScriptFatal("uncaught exception in the bundle: " + js::describeException(context_, exception));
  // Set last, because mount() refuses a start whose bundle has not been evaluated to its end.
  loaded_ = true;
}

// The order matters: the input object is on the global object before the prelude runs, installers
// come before the prelude, and registered scripts after it. A failure of the prelude or of a
// registered script is fatal, as the bundle would otherwise run on half a runtime.
void ScriptStart::install() {
  JSValueRef exception = nullptr;
  // The object carries this start as its private pointer, from which nativeEntry finds the start
  // again.
  JSObjectRef native = JSObjectMake(context_, nativeClass(), this);
  // A start without launch options, such as one made by a reload, gives scripts null; a null
  // pointer from the conversion is the failure tested below.
  JSValueRef launchOptions = launchOptions_
                                 ? js::fromPropertyValue(context_, PropertyValue(*launchOptions_), &exception)
                                 : JSValueMakeNull(context_);
  if (!launchOptions)
    ScriptFatal("the launch options cannot reach scripts: " + js::describeException(context_, exception));

  JSObjectRef input = JSObjectMake(context_, nullptr, nullptr);
  JSObjectSetProperty(context_, input, js::String("native").get(), native, kJSPropertyAttributeNone, nullptr);
  JSObjectSetProperty(context_, input, js::String("launchOptions").get(), launchOptions, kJSPropertyAttributeNone,
                      nullptr);
  JSObjectSetProperty(context_, JSContextGetGlobalObject(context_), js::String(kRuntimePreludeInput).get(), input,
                      kJSPropertyAttributeDontEnum, nullptr);
  runtime_scripts::install(context_);
  js::String prelude(kRuntimePrelude);
  js::String preludeURL(kRuntimePreludeURL);
  JSValueRef runtime = JSEvaluateScript(context_, prelude.get(), nullptr, preludeURL.get(), 1, &exception);
  if (exception) ScriptFatal("internal error in the runtime's script: " + js::describeException(context_, exception));
  if (!JSValueIsObject(context_, runtime)) ScriptFatal("internal error: the runtime's script ended without its object");
  // The prelude's completion value is the object whose functions callRuntime looks up. The
  // collector does not see a reference held in a C++ member, so it has to be protected for as long
  // as the start uses it.
  runtime_ = js::Protected(context_, runtime);
  for (const runtime_scripts::Script* script : runtime_scripts::scripts()) {
    if (JSValueRef thrown = runtime_scripts::run(context_, *script))
      ScriptFatal("internal error in the runtime's script " + script->url + ": " +
                  js::describeException(context_, thrown));
  }

  // Unlike an uncaught exception, an unhandled rejection is logged and the process goes on.
  JSObjectRef onRejection = JSObjectMakeFunctionWithCallback(context_, nullptr, &ScriptStart::unhandledRejection);
  JSGlobalContextSetUnhandledRejectionCallback(context_, onRejection, nullptr);
}

// Looks the function up by name on the runtime object and calls it with that object as `this`. It
// needs the script thread and a start that is installed and not torn down. Whatever the function
// throws ends the process, with `what` telling the log where it came from. The result is not
// protected, so use it at once.
JSValueRef ScriptStart::callRuntime(const char* name, std::initializer_list<JSValueRef> arguments,
                                    const std::string& what) {
  JSObjectRef runtime = runtime_.object();
  JSObjectRef function = JSValueToObject(context_, js::getProperty(context_, runtime, name), nullptr);
  JSValueRef exception = nullptr;
  JSValueRef result =
      JSObjectCallAsFunction(context_, function, runtime, arguments.size(), arguments.begin(), &exception);
  if (exception) ScriptFatal("uncaught exception in " + what + ": " + js::describeException(context_, exception));
  return result;
}

bool ScriptStart::mount(uint64_t rootId, const std::string& name, const NSDictionary& properties) {
  if (!loaded_) return false;
  Callback callback(*this);
  // Each root is mounted at most once in a start, while a reload's new start begins with an empty
  // set. The callback is tested first, so an ended start records nothing. False tells the bridge
  // not to count a mount.
  if (!callback || !mounted_.insert(rootId).second) return false;
  JSValueRef exception = nullptr;
  JSValueRef props = js::fromPropertyValue(context_, PropertyValue(properties), &exception);
  if (!props) ScriptFatal("the initial properties cannot reach scripts: " + js::describeException(context_, exception));
  JSValueRef found = callRuntime("mount", {js::makeString(context_, name), props}, "the component \"" + name + "\"");
  if (!JSValueToBoolean(context_, found)) ScriptFatal("the bundle registered no component named \"" + name + "\"");
  NSLog("Tavrel: mounted %@", name);
  ScriptNoteStartMounted(location_);
  return true;
}

// Hands the outcome of a promise call to the runtime's script, which knows the call by its id. It
// uses context_ directly, so it has to run on the script thread before tearDown.
void ScriptStart::settle(uint64_t callId, const Settlement& settlement) {
  JSContextRef ctx = context_;
  JSValueRef exception = nullptr;
  bool fulfilled = settlement.fulfilled;
  std::string code = settlement.code, message = settlement.message;
  JSValueRef value = JSValueMakeUndefined(ctx);
  JSValueRef details = JSValueMakeUndefined(ctx);
  // A fulfilment carries a value and a rejection carries details; the one that does not apply
  // stays undefined.
  const std::optional<PropertyValue>& payload = fulfilled ? settlement.value : settlement.details;
  if (payload && !payload->isNone()) {
    JSValueRef converted = js::fromPropertyValue(ctx, *payload, &exception);
    if (!converted) {
      // A payload that scripts cannot receive still settles the promise, as a rejection, since it
      // would otherwise stay pending. If the details of a rejection fail to convert, this code and
      // message replace the original ones.
      fulfilled = false;
      code = "E_NATIVE_VALUE";
      message = js::describeException(ctx, exception);
    } else if (fulfilled) {
      value = converted;
    } else {
      details = converted;
    }
  }
  callRuntime("settle",
              {JSValueMakeNumber(ctx, static_cast<double>(callId)), JSValueMakeBoolean(ctx, fulfilled), value,
               js::makeString(ctx, code), js::makeString(ctx, message), details},
              "a promise settlement");
}

// --- The gate between callbacks and the end of the start

bool ScriptStart::enter() {
  // The test and the increment share one lock, so finishCalls sees either a callback that is
  // counted or one that was refused.
  std::lock_guard lock(gate_);
  if (!live()) return false;
  ++callbacks_;
  return true;
}

void ScriptStart::leave() {
  std::lock_guard lock(gate_);
  // The last one out closes the start if finishCalls came while something ran. Say one callback is
  // running and calls a module: the count goes 1, 2, 1, and reaches 0 here when the callback
  // returns.
  if (--callbacks_ == 0 && closing_ && !closed_) closeNow();
}

// Expects a start that has already ended, so that no new callback can enter and the count can only
// fall to zero once the running one returns. With nothing running it closes the start itself;
// otherwise the last leave() does.
void ScriptStart::finishCalls(std::function<void()> finished) {
  std::lock_guard lock(gate_);
  closing_ = true;
  finished_ = std::move(finished);
  if (callbacks_ == 0) closeNow();
}

// Called with gate_ held. `finished` may run before this returns, still under that lock, so it
// must not enter the start or take gate_; it may also run later on whichever thread a module
// reports from.
void ScriptStart::closeNow() {
  closed_ = true;
  // One share for each module still busy and one for this call, so that `finished` runs once, last.
  auto shares = std::make_shared<std::atomic<size_t>>(1);
  auto done = std::make_shared<std::function<void()>>(std::move(finished_));
  auto release = [shares, done] {
    if (shares->fetch_sub(1) == 1) (*done)();
  };
  // A share is added before whenIdle is asked, because the module may release it at once from
  // another thread. False means the module will not call back, so its share is taken back. With
  // one busy and one idle module the count goes 1, 2, 3, 2; release() below makes it 1, and the
  // busy module's own release finds 1 and runs `finished`.
  for (auto& [name, host] : modules_) {
    shares->fetch_add(1);
    if (!host->whenIdle(release)) shares->fetch_sub(1);
  }
  release();
}

// Script thread. Ending comes first, so nothing enters while parts disappear, and timers go next,
// as their data points at this start. The runtime object is unprotected while its context still
// exists. A null context_ then makes tasks still queued do nothing. The hosts are handed to the
// caller rather than destroyed, because their queues may still be running calls.
std::vector<std::unique_ptr<NativeModuleHost>> ScriptStart::tearDown() {
  end();
  for (auto& [id, source] : timers_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  timers_.clear();
  runtime_.reset();
  if (context_) JSGlobalContextRelease(context_);
  context_ = nullptr;
  loaded_ = false;
  std::vector<std::unique_ptr<NativeModuleHost>> hosts;
  std::lock_guard lock(gate_);
  for (auto& [name, host] : modules_) hosts.push_back(std::move(host));
  modules_.clear();
  return hosts;
}

// --- Timers

gboolean ScriptStart::timerFired(gpointer data) {
  // GLib calls this from C, which an exception must not unwind through.
  auto* timer = static_cast<TimerRef*>(data);
  try {
    return timer->start->fireTimer(timer->id) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  } catch (const std::exception& e) {
    ScriptFatal(std::string("internal error in a timer: ") + e.what());
  }
}

// The runtime's script decides by its result whether the timer repeats: a truthy one keeps the
// source at the same interval. An ended start runs nothing, and its timer is dropped.
bool ScriptStart::fireTimer(int64_t id) {
  bool again = false;
  if (Callback callback(*this); callback && context_) {
    JSValueRef result = callRuntime("fire", {JSValueMakeNumber(context_, static_cast<double>(id))}, "a timer");
    again = JSValueToBoolean(context_, result);
  }
  if (!again) forgetTimer(id);
  return again;
}

// Destroying the source stops it from firing and unref gives up the reference that timers_ holds;
// both are needed. An unknown id, such as that of a timer that has already fired, is ignored.
void ScriptStart::forgetTimer(int64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  timers_.erase(it);
}

// --- The native object

template <ScriptStart::NativeMethod method>
JSValueRef ScriptStart::nativeEntry(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc,
                                    const JSValueRef argv[], JSValueRef* exception) noexcept {
  // One instance of this template exists for each native method, since the engine takes plain C
  // functions. The start is found through `this`, so a call whose `this` has no private pointer
  // becomes a script error.
  auto* start = thisObject ? static_cast<ScriptStart*>(JSObjectGetPrivate(thisObject)) : nullptr;
  if (!start) {
    *exception = js::makeError(ctx, "a runtime function was called without its object");
    return JSValueMakeUndefined(ctx);
  }
  try {
    // A method can fail in two ways: by setting `exception`, which keeps a script value as it is,
    // or by throwing, which turns into an error with the message alone. Nothing may leave this
    // function by throwing, as it is noexcept and called from the engine.
    return (start->*method)(ctx, argc, argv, exception);
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, e.what());
  } catch (...) {
    *exception = js::makeError(ctx, "unknown native error");
  }
  return JSValueMakeUndefined(ctx);
}

// Made once and shared by the contexts of all starts, which works because the start is held by
// each object and not by the class. The attributes keep scripts from replacing or deleting the
// functions.
JSClassRef ScriptStart::nativeClass() {
  static const JSClassRef nativeClass = [] {
    constexpr JSPropertyAttributes fixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;
    static const JSStaticFunction functions[] = {
        {"log", &nativeEntry<&ScriptStart::nativeLog>, fixed},
        {"schedule", &nativeEntry<&ScriptStart::nativeSchedule>, fixed},
        {"cancel", &nativeEntry<&ScriptStart::nativeCancel>, fixed},
        {"moduleMethods", &nativeEntry<&ScriptStart::nativeModuleMethods>, fixed},
        {"callSync", &nativeEntry<&ScriptStart::nativeCallSync>, fixed},
        {"callAsync", &nativeEntry<&ScriptStart::nativeCallAsync>, fixed},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelNative";
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  return nativeClass;
}

JSValueRef ScriptStart::unhandledRejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc,
                                           const JSValueRef argv[], JSValueRef*) noexcept {
  try {
    // The engine passes the promise first and the reason second.
    JSValueRef reason = argc > 1 ? argv[1] : JSValueMakeUndefined(ctx);
    NSLog("Tavrel: unhandled promise rejection: %@", js::describeException(ctx, reason));
  } catch (...) {
  }
  return JSValueMakeUndefined(ctx);
}

JSValueRef ScriptStart::nativeLog(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  requireArguments(argc, 1, "log");
  std::string text = js::toReadableString(ctx, argv[0], exception);
  if (*exception) return JSValueMakeUndefined(ctx);
  // A missing level, or one that is not a string, counts as "log"; that and unknown levels keep
  // the default priority.
  std::string level = argc > 1 && JSValueIsString(ctx, argv[1]) ? js::toString(ctx, argv[1]) : "log";
  NSLogDetails details;
  details.tag = "console";
  if (level == "error") details.priority = NSLogPriority::error;
  if (level == "warn") details.priority = NSLogPriority::warning;
  if (level == "info") details.priority = NSLogPriority::info;
  if (level == "debug") details.priority = NSLogPriority::debug;
  // The text goes in as an argument and not as the format, so a message such as "100%" is printed
  // as written.
  NSLogv(details, "%@", {text});
  return JSValueMakeUndefined(ctx);
}

JSValueRef ScriptStart::nativeSchedule(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef*) {
  requireArguments(argc, 3, "schedule");
  auto id = static_cast<int64_t>(JSValueToNumber(ctx, argv[0], nullptr));
  double delay = JSValueToNumber(ctx, argv[1], nullptr);
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // delays. The upper bound keeps the cast defined: 1e12 or infinity becomes 4294967295
  // milliseconds, and 2.7 is cut to 2.
  if (!(delay > 0)) delay = 0;
  if (delay > G_MAXUINT) delay = G_MAXUINT;
  GSource* source = g_timeout_source_new(static_cast<guint>(delay));
  g_source_set_callback(source, &ScriptStart::timerFired, new TimerRef{this, id},
                        [](gpointer data) { delete static_cast<TimerRef*>(data); });
  // Scheduling an id again replaces its timer. Without this the map would lose the old source
  // while it was still attached and able to fire.
  forgetTimer(id);
  timers_[id] = source;
  // Attached to the script thread's context, so the timer fires there. The context takes its own
  // reference; timers_ keeps the one from creation.
  g_source_attach(source, thread_->context());
  return JSValueMakeUndefined(ctx);
}

JSValueRef ScriptStart::nativeCancel(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef*) {
  requireArguments(argc, 1, "cancel");
  forgetTimer(static_cast<int64_t>(JSValueToNumber(ctx, argv[0], nullptr)));
  return JSValueMakeUndefined(ctx);
}

// A native module call of a script: counted like a callback, so that finishCalls waits for it, and
// refused once the start is closed to modules.
class ScriptStart::ModuleCall {
 public:
  ModuleCall(ScriptStart& start, const std::string& module, const MethodRecord* method = nullptr) : start_(start) {
    std::lock_guard lock(start.gate_);
    // Tests closed_ and not live(): a callback that was running when the start ended may go on
    // calling modules until it returns. When this throws, the count has not been raised, and the
    // destructor that would lower it does not run.
    if (start.closed_)
      throw std::logic_error(module + (method ? "." + method->exposedName() : "") +
                             ": refused, this start has ended and reaches no native module any more");
    ++start.callbacks_;
  }
  ~ModuleCall() { start_.leave(); }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  ScriptStart& start_;
};

// Finds hosts that moduleMethods has already made and never makes one itself. The reference holds
// until tearDown empties modules_.
NativeModuleHost& ScriptStart::host(JSContextRef ctx, JSValueRef nameValue) {
  std::string name = js::toString(ctx, nameValue);
  auto it = modules_.find(name);
  if (it == modules_.end()) throw std::invalid_argument("no native module named " + name + " in use");
  return *it->second;
}

JSValueRef ScriptStart::nativeModuleMethods(JSContextRef ctx, size_t argc, const JSValueRef argv[],
                                            JSValueRef* exception) {
  requireArguments(argc, 1, "moduleMethods");
  std::string name = js::toString(ctx, argv[0], exception);
  if (*exception) return JSValueMakeUndefined(ctx);
  // Counted before the lookup, so a closed start makes no new module. While the count is held
  // closeNow cannot run, so a module made here is in modules_ by the time the start closes and is
  // waited for.
  ModuleCall call(*this, name);
  auto it = modules_.find(name);
  if (it == modules_.end()) {
    std::optional<native_module_registry::Factory> factory = native_module_registry::find(name);
    // An unknown module gives null and not an error, which leaves the script to decide what its
    // absence means.
    if (!factory) return JSValueMakeNull(ctx);
    std::unique_ptr<NativeModuleHost> made;
    try {
      made = NativeModuleHost::make(name, *factory, bridge_, shared_from_this());
    } catch (const std::exception& e) {
      *exception = js::makeError(ctx, "the native module " + name + " cannot be made: " + e.what());
      return JSValueMakeUndefined(ctx);
    }
    // Just the insertion needs the lock: modules_ changes on the script thread alone, so lookups
    // there go without it, but finishCalls may walk the map from the main thread.
    std::lock_guard lock(gate_);
    it = modules_.emplace(name, std::move(made)).first;
  }
  // [[name, synchronous], ...], made directly: these are the engine's values, not property-list ones.
  JSObjectRef methods = JSObjectMakeArray(ctx, 0, nullptr, exception);
  unsigned index = 0;
  // The order is part of the contract: the position of a pair is the index by which callSync and
  // callAsync name the method.
  for (const MethodRecord& record : it->second->methods()) {
    JSValueRef pair[] = {js::makeString(ctx, record.exposedName()), JSValueMakeBoolean(ctx, record.isSynchronous)};
    JSObjectSetPropertyAtIndex(ctx, methods, index++, JSObjectMakeArray(ctx, 2, pair, nullptr), exception);
  }
  return methods;
}

namespace {

// A count that the runtime's script passes (a method index, a call id), or nothing when it is not a
// whole number that fits: the cast of anything else would be undefined.
std::optional<uint64_t> wholeNumber(JSContextRef ctx, JSValueRef value) {
  JSValueRef thrown = nullptr;
  double d = JSValueToNumber(ctx, value, &thrown);
  // Up to 2 to the power 53 a double holds each whole number exactly, so an id comes back from
  // settle() unchanged. 3 gives 3, while 2.5, -1, NaN and infinity give nothing.
  if (thrown || !std::isfinite(d) || d < 0 || d > 0x1p53 || std::trunc(d) != d) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// The method and the arguments a callSync or callAsync names (argv[1] and argv[2]); nothing when the
// arguments could not be converted and `exception` holds why, as an error with a code: whatever an
// argument throws while it is read (a getter, a proxy's trap) fails this call and no other.
struct MethodCall {
  size_t index;
  NSArray arguments;
};
std::optional<MethodCall> methodCall(JSContextRef ctx, const NativeModuleHost& module, const JSValueRef argv[],
                                     JSValueRef* exception) {
  std::optional<uint64_t> index = wholeNumber(ctx, argv[1]);
  // A bad index, or arguments that are not an array, throw and become a plain error in
  // nativeEntry; a failed conversion instead returns nothing with `exception` set.
  if (!index || *index >= module.methods().size()) throw std::out_of_range("no such method of " + module.name());
  JSValueRef thrown = nullptr;
  std::optional<PropertyValue> arguments = js::toPropertyValue(ctx, argv[2], &thrown);
  if (!arguments) {
    // The message the thrown error had, so that the call fails as the conversion said; the thrown value
    // itself goes along as the cause.
    if (!thrown) thrown = JSValueMakeUndefined(ctx);
    std::string message;
    JSValueRef ignored = nullptr;
    // Reading the message can run script again and throw again; `ignored` collects that, and the
    // description of the first thrown value is used instead. A thrown Error("no") gives "no",
    // while a thrown 5 is no object and gets its description.
    JSObjectRef object = JSValueIsObject(ctx, thrown) ? JSValueToObject(ctx, thrown, &ignored) : nullptr;
    JSValueRef text = object ? js::getProperty(ctx, object, "message", &ignored) : nullptr;
    if (!ignored && text && JSValueIsString(ctx, text)) message = js::toString(ctx, text, &ignored);
    if (ignored || message.empty()) message = js::describeException(ctx, thrown);
    JSObjectRef error = js::makeError(ctx, message, "E_NATIVE_VALUE");
    if (error) JSObjectSetProperty(ctx, error, js::String("cause").get(), thrown, kJSPropertyAttributeNone, nullptr);
    *exception = error;
    return std::nullopt;
  }
  if (!arguments->get<NSArray>()) throw std::invalid_argument("method arguments come as an array");
  return MethodCall{static_cast<size_t>(*index), std::move(*arguments->get<NSArray>())};
}

}  // namespace

JSValueRef ScriptStart::nativeCallSync(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  requireArguments(argc, 3, "callSync");
  NativeModuleHost& module = host(ctx, argv[0]);
  std::optional<MethodCall> call = methodCall(ctx, module, argv, exception);
  if (!call) return JSValueMakeUndefined(ctx);
  // Held until the method returns, the result's conversion included, so finishCalls waits for
  // both.
  ModuleCall counted(*this, module.name(), &module.methods()[call->index]);
  PropertyValue result;
  try {
    // Runs on the script thread, so scripts stand still until the module returns. What it throws
    // is caught here and not in nativeEntry, to add the module, the method and a code.
    result = module.callSynchronous(call->index, std::move(call->arguments));
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, module.name() + "." + module.methods()[call->index].exposedName() + ": " + e.what(),
                               "E_NATIVE_EXCEPTION");
    return JSValueMakeUndefined(ctx);
  }
  if (result.isNone()) return JSValueMakeUndefined(ctx);
  // When the result cannot be converted, `exception` is set and the undefined returned with it is
  // not seen by the script.
  JSValueRef value = js::fromPropertyValue(ctx, result, exception);
  return value ? value : JSValueMakeUndefined(ctx);
}

JSValueRef ScriptStart::nativeCallAsync(JSContextRef ctx, size_t argc, const JSValueRef argv[], JSValueRef* exception) {
  requireArguments(argc, 4, "callAsync");
  NativeModuleHost& module = host(ctx, argv[0]);
  std::optional<MethodCall> call = methodCall(ctx, module, argv, exception);
  if (!call) return JSValueMakeUndefined(ctx);
  // Held until the call has been handed to the module. From then on the module itself is busy with
  // it, so a closing start finds either the count raised or a module to wait for.
  ModuleCall counted(*this, module.name(), &module.methods()[call->index]);
  std::optional<uint64_t> callId = wholeNumber(ctx, argv[3]);
  if (!callId) throw std::invalid_argument("callAsync: the call id is not a whole number");
  // The outcome is not returned here: the id goes along with the call, and settle() later names
  // the promise by it.
  module.callPromise(call->index, std::move(call->arguments), *callId);
  return JSValueMakeUndefined(ctx);
}
