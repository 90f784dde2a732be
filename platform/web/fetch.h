// fetch for scripts: the global `fetch` (with `Headers` and `Response`, the subset applications use),
// installed by fetch.js in every start, over the native module "FetchModule", which makes the requests
// through platform/net.
//
// FetchModule's methods, for fetch.js only:
//   request({method, url, headers: [[name, value]], body, timeout}, id): resolves with
//     {status, statusText, url, headers: [[name, value]], text, base64} once the whole body is there
//     (text: the body as UTF-8, bytes that are not replaced; base64: the bytes); rejects with
//     E_NETWORK (and the reason) when no response came, E_TOO_LARGE past kMaxBodyBytes.
//   abort(id): ends request `id`; resolves with whether it was under way.
// A reload ends the module instance of its start, and with it every request that start made.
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

  Fetch();
  ~Fetch() override;
  std::vector<MethodRecord> exportedMethods() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
