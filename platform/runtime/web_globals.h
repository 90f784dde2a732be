// The web globals that bundles expect: URL and URLSearchParams (through GLib's URI functions),
// TextEncoder and TextDecoder, atob and btoa, structuredClone, DOMException, Event, EventTarget,
// AbortController and AbortSignal, performance and queueMicrotask.
//
// None of them costs a start anything until a script first reads one: they are values of a native
// object put between the global object and its prototype, whose getter makes the one read (performance,
// queueMicrotask) or evaluates web_globals.js, which defines all the others on the global object at
// once. From then on they are ordinary properties of the global object, which a bundle may replace.
//
// REQUIRES: the script thread of `ctx`, as every call into the engine.
#pragma once

#include <JavaScriptCore/JavaScript.h>

// Installs the web globals in the context's global object, with the clock of performance starting now.
void InstallWebGlobals(JSGlobalContextRef ctx);

// The source URL web_globals.js is evaluated under.
inline constexpr const char* kWebGlobalsURL = "tavrel:web";
extern const char* const kWebGlobalsScript;
