// The web globals that bundles expect: URL and URLSearchParams (through GLib's URI functions),
// TextEncoder and TextDecoder, atob and btoa, structuredClone, DOMException, Event, EventTarget,
// AbortController and AbortSignal, performance and queueMicrotask. This file and web_core.cpp are
// what the groups share; each group is a file pair of its own here (url.js and url.cpp, ...), and
// fetch is one more runtime script (fetch.h).
//
// None of them costs a start anything until a script first reads one: each stands as an accessor on
// the global object until then, put there by the installer this library registers with the runtime
// (platform/runtime/runtime_scripts.h), so that every start of a program that links it whole has
// them. The globals come in groups (URL and URLSearchParams; TextEncoder and TextDecoder; atob and
// btoa; structuredClone; DOMException; Event, EventTarget, AbortController and AbortSignal;
// queueMicrotask; performance), and the first read of a name makes its group alone: performance
// natively (performance.cpp), every other group by evaluating its script, a runtime_scripts::Part,
// with `this` as the start's `web` object, the native functions, and whose value is an object of the
// group's globals. web.use(name) gives the global `name` of another group, making that group first
// when it has not been (DOMException, mostly); web.made(name) gives it only when its group has been
// made, undefined before. From then on the names are ordinary properties of the global object, which
// a bundle may replace; a name that a bundle has assigned, deleted or defined before stays as the
// bundle left it.
//
// REQUIRES: the script thread of `ctx`, as every call into the engine.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/runtime/js_value.h"

// Installs the web globals in the context's global object, with the clock of performance starting now.
void InstallWebGlobals(JSGlobalContextRef ctx);

// The source URL every group's script is evaluated under.
inline constexpr const char* kWebGlobalsURL = "tavrel:web";

namespace web {

// The groups' scripts, embedded by the build from their files here.
extern const char* const kDOMExceptionScript;
extern const char* const kEventsScript;
extern const char* const kTextScript;
extern const char* const kBase64Script;
extern const char* const kStructuredCloneScript;
extern const char* const kURLScript;
extern const char* const kQueueMicrotaskScript;

// The clock of one start: performance.now() counts from here.
struct Clock {
  gint64 monotonic = g_get_monotonic_time();  // µs
  gint64 real = g_get_real_time();            // µs since the epoch
};

// The clock of the start whose `web` object is `object`; throws when it is no such object.
const Clock& clockOfStart(JSContextRef ctx, JSObjectRef object);

// The performance group, made natively (performance.cpp): the object `performance` of a start.
JSObjectRef makePerformance(JSContextRef ctx, const Clock& clock);

// The native functions of the `web` object that come from the groups' files, each list ended by a
// null entry: now (performance.cpp), the text functions (text.cpp), the URL functions (url.cpp).
extern const JSStaticFunction kPerformanceFunctions[];
extern const JSStaticFunction kTextFunctions[];
extern const JSStaticFunction kURLFunctions[];

// Decodes `n` bytes into UTF-16, each maximal ill-formed subsequence one U+FFFD. With `stream`, an
// incomplete sequence at the end is left over: its length goes to `pending`. False when `fatal` and
// the bytes are not UTF-8 (text.cpp).
bool decodeUTF8(const uint8_t* p, size_t n, bool fatal, bool stream, std::u16string& out, size_t& pending);
JSValueRef makeString16(JSContextRef ctx, const std::u16string& text);

inline JSValueRef argument(JSContextRef ctx, size_t argc, const JSValueRef argv[], size_t i) {
  return i < argc ? argv[i] : JSValueMakeUndefined(ctx);
}

// A native function of the web globals: what it throws becomes the script's exception.
template <JSObjectCallAsFunctionCallback function>
JSValueRef guarded(JSContextRef ctx, JSObjectRef callee, JSObjectRef thisObject, size_t argc, const JSValueRef argv[],
                   JSValueRef* exception) noexcept {
  try {
    JSValueRef result = function(ctx, callee, thisObject, argc, argv, exception);
    return result && !*exception ? result : JSValueMakeUndefined(ctx);
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, e.what());
  } catch (...) {
    *exception = js::makeError(ctx, "unknown native error");
  }
  return JSValueMakeUndefined(ctx);
}

inline constexpr JSPropertyAttributes kFixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;

}  // namespace web
