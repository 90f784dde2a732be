#include "platform/web/web_core.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_log.h"
#include "platform/runtime/runtime_scripts.h"

namespace {

using web::argument;
using web::guarded;
using web::kFixed;

// The globals by group: the names of a group are made together, on the first read of any of them,
// by evaluating the group's script (performance has none: it is made natively). A script counts its
// lines from `line`, where it began when the groups were one script, so that the frames of what the
// groups throw read as they always have.
struct Group {
  const char* names;
  const char* const* script;
  int line;
};
constexpr Group kGroups[] = {
    {"DOMException", &web::kDOMExceptionScript, 7},
    {"Event EventTarget AbortController AbortSignal", &web::kEventsScript, 55},
    {"TextEncoder TextDecoder", &web::kTextScript, 272},
    {"atob btoa", &web::kBase64Script, 350},
    {"structuredClone", &web::kStructuredCloneScript, 400},
    {"URL URLSearchParams", &web::kURLScript, 485},
    {"queueMicrotask", &web::kQueueMicrotaskScript, 811},
    {"performance", nullptr, 0},
};
constexpr size_t kGroupCount = std::size(kGroups);

// What the web globals of one start share: its clock, and how far each group has come. The private
// data of the start's `web` object, whose own properties hold the globals made, under their names.
struct WebStart {
  enum class Group : uint8_t { unmade, making, made };
  web::Clock clock;
  std::array<Group, kGroupCount> groups{};
};

JSClassRef webClass();
JSClassRef accessorClass();

WebStart& startOf(JSContextRef ctx, JSObjectRef web) {
  if (!web || !JSValueIsObjectOfClass(ctx, web, webClass()))
    throw std::logic_error("a web function was called without its object");
  return *static_cast<WebStart*>(JSObjectGetPrivate(web));
}

// report(where, error): logs an exception that nothing caught, thrown where no caller could take it.
JSValueRef report(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  std::string where = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  NSLog("Tavrel: uncaught exception in %@: %@", where, js::describeException(ctx, argument(ctx, argc, argv, 1)));
  return JSValueMakeUndefined(ctx);
}

constexpr JSPropertyAttributes kHidden = kFixed | kJSPropertyAttributeDontEnum;

// --- The globals, made on first use

// The strings every start needs, made once for the process: strings are immutable. Never destroyed:
// a script thread may still be making a start while the process exits.
struct Names {
  struct Global {
    JSStringRef name;
    size_t group;  // in kGroups
  };
  std::vector<Global> globals;  // in the order of kGroups
  JSStringRef object, defineProperty, getOwnPropertyDescriptor, get, set, configurable, web;
};

const Names& names() {
  static const Names& made = *[] {
    static NoDestructor<Names> names;  // the engine's strings outlive every context
    for (size_t group = 0; group < kGroupCount; ++group) {
      gchar** words = g_strsplit(kGroups[group].names, " ", -1);
      for (gchar** word = words; *word; ++word) names->globals.push_back({JSStringCreateWithUTF8CString(*word), group});
      g_strfreev(words);
    }
    names->object = JSStringCreateWithUTF8CString("Object");
    names->defineProperty = JSStringCreateWithUTF8CString("defineProperty");
    names->getOwnPropertyDescriptor = JSStringCreateWithUTF8CString("getOwnPropertyDescriptor");
    names->get = JSStringCreateWithUTF8CString("get");
    names->set = JSStringCreateWithUTF8CString("set");
    names->configurable = JSStringCreateWithUTF8CString("configurable");
    names->web = JSStringCreateWithUTF8CString("web");
    return names.get();
  }();
  return made;
}

// `object`'s property `name` as an object; null, with `exception` set when it is none.
JSObjectRef objectProperty(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception) {
  JSValueRef value = object ? JSObjectGetProperty(ctx, object, name, exception) : nullptr;
  return value && !(exception && *exception) ? JSValueToObject(ctx, value, exception) : nullptr;
}

// Whether the global object's own property `name` still is one of the accessors that stand for a
// global until it is made, and not what a script has put there.
bool standing(JSContextRef ctx, JSObjectRef global, JSStringRef name, JSValueRef* exception) {
  const Names& all = names();
  JSObjectRef describe =
      objectProperty(ctx, objectProperty(ctx, global, all.object, exception), all.getOwnPropertyDescriptor, exception);
  JSValueRef arguments[] = {global, JSValueMakeString(ctx, name)};
  JSValueRef descriptor = describe ? JSObjectCallAsFunction(ctx, describe, nullptr, 2, arguments, exception) : nullptr;
  if (!descriptor || !JSValueIsObject(ctx, descriptor)) return false;
  JSValueRef get = JSObjectGetProperty(ctx, JSValueToObject(ctx, descriptor, exception), all.get, exception);
  return get && JSValueIsObjectOfClass(ctx, get, accessorClass());
}

// Puts `value` as the global `name`: writable, configurable, not enumerable, as the engine's own
// globals are. A property that a script has made unconfigurable stays as it is.
void defineOnGlobal(JSContextRef ctx, JSStringRef name, JSValueRef value, JSValueRef* exception) {
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  if (JSObjectDeleteProperty(ctx, global, name, exception) && !*exception)
    JSObjectSetProperty(ctx, global, name, value, kJSPropertyAttributeDontEnum, exception);
}

// Makes the globals of `group` into `web`, and puts each in place of its accessor where that still
// stands. A section that throws leaves its group unmade, to be tried again on the next read.
// Makes the globals of `group` into `web`, and puts each in place of its accessor where that still
// stands. A script that throws leaves its group unmade, to be tried again on the next read.
bool makeGroup(JSContextRef ctx, JSObjectRef web, WebStart& start, size_t group, JSValueRef* exception) {
  if (start.groups[group] == WebStart::Group::making)
    throw std::logic_error(std::string("the web globals ") + kGroups[group].names + " need themselves to be made");
  JSObjectRef values = nullptr;
  if (const char* const* script = kGroups[group].script) {
    start.groups[group] = WebStart::Group::making;
    JSValueRef result = runtime_scripts::evaluate(ctx, {*script, kWebGlobalsURL, kGroups[group].line}, web, exception);
    start.groups[group] = WebStart::Group::unmade;
    values = result && !*exception ? JSValueToObject(ctx, result, exception) : nullptr;
    if (!values) return false;
  }
  const Names& all = names();
  for (const Names::Global& global : all.globals) {
    if (global.group != group) continue;
    JSValueRef value =
        values ? JSObjectGetProperty(ctx, values, global.name, exception) : web::makePerformance(ctx, start.clock);
    if (*exception) return false;
    JSObjectSetProperty(ctx, web, global.name, value, kHidden, exception);
  }
  start.groups[group] = WebStart::Group::made;
  JSObjectRef globalObject = JSContextGetGlobalObject(ctx);
  for (const Names::Global& global : all.globals) {
    if (global.group != group || !standing(ctx, globalObject, global.name, exception)) continue;
    defineOnGlobal(ctx, global.name, JSObjectGetProperty(ctx, web, global.name, exception), exception);
    if (*exception) return false;
  }
  return !*exception;
}

// The global `index` of `web`'s start, its group made first when it has not been.
JSValueRef use(JSContextRef ctx, JSObjectRef web, size_t index, JSValueRef* exception) {
  WebStart& start = startOf(ctx, web);
  const Names::Global& global = names().globals[index];
  if (start.groups[global.group] != WebStart::Group::made && !makeGroup(ctx, web, start, global.group, exception))
    return nullptr;
  return JSObjectGetProperty(ctx, web, global.name, exception);
}

size_t globalNamed(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  js::String name = js::String::adopt(JSValueToStringCopy(ctx, value, exception));
  const std::vector<Names::Global>& globals = names().globals;
  for (size_t i = 0; name.get() && i < globals.size(); ++i)
    if (JSStringIsEqual(name.get(), globals[i].name)) return i;
  throw std::invalid_argument("there is no web global " + name.readableUTF8());
}

// use(name): the global `name` of this start, made first when it has not been.
JSValueRef useGlobal(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc, const JSValueRef argv[],
                     JSValueRef* exception) {
  size_t index = globalNamed(ctx, argument(ctx, argc, argv, 0), exception);
  return use(ctx, thisObject, index, exception);
}

// made(name): the global `name` of this start when its group has been made; undefined before.
JSValueRef madeGlobal(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  size_t index = globalNamed(ctx, argument(ctx, argc, argv, 0), exception);
  const Names::Global& global = names().globals[index];
  if (startOf(ctx, thisObject).groups[global.group] != WebStart::Group::made) return JSValueMakeUndefined(ctx);
  return JSObjectGetProperty(ctx, thisObject, global.name, exception);
}

// The `web` object that the groups' scripts take as `this`: the native functions, the groups' own
// and these.
JSClassRef webClass() {
  static const JSClassRef made = [] {
    static const JSStaticFunction own[] = {
        {"report", &guarded<report>, kFixed},
        {"use", &guarded<useGlobal>, kFixed},
        {"made", &guarded<madeGlobal>, kFixed},
        {nullptr, nullptr, 0},
    };
    static NoDestructor<std::vector<JSStaticFunction>> functions;
    for (const JSStaticFunction* list : {web::kPerformanceFunctions, web::kTextFunctions, web::kURLFunctions, own})
      for (const JSStaticFunction* f = list; f->name; ++f) functions->push_back(*f);
    functions->push_back({nullptr, nullptr, 0});
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelWeb";
    definition.staticFunctions = functions->data();
    definition.finalize = [](JSObjectRef object) { delete static_cast<WebStart*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

// The getter or setter of one global, standing on the global object until the first read of it (or
// of another of its group) or a script's assignment puts a value in its place. A getter holds its
// start's `web` as its property "web".
struct Accessor {
  size_t index;  // in names().globals
  bool setter;
};

JSValueRef callAccessor(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                        JSValueRef* exception) noexcept {
  try {
    auto* accessor = static_cast<Accessor*>(JSObjectGetPrivate(function));
    if (!accessor) return JSValueMakeUndefined(ctx);
    if (accessor->setter) {
      defineOnGlobal(ctx, names().globals[accessor->index].name, argument(ctx, argc, argv, 0), exception);
      return JSValueMakeUndefined(ctx);
    }
    JSValueRef web = JSObjectGetProperty(ctx, function, names().web, exception);
    JSValueRef value =
        web && !*exception ? use(ctx, JSValueToObject(ctx, web, exception), accessor->index, exception) : nullptr;
    return value && !*exception ? value : JSValueMakeUndefined(ctx);
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, e.what());
    return nullptr;
  }
}

JSClassRef accessorClass() {
  static const JSClassRef made = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelWebGlobal";
    definition.callAsFunction = callAccessor;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Accessor*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

}  // namespace

const web::Clock& web::clockOfStart(JSContextRef ctx, JSObjectRef object) { return startOf(ctx, object).clock; }

void InstallWebGlobals(JSGlobalContextRef ctx) {
  const Names& all = names();
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef object = objectProperty(ctx, global, all.object, nullptr);
  JSObjectRef defineProperty = objectProperty(ctx, object, all.defineProperty, nullptr);
  if (!defineProperty) return;
  JSObjectRef web = JSObjectMake(ctx, webClass(), new WebStart);
  // One descriptor for all: defineProperty reads it when it is called.
  JSObjectRef descriptor = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, descriptor, all.configurable, JSValueMakeBoolean(ctx, true), kJSPropertyAttributeNone,
                      nullptr);
  for (size_t i = 0; i < all.globals.size(); ++i) {
    JSObjectRef getter = JSObjectMake(ctx, accessorClass(), new Accessor{i, false});
    JSObjectSetProperty(ctx, getter, all.web, web, kHidden, nullptr);
    JSObjectSetProperty(ctx, descriptor, all.get, getter, kJSPropertyAttributeNone, nullptr);
    JSObjectSetProperty(ctx, descriptor, all.set, JSObjectMake(ctx, accessorClass(), new Accessor{i, true}),
                        kJSPropertyAttributeNone, nullptr);
    JSValueRef arguments[] = {global, JSValueMakeString(ctx, all.globals[i].name), descriptor};
    JSObjectCallAsFunction(ctx, defineProperty, object, 3, arguments, nullptr);
  }
}

namespace {
const bool kWebGlobalsRegistered = runtime_scripts::registerInstaller(&InstallWebGlobals);
}  // namespace
