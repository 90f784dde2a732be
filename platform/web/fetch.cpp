#include "platform/web/fetch.h"

#include <glib.h>

#include <functional>
#include <map>
#include <mutex>

#include "platform/net/http_client.h"
#include "platform/runtime/runtime_scripts.h"

TAVREL_EXPORT_MODULE(Fetch);

namespace {
const bool kFetchScriptRegistered = runtime_scripts::registerScript("tavrel:fetch", kFetchScript, kFetchDeferredScript);
}  // namespace

struct Fetch::Shared {
  std::mutex mutex;
  std::map<int64_t, std::shared_ptr<http::Transfer>> running;
};

Fetch::Fetch() : shared_(std::make_shared<Shared>()) {}

Fetch::~Fetch() {
  std::map<int64_t, std::shared_ptr<http::Transfer>> running;
  {
    std::lock_guard lock(shared_->mutex);
    running.swap(shared_->running);
  }
  for (auto& [id, transfer] : running) transfer->cancel();
}

namespace {

const std::string* stringOf(const NSDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

struct Body {
  std::string bytes;
  http::Response response;
  bool tooLarge = false;
};

// The request that a script's options describe; nothing when they name no URL.
std::optional<http::Request> requestFrom(const NSDictionary& options) {
  const std::string* url = stringOf(options, "url");
  if (!url) return std::nullopt;
  http::Request r;
  r.url = *url;
  if (const std::string* method = stringOf(options, "method")) r.method = *method;
  if (const std::string* body = stringOf(options, "body")) r.body = *body;
  if (auto it = options.find("headers"); it != options.end())
    if (const NSArray* headers = it->second.get<NSArray>())
      for (const PropertyValue& pair : *headers) {
        const NSArray* p = pair.get<NSArray>();
        if (p && p->size() == 2 && (*p)[0].get<std::string>() && (*p)[1].get<std::string>())
          r.headers.emplace_back(*(*p)[0].get<std::string>(), *(*p)[1].get<std::string>());
      }
  if (auto it = options.find("timeout"); it != options.end()) {
    if (const int64_t* ms = it->second.get<int64_t>(); ms && *ms > 0) r.stallTimeout = std::chrono::milliseconds(*ms);
    if (const double* ms = it->second.get<double>(); ms && *ms >= 1)
      r.stallTimeout = std::chrono::milliseconds(int64_t(*ms));
  }
  return r;
}

// Handlers that gather the response into `body`, up to the size limit, and then call `done`.
http::Handlers gathering(const std::shared_ptr<Body>& body, std::function<void(const Status&)> done) {
  http::Handlers handlers;
  handlers.onResponse = [body](const http::Response& response) {
    body->response = response;
    if (response.contentLength && *response.contentLength > Fetch::kMaxBodyBytes) body->tooLarge = true;
    return !body->tooLarge;
  };
  handlers.onData = [body](const uint8_t* data, size_t size) {
    if (body->bytes.size() + size > Fetch::kMaxBodyBytes) {
      body->tooLarge = true;
      return false;
    }
    body->bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  handlers.onDone = std::move(done);
  return handlers;
}

// What a complete response gives the script: status, headers, and the body as text and as base64.
PropertyValue responseValue(const Body& body) {
  NSArray headers;
  for (const auto& [name, value] : body.response.headers) {
    NSArray pair;
    pair.emplace_back(name);
    pair.emplace_back(value);
    headers.emplace_back(std::move(pair));
  }
  g_autofree char* text = g_utf8_make_valid(body.bytes.data(), gssize(body.bytes.size()));
  g_autofree char* base64 = g_base64_encode(reinterpret_cast<const guchar*>(body.bytes.data()), body.bytes.size());
  return PropertyValue(NSDictionary{{"status", int64_t(body.response.status)},
                                    {"statusText", body.response.reason},
                                    {"url", body.response.url},
                                    {"headers", headers},
                                    {"text", std::string(text)},
                                    {"base64", std::string(base64)}});
}

}  // namespace

std::vector<MethodRecord> Fetch::exportedMethods() {
  MethodRecord request;
  request.nativeSignature =
      "request:(NSDictionary *)options id:(double)id resolver:(resolve)resolve rejecter:(reject)reject";
  request.promiseMethod = [shared = shared_](const NSArray& arguments, PromiseResolveBlock resolve,
                                             PromiseRejectBlock reject) {
    const NSDictionary* options = arguments.size() > 0 ? arguments[0].get<NSDictionary>() : nullptr;
    const int64_t* id = arguments.size() > 1 ? arguments[1].get<int64_t>() : nullptr;
    std::optional<http::Request> r = options ? requestFrom(*options) : std::nullopt;
    if (!r || !id) return reject("E_BAD_ARGUMENT", "request(options, id) needs a url and an id", std::nullopt);
    auto body = std::make_shared<Body>();
    int64_t key = *id;
    auto done = [shared, key, body, resolve, reject](const Status& end) {
      {
        std::lock_guard lock(shared->mutex);
        shared->running.erase(key);
      }
      if (body->tooLarge)
        return reject("E_TOO_LARGE", "the response is larger than " + std::to_string(kMaxBodyBytes) + " bytes",
                      std::nullopt);
      // A script tells only a cancelled request from the others.
      if (!end.ok())
        return reject(end.code() == http::kCancelled ? http::kCancelled : http::kNetwork, end.message(), std::nullopt);
      resolve(responseValue(*body));
    };
    std::lock_guard lock(shared->mutex);
    shared->running[key] = http::start(std::move(*r), gathering(body, std::move(done)));
  };
  MethodRecord abort;
  abort.nativeSignature = "abort:(double)id resolver:(resolve)resolve rejecter:(reject)reject";
  abort.promiseMethod = [shared = shared_](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock) {
    const int64_t* id = arguments.empty() ? nullptr : arguments[0].get<int64_t>();
    std::shared_ptr<http::Transfer> transfer;
    {
      std::lock_guard lock(shared->mutex);
      auto it = id ? shared->running.find(*id) : shared->running.end();
      if (it != shared->running.end()) transfer = it->second;
    }
    if (transfer) transfer->cancel();
    resolve(PropertyValue(transfer != nullptr));
  };
  return {std::move(request), std::move(abort)};
}
