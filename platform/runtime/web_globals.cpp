#include "platform/runtime/web_globals.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_log.h"
#include "platform/runtime/js_value.h"

namespace {

// The clock of one start: performance.now() counts from here.
struct Clock {
  gint64 monotonic = g_get_monotonic_time();  // µs
  gint64 real = g_get_real_time();            // µs since the epoch
};

// The globals by group, as the sections of web_globals.js name them ("//# group " and the names):
// the names of a group are made together, on the first read of any of them. performance has no
// section: it is made here.
constexpr const char* kGroups[] = {
    "DOMException",
    "Event EventTarget AbortController AbortSignal",
    "TextEncoder TextDecoder",
    "atob btoa",
    "structuredClone",
    "URL URLSearchParams",
    "queueMicrotask",
    "performance",
};
constexpr size_t kGroupCount = std::size(kGroups), kPerformanceGroup = kGroupCount - 1;

// What the web globals of one start share: its clock, and how far each group has come. The private
// data of the start's `web` object, whose own properties hold the globals made, under their names.
struct WebStart {
  enum class Group : uint8_t { unmade, making, made };
  Clock clock;
  std::array<Group, kGroupCount> groups{};
};

JSClassRef webClass();
JSClassRef performanceClass();
JSClassRef accessorClass();

WebStart& startOf(JSContextRef ctx, JSObjectRef web) {
  if (!web || !JSValueIsObjectOfClass(ctx, web, webClass()))
    throw std::logic_error("a web function was called without its object");
  return *static_cast<WebStart*>(JSObjectGetPrivate(web));
}

Clock& clockOf(JSContextRef ctx, JSObjectRef thisObject) {
  if (thisObject && JSValueIsObjectOfClass(ctx, thisObject, performanceClass()))
    return *static_cast<Clock*>(JSObjectGetPrivate(thisObject));
  return startOf(ctx, thisObject).clock;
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
  return JSValueMakeNumber(ctx,
                           static_cast<double>(g_get_monotonic_time() - clockOf(ctx, thisObject).monotonic) / 1000.0);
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
constexpr JSPropertyAttributes kHidden = kFixed | kJSPropertyAttributeDontEnum;

// --- The globals, made on first use

// The strings every start needs, made once for the process: strings are immutable. Never destroyed:
// a script thread may still be making a start while the process exits.
struct Names {
  struct Global {
    JSStringRef name;
    size_t group;  // in kGroups
  };
  std::vector<Global> globals;  // in the order of kGroups
  JSStringRef object, defineProperty, getOwnPropertyDescriptor, get, set, configurable, web;
};

const Names& names() {
  static const Names& made = *[] {
    static NoDestructor<Names> names;  // the engine's strings outlive every context
    for (size_t group = 0; group < kGroupCount; ++group) {
      gchar** words = g_strsplit(kGroups[group], " ", -1);
      for (gchar** word = words; *word; ++word) names->globals.push_back({JSStringCreateWithUTF8CString(*word), group});
      g_strfreev(words);
    }
    names->object = JSStringCreateWithUTF8CString("Object");
    names->defineProperty = JSStringCreateWithUTF8CString("defineProperty");
    names->getOwnPropertyDescriptor = JSStringCreateWithUTF8CString("getOwnPropertyDescriptor");
    names->get = JSStringCreateWithUTF8CString("get");
    names->set = JSStringCreateWithUTF8CString("set");
    names->configurable = JSStringCreateWithUTF8CString("configurable");
    names->web = JSStringCreateWithUTF8CString("web");
    return names.get();
  }();
  return made;
}

// A group's section of web_globals.js, and the line it starts on there.
struct Section {
  std::string_view text;
  int line = 0;
};

const Section& sectionOf(size_t group) {
  static const std::array<Section, kGroupCount> sections = [] {
    std::array<Section, kGroupCount> found{};
    const std::string_view script = kWebGlobalsScript, mark = "\n//# group ";
    int line = 1;
    size_t counted = 0;
    for (size_t at = script.find(mark); at != std::string_view::npos;) {
      size_t start = at + 1, first = at + mark.size(), end = script.find('\n', first);
      std::string_view heading = script.substr(first, end - first);
      at = script.find(mark, end);
      line += static_cast<int>(std::count(script.begin() + counted, script.begin() + start, '\n'));
      counted = start;
      for (size_t g = 0; g < kGroupCount; ++g)
        if (heading == kGroups[g])
          found[g] = {script.substr(start, at == std::string_view::npos ? at : at + 1 - start), line};
    }
    return found;
  }();
  if (sections[group].text.empty())
    throw std::logic_error(std::string("web_globals.js has no group ") + kGroups[group]);
  return sections[group];
}

// A section as the engine's string. The engine decodes UTF-8 a character at a time, at a sixth of
// what evaluating the section costs; ASCII, which web_globals.js is, goes to it as UTF-16 instead,
// which it only copies.
js::String sourceOf(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  unsigned char seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    seen |= static_cast<unsigned char>(text[i]);
    wide[i] = static_cast<unsigned char>(text[i]);
  }
  if (seen >= 0x80) return js::String(text);
  return js::String::adopt(JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(wide.data()), wide.size()));
}

// `object`'s property `name` as an object; null, with `exception` set when it is none.
JSObjectRef objectProperty(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception) {
  JSValueRef value = object ? JSObjectGetProperty(ctx, object, name, exception) : nullptr;
  return value && !(exception && *exception) ? JSValueToObject(ctx, value, exception) : nullptr;
}

// Whether the global object's own property `name` still is one of the accessors that stand for a
// global until it is made, and not what a script has put there.
bool standing(JSContextRef ctx, JSObjectRef global, JSStringRef name, JSValueRef* exception) {
  const Names& all = names();
  JSObjectRef describe =
      objectProperty(ctx, objectProperty(ctx, global, all.object, exception), all.getOwnPropertyDescriptor, exception);
  JSValueRef arguments[] = {global, JSValueMakeString(ctx, name)};
  JSValueRef descriptor = describe ? JSObjectCallAsFunction(ctx, describe, nullptr, 2, arguments, exception) : nullptr;
  if (!descriptor || !JSValueIsObject(ctx, descriptor)) return false;
  JSValueRef get = JSObjectGetProperty(ctx, JSValueToObject(ctx, descriptor, exception), all.get, exception);
  return get && JSValueIsObjectOfClass(ctx, get, accessorClass());
}

// Puts `value` as the global `name`: writable, configurable, not enumerable, as the engine's own
// globals are. A property that a script has made unconfigurable stays as it is.
void defineOnGlobal(JSContextRef ctx, JSStringRef name, JSValueRef value, JSValueRef* exception) {
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  if (JSObjectDeleteProperty(ctx, global, name, exception) && !*exception)
    JSObjectSetProperty(ctx, global, name, value, kJSPropertyAttributeDontEnum, exception);
}

// Makes the globals of `group` into `web`, and puts each in place of its accessor where that still
// stands. A section that throws leaves its group unmade, to be tried again on the next read.
bool makeGroup(JSContextRef ctx, JSObjectRef web, WebStart& start, size_t group, JSValueRef* exception) {
  if (start.groups[group] == WebStart::Group::making)
    throw std::logic_error(std::string("the web globals ") + kGroups[group] + " need themselves to be made");
  JSObjectRef values = nullptr;
  if (group != kPerformanceGroup) {
    const Section& section = sectionOf(group);
    js::String script = sourceOf(section.text), url(kWebGlobalsURL);
    start.groups[group] = WebStart::Group::making;
    JSValueRef result = JSEvaluateScript(ctx, script.get(), web, url.get(), section.line, exception);
    start.groups[group] = WebStart::Group::unmade;
    values = result && !*exception ? JSValueToObject(ctx, result, exception) : nullptr;
    if (!values) return false;
  }
  const Names& all = names();
  for (const Names::Global& global : all.globals) {
    if (global.group != group) continue;
    JSValueRef value = values ? JSObjectGetProperty(ctx, values, global.name, exception)
                              : JSObjectMake(ctx, performanceClass(), new Clock(start.clock));
    if (*exception) return false;
    JSObjectSetProperty(ctx, web, global.name, value, kHidden, exception);
  }
  start.groups[group] = WebStart::Group::made;
  JSObjectRef globalObject = JSContextGetGlobalObject(ctx);
  for (const Names::Global& global : all.globals) {
    if (global.group != group || !standing(ctx, globalObject, global.name, exception)) continue;
    defineOnGlobal(ctx, global.name, JSObjectGetProperty(ctx, web, global.name, exception), exception);
    if (*exception) return false;
  }
  return !*exception;
}

// The global `index` of `web`'s start, its group made first when it has not been.
JSValueRef use(JSContextRef ctx, JSObjectRef web, size_t index, JSValueRef* exception) {
  WebStart& start = startOf(ctx, web);
  const Names::Global& global = names().globals[index];
  if (start.groups[global.group] != WebStart::Group::made && !makeGroup(ctx, web, start, global.group, exception))
    return nullptr;
  return JSObjectGetProperty(ctx, web, global.name, exception);
}

size_t globalNamed(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  js::String name = js::String::adopt(JSValueToStringCopy(ctx, value, exception));
  const std::vector<Names::Global>& globals = names().globals;
  for (size_t i = 0; name.get() && i < globals.size(); ++i)
    if (JSStringIsEqual(name.get(), globals[i].name)) return i;
  throw std::invalid_argument("there is no web global " + name.readableUTF8());
}

// use(name): the global `name` of this start, made first when it has not been.
JSValueRef useGlobal(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc, const JSValueRef argv[],
                     JSValueRef* exception) {
  size_t index = globalNamed(ctx, argument(ctx, argc, argv, 0), exception);
  return use(ctx, thisObject, index, exception);
}

// made(name): the global `name` of this start when its group has been made; undefined before.
JSValueRef madeGlobal(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  size_t index = globalNamed(ctx, argument(ctx, argc, argv, 0), exception);
  const Names::Global& global = names().globals[index];
  if (startOf(ctx, thisObject).groups[global.group] != WebStart::Group::made) return JSValueMakeUndefined(ctx);
  return JSObjectGetProperty(ctx, thisObject, global.name, exception);
}

// The `web` object that the sections of web_globals.js take as `this`: the native functions.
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
        {"use", &guarded<useGlobal>, kFixed},
        {"made", &guarded<madeGlobal>, kFixed},
        {nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavrelWeb";
    definition.staticFunctions = functions;
    definition.finalize = [](JSObjectRef object) { delete static_cast<WebStart*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

JSValueRef performanceJSON(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[],
                           JSValueRef* exception) {
  JSObjectRef json = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, json, js::String("timeOrigin").get(),
                      JSValueMakeNumber(ctx, static_cast<double>(clockOf(ctx, thisObject).real) / 1000.0),
                      kJSPropertyAttributeNone, exception);
  return json;
}

JSValueRef timeOriginValue(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef*) {
  try {
    return JSValueMakeNumber(ctx, static_cast<double>(clockOf(ctx, object).real) / 1000.0);
  } catch (const std::exception&) {
    return JSValueMakeUndefined(ctx);
  }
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
    definition.finalize = [](JSObjectRef object) { delete static_cast<Clock*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

// The getter or setter of one global, standing on the global object until the first read of it (or
// of another of its group) or a script's assignment puts a value in its place. A getter holds its
// start's `web` as its property "web".
struct Accessor {
  size_t index;  // in names().globals
  bool setter;
};

JSValueRef callAccessor(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc, const JSValueRef argv[],
                        JSValueRef* exception) noexcept {
  try {
    auto* accessor = static_cast<Accessor*>(JSObjectGetPrivate(function));
    if (!accessor) return JSValueMakeUndefined(ctx);
    if (accessor->setter) {
      defineOnGlobal(ctx, names().globals[accessor->index].name, argument(ctx, argc, argv, 0), exception);
      return JSValueMakeUndefined(ctx);
    }
    JSValueRef web = JSObjectGetProperty(ctx, function, names().web, exception);
    JSValueRef value =
        web && !*exception ? use(ctx, JSValueToObject(ctx, web, exception), accessor->index, exception) : nullptr;
    return value && !*exception ? value : JSValueMakeUndefined(ctx);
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
  const Names& all = names();
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef object = objectProperty(ctx, global, all.object, nullptr);
  JSObjectRef defineProperty = objectProperty(ctx, object, all.defineProperty, nullptr);
  if (!defineProperty) return;
  JSObjectRef web = JSObjectMake(ctx, webClass(), new WebStart);
  // One descriptor for all: defineProperty reads it when it is called.
  JSObjectRef descriptor = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, descriptor, all.configurable, JSValueMakeBoolean(ctx, true), kJSPropertyAttributeNone,
                      nullptr);
  for (size_t i = 0; i < all.globals.size(); ++i) {
    JSObjectRef getter = JSObjectMake(ctx, accessorClass(), new Accessor{i, false});
    JSObjectSetProperty(ctx, getter, all.web, web, kHidden, nullptr);
    JSObjectSetProperty(ctx, descriptor, all.get, getter, kJSPropertyAttributeNone, nullptr);
    JSObjectSetProperty(ctx, descriptor, all.set, JSObjectMake(ctx, accessorClass(), new Accessor{i, true}),
                        kJSPropertyAttributeNone, nullptr);
    JSValueRef arguments[] = {global, JSValueMakeString(ctx, all.globals[i].name), descriptor};
    JSObjectCallAsFunction(ctx, defineProperty, object, 3, arguments, nullptr);
  }
}
