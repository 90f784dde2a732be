// The script that every start evaluates before its bundle: a function of (native, launchOptions) that
// installs `tavrel`, `console` and the timers in the global object and returns the functions native code
// calls into (mount, emit, settle, fire).
#pragma once

extern const char* const kRuntimePrelude;
// The source URL the prelude is evaluated under, so that its frames are told apart from the bundle's.
inline constexpr const char* kRuntimePreludeURL = "tavrel:runtime";
