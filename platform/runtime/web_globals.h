// The web globals that bundles expect: URL and URLSearchParams (through GLib's URI functions),
// TextEncoder and TextDecoder, atob and btoa, structuredClone, DOMException, Event, EventTarget,
// AbortController and AbortSignal, performance and queueMicrotask.
//
// None of them costs a start anything until a script first reads one: each stands as an accessor on
// the global object until then. The globals come in groups (URL and URLSearchParams; TextEncoder and
// TextDecoder; atob and btoa; structuredClone; DOMException; Event, EventTarget, AbortController and
// AbortSignal; queueMicrotask; performance), and the first read of a name makes its group alone:
// performance here, every other group by evaluating its own section of web_globals.js. A group that
// needs another (DOMException, mostly) makes that one when it first needs it. From then on the
// names are ordinary properties of the global object, which a bundle may replace; a name that a
// bundle has assigned, deleted or defined before stays as the bundle left it.
//
// REQUIRES: the script thread of `ctx`, as every call into the engine.
#pragma once

#include <JavaScriptCore/JavaScript.h>

// Installs the web globals in the context's global object, with the clock of performance starting now.
void InstallWebGlobals(JSGlobalContextRef ctx);

// The source URL web_globals.js is evaluated under.
inline constexpr const char* kWebGlobalsURL = "tavrel:web";
extern const char* const kWebGlobalsScript;
