#include "platform/web/fetch.h"

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/runtime/js_value.h"
#include "platform/runtime/runtime_scripts.h"
#include "platform/web/web_core.h"

TAVREL_EXPORT_MODULE(Fetch);

namespace {

// A body's bytes in pages of their own, so that text() can give them back as it decodes them, and
// always one byte more than they hold, so that their end can be NUL-terminated in place.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept { swap(other); }
  Bytes& operator=(Bytes&& other) noexcept {
    Bytes(std::move(other)).swap(*this);
    return *this;
  }
  ~Bytes() {
    if (data_) munmap(data_, capacity_);
  }
  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Room for `size` bytes in all; the pages are mapped, not yet resident.
  void reserve(size_t size) {
    size_t wanted = pages(size + 1);
    if (wanted <= capacity_) return;
    void* grown = data_ ? mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                        : mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
  }
  void append(const uint8_t* bytes, size_t size) {
    if (size_ + size + 1 > capacity_) reserve(std::max(size_ + size, 2 * size_));
    std::memcpy(data_ + size_, bytes, size);
    size_ += size;
  }
  // Hands the pages over to whoever then unmaps data() with capacity() bytes.
  void release() { data_ = nullptr, size_ = capacity_ = 0; }

  static size_t page() {
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
  }
  // `size` rounded up to whole pages.
  static size_t pages(size_t size) { return (size + page() - 1) / page() * page(); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// The bodies that have arrived and that no script has taken yet, by token, and the bytes that every
// request under way or waiting to be taken holds; the buffers that take() made and that still exist,
// by their bytes, with the size of their pages. Any thread.
struct Held {
  Bytes bytes;
  const void* owner;  // the Fetch::Shared of the start that asked for it
};
struct Store {
  std::mutex mutex;
  std::map<int64_t, Held> bodies;
  std::map<const void*, size_t> taken;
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

void unmapTaken(void* bytes, void*) {
  size_t capacity;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().taken.find(bytes);
    capacity = it->second;
    store().taken.erase(it);
  }
  munmap(bytes, capacity);
}

// take(token): the body held under `token` as an ArrayBuffer over its bytes, which the buffer then
// owns; null when there is none.
JSValueRef take(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                JSValueRef* exception) {
  auto token = int64_t(JSValueToNumber(ctx, web::argument(ctx, argc, argv, 0), exception));
  Bytes bytes;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().bodies.find(token);
    if (it == store().bodies.end()) return JSValueMakeNull(ctx);
    bytes.swap(it->second.bytes);
    store().bodies.erase(it);
    store().inFlight -= bytes.size();
    bytes.reserve(0);  // an empty body has its page too: a buffer's bytes are never null
    store().taken.emplace(bytes.data(), bytes.capacity());
  }
  uint8_t* data = bytes.data();
  size_t size = bytes.size();
  bytes.release();
  return JSObjectMakeArrayBufferWithBytesNoCopy(ctx, data, size, &unmapTaken, nullptr, exception);
}

// The pieces a text is made in: small enough that the engine makes each without keeping a large
// buffer of its own, and that each piece's pages are given back soon after they are read.
constexpr size_t kPieceBytes = 256u << 10;

// decode(arrayBuffer): its bytes as UTF-8 decodes them (the Encoding standard's "UTF-8 decode"): a
// leading byte-order mark dropped, every ill-formed sequence U+FFFD, a NUL byte U+0000. As an array
// of strings that together are the text, each from a piece of the bytes, for the script to join
// (the engine joins strings without copying them until the text is read). A buffer that take()
// made is consumed: its pages go back as the pieces are made, and its bytes are then zeros.
JSValueRef decode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  JSObjectRef buffer = JSValueToObject(ctx, web::argument(ctx, argc, argv, 0), exception);
  if (!buffer || JSValueGetTypedArrayType(ctx, buffer, exception) != kJSTypedArrayTypeArrayBuffer)
    throw std::invalid_argument("decode takes an ArrayBuffer");
  auto* data = static_cast<uint8_t*>(JSObjectGetArrayBufferBytesPtr(ctx, buffer, exception));
  size_t length = JSObjectGetArrayBufferByteLength(ctx, buffer, exception);
  bool taken;
  {
    std::lock_guard lock(store().mutex);
    taken = store().taken.count(data) > 0;
  }
  size_t at = length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
  // Kept from the collector until the array holds them (made whole, it meets no script's setters).
  std::vector<JSValueRef> pieces;
  std::u16string units;
  std::string last;
  while (at < length) {
    size_t end = std::min(at + kPieceBytes, length), next = end;
    JSStringRef piece;
    if (std::all_of(data + at, data + end, [](uint8_t b) { return b != 0 && b < 0x80; })) {
      // ASCII, which the engine keeps in a byte a character when it is given it as UTF-8.
      // Ended in place by a NUL over the next byte: a buffer of take()'s has one past its end.
      bool inPlace = end < length || taken;
      uint8_t after = inPlace ? std::exchange(data[end], 0) : 0;
      if (!inPlace) last.assign(reinterpret_cast<const char*>(data + at), end - at);
      piece = JSStringCreateWithUTF8CString(inPlace ? reinterpret_cast<const char*>(data + at) : last.c_str());
      if (inPlace) data[end] = after;
    } else {
      // A sequence cut at the piece's end is decoded whole with the next piece.
      size_t pending = 0;
      units.clear();
      web::decodeUTF8(data + at, end - at, false, end < length, units, pending);
      next = end - pending;
      piece = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(units.data()), units.size());
    }
    pieces.push_back(JSValueMakeString(ctx, piece));
    JSValueProtect(ctx, pieces.back());
    JSStringRelease(piece);
    // The whole pages before the next piece have been read for the last time.
    if (size_t read = next / Bytes::page() * Bytes::page(); taken && read > 0) madvise(data, read, MADV_DONTNEED);
    at = next;
  }
  if (taken) madvise(data, Bytes::pages(length + 1), MADV_DONTNEED);
  JSObjectRef array = JSObjectMakeArray(ctx, pieces.size(), pieces.data(), exception);
  for (JSValueRef piece : pieces) JSValueUnprotect(ctx, piece);
  return array;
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
  Bytes bytes;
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
    body->bytes.append(data, size);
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
