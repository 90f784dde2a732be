#include "platform/web/fetch.h"

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "platform/net/http_client.h"
#include "platform/runtime/js_value.h"
#include "platform/runtime/runtime_scripts.h"
#include "platform/web/web_core.h"

TAVREL_EXPORT_MODULE(Fetch);

namespace {

// The bodies that have arrived and that no script has taken yet, by token, and the bytes that every
// request under way or waiting to be taken holds. Any thread.
struct Held {
  std::string bytes;
  const void* owner;  // the Fetch::Shared of the start that asked for it
};
struct Store {
  std::mutex mutex;
  std::map<int64_t, Held> bodies;
  int64_t nextToken = 1;
  uint64_t inFlight = 0;
  uint64_t cap = Fetch::kMaxBytesInFlight;
};
Store& store() {
  static auto* made = new Store;
  return *made;
}

// Counts `size` more bytes under way; false, counting nothing, when that would pass the cap.
bool reserve(size_t size) {
  std::lock_guard lock(store().mutex);
  if (store().inFlight + size > store().cap) return false;
  store().inFlight += size;
  return true;
}
void release(size_t size) {
  std::lock_guard lock(store().mutex);
  store().inFlight -= size;
}

// The global object's property that holds the native functions until fetch.js takes them away.
constexpr const char* kNativeName = "__tavrelFetchNative";

void freeBytes(void*, void* context) { delete static_cast<std::string*>(context); }

// take(token): the body held under `token` as an ArrayBuffer over its bytes, which the buffer then
// owns; null when there is none.
JSValueRef take(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                JSValueRef* exception) {
  auto token = int64_t(JSValueToNumber(ctx, web::argument(ctx, argc, argv, 0), exception));
  auto* bytes = new std::string;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().bodies.find(token);
    if (it == store().bodies.end()) {
      delete bytes;
      return JSValueMakeNull(ctx);
    }
    bytes->swap(it->second.bytes);
    store().bodies.erase(it);
    store().inFlight -= bytes->size();
  }
  return JSObjectMakeArrayBufferWithBytesNoCopy(ctx, bytes->data(), bytes->size(), &freeBytes, bytes, exception);
}

// decode(arrayBuffer): its bytes as UTF-8 decodes them (the Encoding standard's "UTF-8 decode"): a
// leading byte-order mark dropped, every ill-formed sequence U+FFFD, a NUL byte U+0000.
JSValueRef decode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  JSObjectRef buffer = JSValueToObject(ctx, web::argument(ctx, argc, argv, 0), exception);
  if (!buffer || JSValueGetTypedArrayType(ctx, buffer, exception) != kJSTypedArrayTypeArrayBuffer)
    throw std::invalid_argument("decode takes an ArrayBuffer");
  auto* data = static_cast<const uint8_t*>(JSObjectGetArrayBufferBytesPtr(ctx, buffer, exception));
  size_t length = JSObjectGetArrayBufferByteLength(ctx, buffer, exception);
  if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) data += 3, length -= 3;
  std::u16string text;
  size_t pending = 0;
  web::decodeUTF8(data, length, false, false, text, pending);
  // The engine's string is made before the text goes, and the text before the value is made.
  JSStringRef string = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
  std::u16string().swap(text);
  JSValueRef value = JSValueMakeString(ctx, string);
  JSStringRelease(string);
  return value;
}

void InstallFetchNative(JSGlobalContextRef ctx) {
  static const JSClassRef native = [] {
    static const JSStaticFunction functions[] = {
        {"take", &web::guarded<take>, web::kFixed},
        {"decode", &web::guarded<decode>, web::kFixed},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelFetch";
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
  }();
  js::String name(kNativeName);
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name.get(), JSObjectMake(ctx, native, nullptr),
                      kJSPropertyAttributeDontEnum, nullptr);
}

const bool kFetchScriptRegistered = runtime_scripts::registerScript("tavrel:fetch", kFetchScript, kFetchDeferredScript);
const bool kFetchNativeRegistered = runtime_scripts::registerInstaller(&InstallFetchNative);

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
  // The bodies that no script of this start took go with it.
  std::lock_guard lock(store().mutex);
  for (auto it = store().bodies.begin(); it != store().bodies.end();)
    if (it->second.owner == shared_.get()) {
      store().inFlight -= it->second.bytes.size();
      it = store().bodies.erase(it);
    } else {
      ++it;
    }
}

void Fetch::setMaxBytesInFlightForTesting(uint64_t bytes) {
  std::lock_guard lock(store().mutex);
  store().cap = bytes;
}

namespace {

const std::string* stringOf(const NSDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

// A whole number of milliseconds of at least 1 under `key`, when there is one.
std::optional<std::chrono::milliseconds> millisecondsOf(const NSDictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const int64_t* ms = it->second.get<int64_t>(); ms && *ms > 0) return std::chrono::milliseconds(*ms);
  if (const double* ms = it->second.get<double>(); ms && *ms >= 1) return std::chrono::milliseconds(int64_t(*ms));
  return std::nullopt;
}

// An HTTP token (RFC 9110): what methods and header names are made of.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!g_ascii_isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c)) return false;
  return true;
}

// A header value's text (UTF-8, as scripts give strings) as the bytes it stands for, each character
// one byte (a script's header values are byte strings); nothing when a character is past U+00FF or
// one is CR, LF or NUL.
std::optional<std::string> headerBytes(const std::string& value) {
  std::string bytes;
  for (const char* p = value.c_str(); p < value.c_str() + value.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char_validated(p, -1);
    if (c > 0xFF || c == '\r' || c == '\n' || c == 0) return std::nullopt;
    bytes += char(c);
  }
  return bytes;
}

// Header bytes as text, each byte the character of that code point (latin-1), as the Fetch standard
// reads header values.
std::string latin1(const std::string& bytes) {
  std::string text;
  for (unsigned char b : bytes) {
    char utf8[6];
    text.append(utf8, g_unichar_to_utf8(b, utf8));
  }
  return text;
}

// The request that a script's options describe, or why there is none (fetch.js checks the same
// before it asks, so a script sees this only when it calls the module itself).
std::variant<http::Request, std::string> requestFrom(const NSDictionary& options) {
  const std::string* url = stringOf(options, "url");
  if (!url) return std::string("request(options, id) needs a url and an id");
  http::Request r;
  r.url = *url;
  if (const std::string* method = stringOf(options, "method")) r.method = *method;
  if (!isToken(r.method) || g_ascii_strcasecmp(r.method.c_str(), "CONNECT") == 0 ||
      g_ascii_strcasecmp(r.method.c_str(), "TRACE") == 0 || g_ascii_strcasecmp(r.method.c_str(), "TRACK") == 0)
    return "the method " + r.method + " cannot be sent";
  if (const std::string* body = stringOf(options, "body")) r.body = *body;
  if (auto it = options.find("headers"); it != options.end())
    if (const NSArray* headers = it->second.get<NSArray>())
      for (const PropertyValue& pair : *headers) {
        const NSArray* p = pair.get<NSArray>();
        const std::string* name = p && p->size() == 2 ? (*p)[0].get<std::string>() : nullptr;
        const std::string* value = name ? (*p)[1].get<std::string>() : nullptr;
        std::optional<std::string> bytes = value ? headerBytes(*value) : std::nullopt;
        if (!bytes || !isToken(*name)) return std::string("a header is not a token name with a byte-string value");
        r.headers.emplace_back(*name, std::move(*bytes));
      }
  if (auto ms = millisecondsOf(options, "timeout")) r.stallTimeout = *ms;
  r.deadline = millisecondsOf(options, "deadline");
  if (auto it = options.find("minBytesPerSecond"); it != options.end() && !it->second.isNone()) {
    const int64_t* rate = it->second.get<int64_t>();
    if (!rate || *rate < 0) return std::string("minBytesPerSecond must be a whole number");
    r.minimumRate = http::MinimumRate{uint64_t(*rate)};
    if (auto window = millisecondsOf(options, "minRateWindow")) r.minimumRate->during = *window;
  }
  return r;
}

struct Body {
  std::string bytes;
  http::Response response;
  const char* refusal = nullptr;  // why the body was refused: kTooLarge or kTooMuchInFlight
};

// Handlers that gather the response into `body`, up to the size limit and the cap on bytes in
// flight, and then call `done`.
http::Handlers gathering(const std::shared_ptr<Body>& body, std::function<void(const Status&)> done) {
  http::Handlers handlers;
  handlers.onResponse = [body](const http::Response& response) {
    body->response = response;
    if (response.contentLength && *response.contentLength > Fetch::kMaxBodyBytes) body->refusal = "E_TOO_LARGE";
    if (!body->refusal && response.contentLength) body->bytes.reserve(*response.contentLength);
    return !body->refusal;
  };
  handlers.onData = [body](const uint8_t* data, size_t size) {
    if (body->bytes.size() + size > Fetch::kMaxBodyBytes) body->refusal = "E_TOO_LARGE";
    if (!body->refusal && !reserve(size)) body->refusal = "E_TOO_MUCH_IN_FLIGHT";
    if (body->refusal) return false;
    body->bytes.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  handlers.onDone = std::move(done);
  return handlers;
}

// What a complete response gives the script: status, headers, where it came from, and the token
// under which its body waits for the script to take it.
PropertyValue responseValue(const Body& body, int64_t token) {
  NSArray headers;
  for (const auto& [name, value] : body.response.headers) headers.emplace_back(NSArray{latin1(name), latin1(value)});
  return PropertyValue(NSDictionary{{"status", int64_t(body.response.status)},
                                    {"statusText", latin1(body.response.reason)},
                                    {"url", body.response.url},
                                    {"redirected", body.response.redirects > 0},
                                    {"headers", headers},
                                    {"body", token}});
}

// Why a refused body was refused, for the script.
std::string refusalMessage(const char* refusal) {
  if (std::string_view(refusal) == "E_TOO_LARGE")
    return "the response is larger than " + std::to_string(Fetch::kMaxBodyBytes) + " bytes";
  uint64_t cap;
  {
    std::lock_guard lock(store().mutex);
    cap = store().cap;
  }
  return "the responses under way and not yet read would hold more than " + std::to_string(cap) +
         " bytes together; read or drop the responses that have arrived before fetching more";
}

// Keeps a complete body for its script to take; the token it is kept under.
int64_t keep(Body& body, const void* owner) {
  std::lock_guard lock(store().mutex);
  int64_t token = store().nextToken++;
  store().bodies.emplace(token, Held{std::move(body.bytes), owner});
  return token;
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
    auto made = options ? requestFrom(*options) : std::string("request(options, id) needs a url and an id");
    if (const std::string* problem = std::get_if<std::string>(&made)) return reject("E_BAD_ARGUMENT", *problem, {});
    if (!id) return reject("E_BAD_ARGUMENT", "request(options, id) needs a url and an id", std::nullopt);
    http::Request& r = std::get<http::Request>(made);
    auto body = std::make_shared<Body>();
    int64_t key = *id;
    auto done = [shared, key, body, resolve, reject](const Status& end) {
      {
        std::lock_guard lock(shared->mutex);
        shared->running.erase(key);
      }
      if (!end.ok() || body->refusal) release(body->bytes.size());
      if (body->refusal) return reject(body->refusal, refusalMessage(body->refusal), std::nullopt);
      // A script tells only a cancelled request from the others.
      if (!end.ok())
        return reject(end.code() == http::kCancelled ? http::kCancelled : http::kNetwork, end.message(), std::nullopt);
      resolve(responseValue(*body, keep(*body, shared.get())));
    };
    std::lock_guard lock(shared->mutex);
    shared->running[key] = http::start(std::move(r), gathering(body, std::move(done)));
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
