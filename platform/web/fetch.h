// fetch for scripts: the global `fetch` (with `Headers` and `Response`, the subset applications use),
// installed by fetch.js in every start, over the native module "FetchModule", which makes the requests
// through platform/net.
//
// FetchModule's methods, for fetch.js only:
//   request({method, url, headers: [[name, value]], body, timeout, deadline, minBytesPerSecond,
//            minRateWindow}, id): resolves with {status, statusText, url, redirected,
//     headers: [[name, value]], body} once the whole body is there: url where the response came from,
//     redirected whether a redirect was followed, header names and values as latin-1 (each
//     byte the character of its code point), body a token under which the bytes wait for the script
//     to take them. Rejects with E_BAD_ARGUMENT, sending nothing, for a method that is not a token or
//     is CONNECT, TRACE or TRACK, a header name that is not a token, a header value with CR, LF, NUL
//     or a character past U+00FF; with E_NETWORK (and the reason) when no response came, E_CANCELLED
//     after abort, E_TOO_LARGE past kMaxBodyBytes, and E_TOO_MUCH_IN_FLIGHT when the body would take
//     the bytes held for all requests of the process, under way or arrived and not yet taken, past
//     kMaxBytesInFlight. timeout is the stall timeout, deadline the whole request's (ms);
//     minBytesPerSecond, over minRateWindow ms, the slowest transfer the request accepts.
//   abort(id): ends request `id`; resolves with whether it was under way.
// A reload ends the module instance of its start, and with it every request that start made and every
// body its scripts did not take.
//
// The body is held once: as bytes, first here and then, once taken, as the ArrayBuffer that owns them
// (the engine frees them with it); text() and json() decode those bytes once into a string, made in
// pieces of 256 KiB that the engine joins without a copy (ASCII ones a byte a character), each
// piece's bytes given back once it is made, so that the bytes and the text are not held together.
// The functions that take and decode bodies are native functions that an installer of this library
// puts on the global object as __tavrelFetchNative {take(token), decode(arrayBuffer) -> [strings]},
// where fetch.js removes them before any bundle runs.
//
// fetch.js is a runtime script (platform/runtime/runtime_scripts.h) that this library registers at
// program load, so its users link it whole; fetch_deferred.js is its deferred part, parsed only
// when a script first uses fetch, Headers or Response.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/runtime/native_module.h"

// The scripts, embedded by the build from fetch.js and fetch_deferred.js.
extern const char* const kFetchScript;
extern const char* const kFetchDeferredScript;

class Fetch : public NativeModule {
 public:
  static constexpr uint64_t kMaxBodyBytes = 64u << 20;
  // The bytes that all requests of the process may hold at once: four bodies of the largest size.
  static constexpr uint64_t kMaxBytesInFlight = 4 * kMaxBodyBytes;

  Fetch();
  ~Fetch() override;
  std::vector<MethodRecord> exportedMethods() override;

  // Sets the cap on bytes in flight (kMaxBytesInFlight) for this process. Any thread.
  static void setMaxBytesInFlightForTesting(uint64_t bytes);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
