// The script that every start evaluates before its bundle. It takes `native` (the runtime's native
// functions) and `launchOptions` from the global `kRuntimePreludeInput`, removes that, installs `tavrel`,
// `console` and the timers in the global object, and ends with the object whose functions native code
// calls into (mount, emit, settle, fire).
//
// The script is runtime_prelude.js, which the build embeds as it is (cmake/embed_script.cmake). Bookkeeping
// that scripts can see (components, listeners, pending calls, timers) lives in it, in the context it
// belongs to, so that it goes when the context goes; native code keeps only the object the script ends
// with. A block, not a function: the engine then parses it once.
#pragma once

extern const char* const kRuntimePrelude;
// The source URL the prelude is evaluated under, so that its frames are told apart from the bundle's.
inline constexpr const char* kRuntimePreludeURL = "tavrel:runtime";
inline constexpr const char* kRuntimePreludeInput = "__tavrelRuntime";
