#include "platform/runtime/web_globals.h"

#include <arpa/inet.h>
#include <glib.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/ns_log.h"
#include "platform/runtime/js_value.h"

namespace {

// The clock of one start: performance.now() counts from here.
struct Clock {
  gint64 monotonic = g_get_monotonic_time();  // µs
  gint64 real = g_get_real_time();            // µs since the epoch
};

Clock& clockOf(JSObjectRef thisObject) {
  auto* clock = thisObject ? static_cast<Clock*>(JSObjectGetPrivate(thisObject)) : nullptr;
  if (!clock) throw std::logic_error("a web function was called without its object");
  return *clock;
}

JSValueRef argument(JSContextRef ctx, size_t argc, const JSValueRef argv[], size_t i) {
  return i < argc ? argv[i] : JSValueMakeUndefined(ctx);
}

// --- UTF-8, as the Encoding standard reads and writes it

// Decodes `length` bytes into UTF-16, each maximal ill-formed subsequence one U+FFFD. With `stream`,
// an incomplete sequence at the end is left over: its length goes to `pending`. False when `fatal`
// and the bytes are not UTF-8.
bool decodeUTF8(const uint8_t* p, size_t n, bool fatal, bool stream, std::u16string& out, size_t& pending) {
  pending = 0;
  out.reserve(out.size() + n);
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    int need = 0;
    uint32_t c = 0;
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    }
    size_t j = i + 1;
    int seen = 0;
    while (need && seen < need && j < n && p[j] >= lower && p[j] <= upper) {
      c = (c << 6) | (p[j] & 0x3F);
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (need && seen == need) {
      if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      } else {
        out += static_cast<char16_t>(c);
      }
      i = j;
      continue;
    }
    if (need && j == n && stream) {
      pending = n - i;
      return true;
    }
    if (fatal) return false;
    out += u'\uFFFD';
    i = need ? j : i + 1;
  }
  return true;
}

void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

JSValueRef makeString16(JSContextRef ctx, const std::u16string& text) {
  JSStringRef s = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(text.data()), text.size());
  JSValueRef value = JSValueMakeString(ctx, s);
  JSStringRelease(s);
  return value;
}

JSObjectRef makeBytes(JSContextRef ctx, const std::string& bytes, JSValueRef* exception) {
  JSObjectRef array = JSObjectMakeTypedArray(ctx, kJSTypedArrayTypeUint8Array, bytes.size(), exception);
  if (!array) return nullptr;
  if (!bytes.empty()) std::memcpy(JSObjectGetTypedArrayBytesPtr(ctx, array, exception), bytes.data(), bytes.size());
  return array;
}

// The bytes of a Uint8Array argument (the script side makes one of any buffer or view).
std::pair<const uint8_t*, size_t> bytesOf(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  if (JSValueGetTypedArrayType(ctx, value, exception) != kJSTypedArrayTypeUint8Array)
    throw std::invalid_argument("a Uint8Array was expected");
  JSObjectRef array = JSValueToObject(ctx, value, exception);
  size_t length = JSObjectGetTypedArrayByteLength(ctx, array, exception);
  // The pointer is the start of the whole buffer, not of the view.
  auto* data = static_cast<const uint8_t*>(JSObjectGetTypedArrayBytesPtr(ctx, array, exception));
  if (!data) return {nullptr, 0};
  return {data + JSObjectGetTypedArrayByteOffset(ctx, array, exception), length};
}

// --- The functions

JSValueRef now(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[], JSValueRef*) {
  return JSValueMakeNumber(ctx, static_cast<double>(g_get_monotonic_time() - clockOf(thisObject).monotonic) / 1000.0);
}

// encode(string): a Uint8Array of its UTF-8, a lone surrogate as U+FFFD.
JSValueRef encode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  std::string bytes = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  return makeBytes(ctx, bytes, exception);
}

// encodeInto(string, uint8Array): [UTF-16 units read, bytes written], whole characters only.
JSValueRef encodeInto(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  JSStringRef text = JSValueToStringCopy(ctx, argument(ctx, argc, argv, 0), exception);
  if (!text) return nullptr;
  js::String owned = js::String::adopt(text);
  auto [data, room] = bytesOf(ctx, argument(ctx, argc, argv, 1), exception);
  auto* out = const_cast<uint8_t*>(data);
  const JSChar* chars = JSStringGetCharactersPtr(text);
  size_t length = JSStringGetLength(text), read = 0, written = 0;
  std::string one;
  while (read < length) {
    uint32_t c = chars[read];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && read + 1 < length && chars[read + 1] >= 0xDC00 && chars[read + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[read + 1] - 0xDC00);
      units = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    one.clear();
    appendUTF8(one, c);
    if (written + one.size() > room) break;
    std::memcpy(out + written, one.data(), one.size());
    written += one.size();
    read += units;
  }
  JSValueRef pair[] = {JSValueMakeNumber(ctx, static_cast<double>(read)),
                       JSValueMakeNumber(ctx, static_cast<double>(written))};
  return JSObjectMakeArray(ctx, 2, pair, exception);
}

// decode(uint8Array, fatal, stream): [string, bytes left over at the end], or null when `fatal` and
// the bytes are not UTF-8.
JSValueRef decode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  auto [data, length] = bytesOf(ctx, argument(ctx, argc, argv, 0), exception);
  bool fatal = JSValueToBoolean(ctx, argument(ctx, argc, argv, 1));
  bool stream = JSValueToBoolean(ctx, argument(ctx, argc, argv, 2));
  std::u16string text;
  size_t pending = 0;
  if (!decodeUTF8(data, length, fatal, stream, text, pending)) return JSValueMakeNull(ctx);
  JSValueRef pair[] = {makeString16(ctx, text), JSValueMakeNumber(ctx, static_cast<double>(pending))};
  return JSObjectMakeArray(ctx, 2, pair, exception);
}

// A "%" that starts no escape stands for itself: GLib refuses it, the URL standard keeps it.
std::string escapeStrayPercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && !(i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])))
      out += "25";
  }
  return out;
}

// percentDecode(string): its %-escapes decoded, the bytes read as UTF-8 (U+FFFD for bad ones).
JSValueRef percentDecode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                         JSValueRef* exception) {
  std::string text = escapeStrayPercent(js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception));
  if (*exception) return nullptr;
  GError* error = nullptr;
  GBytes* bytes = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr, &error);
  if (!bytes) {
    std::string message = error->message;
    g_error_free(error);
    throw std::invalid_argument("cannot decode " + text + ": " + message);
  }
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::u16string decoded;
  size_t pending = 0;
  decodeUTF8(data, size, false, false, decoded, pending);
  g_bytes_unref(bytes);
  return makeString16(ctx, decoded);
}

// formEncode(string): the application/x-www-form-urlencoded form of one name or value.
JSValueRef formEncode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  std::string text = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  std::string out;
  // GLib escapes a NUL-terminated string: each NUL is written here instead.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    gchar* escaped = g_uri_escape_string(text.substr(start, end - start).c_str(), "*", FALSE);
    for (const char* c = escaped; *c; ++c) {
      if (c[0] == '%' && c[1] == '2' && c[2] == '0') {
        out += '+';
        c += 2;
      } else if (*c == '~') {
        out += "%7E";
      } else {
        out += *c;
      }
    }
    g_free(escaped);
    if (end < text.size()) out += "%00";
    start = end + 1;
  }
  return js::makeString(ctx, out);
}

// A host as the URL standard writes it: IPv6 compressed in brackets, a number as dotted IPv4, a name
// in ASCII lower case. Nothing for a host that is none of them.
std::optional<std::string> serializeHost(const std::string& host) {
  if (host.find(':') != std::string::npos) {
    unsigned char address[16];
    if (inet_pton(AF_INET6, host.c_str(), address) != 1) return std::nullopt;
    uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    // The longest run of two or more zero pieces, the first of equals, becomes "::".
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && pieces[j] == 0) ++j;
      if (j - i > bestLength) best = i, bestLength = j - i;
      i = j > i ? j : i + 1;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += i == 0 ? "::" : ":";
        i += bestLength - 1;
        continue;
      }
      char piece[8];
      g_snprintf(piece, sizeof piece, "%x", pieces[i]);
      out += piece;
      if (i < 7) out += ":";
    }
    return out + "]";
  }
  if (host.empty()) return host;
  static constexpr const char* kForbidden = " #%/:<>?@[\\]^|";
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::strchr(kForbidden, c)) return std::nullopt;
  gchar* ascii = g_hostname_to_ascii(host.c_str());
  if (!ascii) return std::nullopt;
  gchar* lower = g_ascii_strdown(ascii, -1);
  std::string name = lower;
  g_free(ascii);
  g_free(lower);
  // A name whose last label is a number is an IPv4 address, in any of the forms inet_aton reads.
  std::string trimmed = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  std::string last = trimmed.substr(trimmed.rfind('.') == std::string::npos ? 0 : trimmed.rfind('.') + 1);
  bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
  bool numeric = !last.empty();
  for (size_t i = hex ? 2 : 0; i < last.size(); ++i)
    numeric = numeric && (hex ? g_ascii_isxdigit(last[i]) : g_ascii_isdigit(last[i]));
  if (numeric) {
    struct in_addr address;
    if (inet_aton(trimmed.c_str(), &address) == 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text);
  }
  return name;
}

// parseURL(input, base): [scheme, user, password, host, port, path, query, fragment] of `input`
// resolved against `base` when given, through GLib, components still %-encoded; a string that says
// why when it is no URL.
JSValueRef parseURL(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  constexpr auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD);
  std::string input = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  GError* error = nullptr;
  GUri* base = nullptr;
  JSValueRef baseValue = argument(ctx, argc, argv, 1);
  if (!JSValueIsUndefined(ctx, baseValue)) {
    std::string baseText = js::toReadableString(ctx, baseValue, exception);
    if (*exception) return nullptr;
    base = g_uri_parse(baseText.c_str(), flags, &error);
  }
  GUri* uri = error ? nullptr : g_uri_parse_relative(base, input.c_str(), flags, &error);
  if (base) g_uri_unref(base);
  if (!uri) {
    std::string message = error ? error->message : "not a URL";
    if (error) g_error_free(error);
    return js::makeString(ctx, message);
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, &g_uri_unref);
  auto text = [&](const char* s) { return s ? js::makeString(ctx, s) : JSValueMakeNull(ctx); };
  JSValueRef host = JSValueMakeNull(ctx);
  if (const char* raw = g_uri_get_host(uri)) {
    std::optional<std::string> serialized = serializeHost(raw);
    if (!serialized) return js::makeString(ctx, std::string("the host ") + raw + " is not valid");
    host = js::makeString(ctx, *serialized);
  }
  int port = g_uri_get_port(uri);
  JSValueRef parts[] = {text(g_uri_get_scheme(uri)),
                        text(g_uri_get_user(uri)),
                        text(g_uri_get_password(uri)),
                        host,
                        port < 0 ? JSValueMakeNull(ctx) : JSValueMakeNumber(ctx, port),
                        text(g_uri_get_path(uri)),
                        text(g_uri_get_query(uri)),
                        text(g_uri_get_fragment(uri))};
  return JSObjectMakeArray(ctx, std::size(parts), parts, exception);
}

// report(where, error): logs an exception that nothing caught, thrown where no caller could take it.
JSValueRef report(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                  JSValueRef* exception) {
  std::string where = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  NSLog("Tavrel: uncaught exception in %@: %@", where, js::describeException(ctx, argument(ctx, argc, argv, 1)));
  return JSValueMakeUndefined(ctx);
}

JSClassRef accessorClass();

// isAccessor(value): whether `value` is one of the getters that stand for a global until it is read.
JSValueRef isAccessor(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[], JSValueRef*) {
  return JSValueMakeBoolean(ctx, JSValueIsObjectOfClass(ctx, argument(ctx, argc, argv, 0), accessorClass()));
}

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

constexpr JSPropertyAttributes kFixed = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete;

void deleteClock(JSObjectRef object) { delete static_cast<Clock*>(JSObjectGetPrivate(object)); }

// The `web` object that web_globals.js takes: its native functions.
JSClassRef webClass() {
  static const JSClassRef made = [] {
    static const JSStaticFunction functions[] = {
        {"now", &guarded<now>, kFixed},
        {"encode", &guarded<encode>, kFixed},
        {"encodeInto", &guarded<encodeInto>, kFixed},
        {"decode", &guarded<decode>, kFixed},
        {"percentDecode", &guarded<percentDecode>, kFixed},
        {"formEncode", &guarded<formEncode>, kFixed},
        {"parseURL", &guarded<parseURL>, kFixed},
        {"report", &guarded<report>, kFixed},
        {"isAccessor", &guarded<isAccessor>, kFixed},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelWeb";
    definition.staticFunctions = functions;
    definition.finalize = deleteClock;
    return JSClassCreate(&definition);
  }();
  return made;
}

JSValueRef performanceJSON(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[],
                           JSValueRef* exception) {
  JSObjectRef json = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, json, js::String("timeOrigin").get(),
                      JSValueMakeNumber(ctx, static_cast<double>(clockOf(thisObject).real) / 1000.0),
                      kJSPropertyAttributeNone, exception);
  return json;
}

JSValueRef timeOriginValue(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef*) {
  return JSValueMakeNumber(ctx, static_cast<double>(clockOf(object).real) / 1000.0);
}

// `performance`: now(), timeOrigin and toJSON().
JSClassRef performanceClass() {
  static const JSClassRef made = [] {
    static const JSStaticFunction functions[] = {
        {"now", &guarded<now>, kJSPropertyAttributeNone},
        {"toJSON", &guarded<performanceJSON>, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0},
    };
    static const JSStaticValue values[] = {
        {"timeOrigin", &timeOriginValue, nullptr, kFixed},
        {nullptr, nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Performance";
    definition.staticFunctions = functions;
    definition.staticValues = values;
    definition.finalize = deleteClock;
    return JSClassCreate(&definition);
  }();
  return made;
}

// Made on the first read of queueMicrotask. A callback runs as a reaction of a promise that is already
// settled: next in the microtask queue, in order with promise reactions. What it throws is logged.
constexpr const char* kQueueMicrotaskScript = R"((report) => {
  const settled = Promise.resolve();
  const then = Promise.prototype.then;
  return function queueMicrotask(callback) {
    if (typeof callback !== "function") throw new TypeError('The "callback" argument must be of type function');
    then.call(settled, () => {
      try {
        callback();
      } catch (error) {
        report("a microtask", error);
      }
    });
  };
})";

// What every getter of a start shares: the start's clock, and whether web_globals.js has run.
struct LazyState {
  Clock clock;
  bool loaded = false;
};

JSValueRef evaluate(JSContextRef ctx, const char* source, const char* url, JSValueRef* exception) {
  js::String script(source);
  js::String sourceURL(url);
  return JSEvaluateScript(ctx, script.get(), nullptr, sourceURL.get(), 1, exception);
}

JSValueRef makeQueueMicrotask(JSContextRef ctx, JSValueRef* exception) {
  JSValueRef maker = evaluate(ctx, kQueueMicrotaskScript, kWebGlobalsURL, exception);
  JSObjectRef function = maker ? JSValueToObject(ctx, maker, exception) : nullptr;
  if (!function) return nullptr;
  JSValueRef reporter = JSObjectMakeFunctionWithCallback(ctx, nullptr, &guarded<report>);
  return JSObjectCallAsFunction(ctx, function, nullptr, 1, &reporter, exception);
}

// Evaluates web_globals.js, which defines its globals on the global object; returns the object of them.
JSValueRef loadWebGlobals(JSContextRef ctx, const Clock& clock, JSValueRef* exception) {
  JSObjectRef input = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, input, js::String("web").get(), JSObjectMake(ctx, webClass(), new Clock(clock)),
                      kJSPropertyAttributeNone, nullptr);
  js::String name("__tavrelWeb");
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), name.get(), input, kJSPropertyAttributeDontEnum, exception);
  if (*exception) return nullptr;
  return evaluate(ctx, kWebGlobalsScript, kWebGlobalsURL, exception);
}

constexpr const char* kNames[] = {"URL",
                                  "URLSearchParams",
                                  "TextEncoder",
                                  "TextDecoder",
                                  "atob",
                                  "btoa",
                                  "structuredClone",
                                  "DOMException",
                                  "Event",
                                  "EventTarget",
                                  "AbortController",
                                  "AbortSignal",
                                  "performance",
                                  "queueMicrotask"};
constexpr size_t kPerformance = 12, kQueueMicrotask = 13;

// A getter or setter of one of the globals, until the first read of it replaces it by its value.
struct Accessor {
  std::shared_ptr<LazyState> state;
  size_t index;
  bool setter;
};

void defineOnGlobal(JSContextRef ctx, size_t index, JSValueRef value, JSValueRef* exception) {
  // Writable, configurable, not enumerable: as the engine's own globals are.
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  js::String name(kNames[index]);
  JSObjectDeleteProperty(ctx, global, name.get(), exception);
  if (!*exception) JSObjectSetProperty(ctx, global, name.get(), value, kJSPropertyAttributeDontEnum, exception);
}

JSValueRef callAccessor(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                        JSValueRef* exception) noexcept {
  try {
    auto* accessor = static_cast<Accessor*>(JSObjectGetPrivate(function));
    if (!accessor) return JSValueMakeUndefined(ctx);
    LazyState& state = *accessor->state;
    if (accessor->setter) {
      defineOnGlobal(ctx, accessor->index, argument(ctx, argc, argv, 0), exception);
      return JSValueMakeUndefined(ctx);
    }
    JSValueRef value = nullptr;
    if (accessor->index == kPerformance) {
      value = JSObjectMake(ctx, performanceClass(), new Clock(state.clock));
    } else if (accessor->index == kQueueMicrotask) {
      value = makeQueueMicrotask(ctx, exception);
    } else if (!state.loaded) {
      // The script defines all of its globals at once, in place of these accessors.
      state.loaded = true;
      JSValueRef globals = loadWebGlobals(ctx, state.clock, exception);
      JSObjectRef all = globals ? JSValueToObject(ctx, globals, exception) : nullptr;
      return all ? JSObjectGetProperty(ctx, all, js::String(kNames[accessor->index]).get(), exception) : nullptr;
    }
    if (value) defineOnGlobal(ctx, accessor->index, value, exception);
    return value ? value : JSValueMakeUndefined(ctx);
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, e.what());
    return nullptr;
  }
}

JSClassRef accessorClass() {
  static const JSClassRef made = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelWebGlobal";
    definition.callAsFunction = callAccessor;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Accessor*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

}  // namespace

void InstallWebGlobals(JSGlobalContextRef ctx) {
  // The names, made once for the process: every start needs them, and strings are immutable. Never
  // destroyed: a script thread may still be making a start while the process exits.
  static const std::array<JSStringRef, std::size(kNames) + 5>& names = *[] {
    auto* made = new std::array<JSStringRef, std::size(kNames) + 5>;
    size_t i = 0;
    for (const char* name : kNames) (*made)[i++] = JSStringCreateWithUTF8CString(name);
    for (const char* name : {"Object", "defineProperty", "get", "set", "configurable"})
      (*made)[i++] = JSStringCreateWithUTF8CString(name);
    return made;
  }();
  const size_t keys = std::size(kNames);
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef object = JSValueToObject(ctx, JSObjectGetProperty(ctx, global, names[keys], nullptr), nullptr);
  JSObjectRef defineProperty =
      JSValueToObject(ctx, JSObjectGetProperty(ctx, object, names[keys + 1], nullptr), nullptr);
  if (!object || !defineProperty) return;
  // One descriptor for all: defineProperty reads it when it is called.
  JSObjectRef descriptor = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, descriptor, names[keys + 4], JSValueMakeBoolean(ctx, true), kJSPropertyAttributeNone,
                      nullptr);
  auto state = std::make_shared<LazyState>();
  for (size_t i = 0; i < keys; ++i) {
    JSObjectSetProperty(ctx, descriptor, names[keys + 2],
                        JSObjectMake(ctx, accessorClass(), new Accessor{state, i, false}), kJSPropertyAttributeNone,
                        nullptr);
    JSObjectSetProperty(ctx, descriptor, names[keys + 3],
                        JSObjectMake(ctx, accessorClass(), new Accessor{state, i, true}), kJSPropertyAttributeNone,
                        nullptr);
    JSValueRef arguments[] = {global, JSValueMakeString(ctx, names[i]), descriptor};
    JSObjectCallAsFunction(ctx, defineProperty, object, 3, arguments, nullptr);
  }
}
