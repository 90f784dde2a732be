#include "platform/runtime/js_value.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace js {

namespace {

// Deep enough for any real value, shallow enough that a cycle fails long before the stack does.
constexpr int kMaxDepth = 64;

constexpr double kMaxExactInteger = 9007199254740992.0;  // 2^53

// The engine's own UTF-8 conversion gives up on an unpaired surrogate; scripts make those easily.
// `readable`: such a surrogate becomes U+FFFD; else it keeps its own code point, in the three bytes
// that no UTF-8 validator takes.
std::string utf16ToUTF8(const JSChar* chars, size_t length, bool readable) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = chars[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    } else if (readable && c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // GLib writes a lone surrogate as its three bytes too: it encodes any code point it is given.
    char bytes[6];
    out.append(bytes, static_cast<size_t>(g_unichar_to_utf8(c, bytes)));
  }
  return out;
}

// Bytes the engine refuses: a NUL byte in them, the generalized form that utf8() gives a lone
// surrogate, or bytes that are not UTF-8 at all. A NUL stays a NUL and a generalized surrogate becomes
// that surrogate again, so that a string goes back to scripts as it came; any other byte that is not
// UTF-8 becomes U+FFFD.
JSStringRef createFromLooseUTF8(const char* data, size_t length) {
  std::vector<JSChar> units;
  units.reserve(length);
  const char* p = data;
  const char* end = data + length;
  while (p < end) {
    const gchar* stop = p;
    g_utf8_validate_len(p, static_cast<gsize>(end - p), &stop);
    if (stop > p) {
      glong count = 0;
      gunichar2* run = g_utf8_to_utf16(p, stop - p, nullptr, &count, nullptr);
      if (run) units.insert(units.end(), run, run + count);
      g_free(run);
      p = stop;
      continue;
    }
    auto byte = [&](ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    if (end - p >= 3 && byte(0) == 0xED && (byte(1) & 0xE0) == 0xA0 && (byte(2) & 0xC0) == 0x80) {
      units.push_back(static_cast<JSChar>(0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)));
      p += 3;
    } else {
      units.push_back(*p == '\0' ? 0 : 0xFFFD);
      ++p;
    }
  }
  return JSStringCreateWithCharacters(units.data(), units.size());
}

JSStringRef createFromValidatedUTF8(const char* data, size_t length) {
  // The engine answers invalid UTF-8 with an empty string, and stops at a NUL byte.
  if (std::memchr(data, 0, length) == nullptr) {
    JSStringRef s = JSStringCreateWithUTF8CString(data);
    if (length == 0 || JSStringGetLength(s) > 0) return s;
    JSStringRelease(s);
  }
  return createFromLooseUTF8(data, length);
}

bool setException(JSContextRef ctx, JSValueRef* exception, std::string_view message) {
  if (exception) *exception = makeError(ctx, message);
  return false;
}

// Hands a value that the engine threw on to `exception`; true when there was one.
bool passOn(JSValueRef thrown, JSValueRef* exception) {
  if (thrown && exception) *exception = thrown;
  return thrown != nullptr;
}

std::optional<PropertyValue> convert(JSContextRef ctx, JSValueRef value, int depth, JSValueRef* exception);

// String(value): for strings, and for BigInt and whatever later engines add, their decimal text.
std::optional<PropertyValue> convertText(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  JSValueRef thrown = nullptr;
  std::string s = toString(ctx, value, &thrown);
  if (passOn(thrown, exception)) return std::nullopt;
  return PropertyValue(std::move(s));
}

std::optional<PropertyValue> convertArray(JSContextRef ctx, JSObjectRef array, int depth, JSValueRef* exception) {
  double length = JSValueToNumber(ctx, getProperty(ctx, array, "length"), nullptr);
  NSArray elements;
  elements.reserve(std::min<size_t>(static_cast<size_t>(length), 1024));
  for (unsigned i = 0; i < static_cast<unsigned>(length); ++i) {
    JSValueRef thrown = nullptr;
    JSValueRef element = JSObjectGetPropertyAtIndex(ctx, array, i, &thrown);
    if (passOn(thrown, exception)) return std::nullopt;
    auto converted = convert(ctx, element, depth + 1, exception);
    if (!converted) return std::nullopt;
    elements.push_back(std::move(*converted));
  }
  return PropertyValue(std::move(elements));
}

// The object's enumerable properties.
std::optional<PropertyValue> convertObject(JSContextRef ctx, JSObjectRef object, int depth, JSValueRef* exception) {
  struct Names {
    JSPropertyNameArrayRef ref;
    ~Names() { JSPropertyNameArrayRelease(ref); }
  } names{JSObjectCopyPropertyNames(ctx, object)};
  // The call has no way to report a throw (a proxy's ownKeys trap, say): it leaves the exception
  // pending in the engine, where the next call that takes an exception argument finds it.
  JSValueRef thrown = nullptr;
  JSValueToNumber(ctx, JSValueMakeUndefined(ctx), &thrown);
  if (passOn(thrown, exception)) return std::nullopt;
  NSDictionary map;
  size_t count = JSPropertyNameArrayGetCount(names.ref);
  for (size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names.ref, i);
    JSValueRef property = JSObjectGetProperty(ctx, object, name, &thrown);
    if (passOn(thrown, exception)) return std::nullopt;
    auto converted = convert(ctx, property, depth + 1, exception);
    if (!converted) return std::nullopt;
    map.insert_or_assign(utf16ToUTF8(JSStringGetCharactersPtr(name), JSStringGetLength(name), false),
                         std::move(*converted));
  }
  return PropertyValue(std::move(map));
}

std::optional<PropertyValue> convert(JSContextRef ctx, JSValueRef value, int depth, JSValueRef* exception) {
  if (depth > kMaxDepth) {
    setException(ctx, exception, "a value passed to native code is nested too deeply (is it cyclic?)");
    return std::nullopt;
  }
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
    case kJSTypeNull:
    case kJSTypeSymbol:
      return PropertyValue();
    case kJSTypeBoolean:
      return PropertyValue(JSValueToBoolean(ctx, value));
    case kJSTypeNumber: {
      double d = JSValueToNumber(ctx, value, nullptr);
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxExactInteger)
        return PropertyValue(static_cast<int64_t>(d));
      return PropertyValue(d);
    }
    case kJSTypeObject:
      break;
    case kJSTypeString:
    default:
      return convertText(ctx, value, exception);
  }
  JSValueRef thrown = nullptr;
  JSObjectRef object = JSValueToObject(ctx, value, &thrown);
  if (passOn(thrown, exception)) return std::nullopt;
  if (JSObjectIsFunction(ctx, object)) return PropertyValue();
  if (JSValueIsArray(ctx, value)) return convertArray(ctx, object, depth, exception);
  return convertObject(ctx, object, depth, exception);
}

JSValueRef make(JSContextRef ctx, const PropertyValue& value, int depth, JSValueRef* exception) {
  if (depth > kMaxDepth) {
    setException(ctx, exception, "a native value is nested too deeply");
    return nullptr;
  }
  struct Visitor {
    JSContextRef ctx;
    int depth;
    JSValueRef* exception;
    JSValueRef operator()(std::monostate) const { return JSValueMakeNull(ctx); }
    JSValueRef operator()(bool b) const { return JSValueMakeBoolean(ctx, b); }
    JSValueRef operator()(int64_t i) const { return JSValueMakeNumber(ctx, static_cast<double>(i)); }
    JSValueRef operator()(double d) const { return JSValueMakeNumber(ctx, d); }
    JSValueRef operator()(const std::string& s) const { return makeString(ctx, s); }
    JSValueRef operator()(const NSArray& array) const {
      // Each element goes into the array as soon as it exists: a value held only in a C++ container is
      // invisible to the collector.
      JSObjectRef result = JSObjectMakeArray(ctx, 0, nullptr, exception);
      if (!result) return nullptr;
      for (size_t i = 0; i < array.size(); ++i) {
        JSValueRef element = make(ctx, array[i], depth + 1, exception);
        if (!element) return nullptr;
        JSValueRef thrown = nullptr;
        JSObjectSetPropertyAtIndex(ctx, result, static_cast<unsigned>(i), element, &thrown);
        if (passOn(thrown, exception)) return nullptr;
      }
      return result;
    }
    JSValueRef operator()(const NSDictionary& map) const {
      JSObjectRef result = JSObjectMake(ctx, nullptr, nullptr);
      for (const auto& [key, element] : map) {
        JSValueRef converted = make(ctx, element, depth + 1, exception);
        if (!converted) return nullptr;
        JSValueRef thrown = nullptr;
        JSObjectSetProperty(ctx, result, String(key).get(), converted, kJSPropertyAttributeNone, &thrown);
        if (passOn(thrown, exception)) return nullptr;
      }
      return result;
    }
  };
  return std::visit(Visitor{ctx, depth, exception}, value.storage);
}

}  // namespace

String::String(std::string_view utf8) {
  std::string terminated(utf8);
  ref_ = createFromValidatedUTF8(terminated.c_str(), terminated.size());
}

std::optional<String> String::fromUTF8IfWhole(const char* data, size_t length) {
  if (std::memchr(data, 0, length) != nullptr) return std::nullopt;
  // The engine answers bytes that are not UTF-8 with an empty string.
  JSStringRef s = JSStringCreateWithUTF8CString(data);
  if (length > 0 && JSStringGetLength(s) == 0) {
    JSStringRelease(s);
    return std::nullopt;
  }
  return String(s);
}

String::~String() {
  if (ref_) JSStringRelease(ref_);
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    if (ref_) JSStringRelease(ref_);
    ref_ = other.ref_;
    other.ref_ = nullptr;
  }
  return *this;
}

std::string String::utf8() const {
  if (!ref_) return {};
  return utf16ToUTF8(JSStringGetCharactersPtr(ref_), JSStringGetLength(ref_), false);
}

std::string String::readableUTF8() const {
  if (!ref_) return {};
  return utf16ToUTF8(JSStringGetCharactersPtr(ref_), JSStringGetLength(ref_), true);
}

Protected::Protected(JSContextRef ctx, JSValueRef value) : ctx_(ctx), value_(value) {
  if (value_) JSValueProtect(ctx_, value_);
}

Protected::Protected(Protected&& other) noexcept : ctx_(other.ctx_), value_(other.value_) { other.value_ = nullptr; }

Protected& Protected::operator=(Protected&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = other.ctx_;
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

void Protected::reset() {
  if (value_) JSValueUnprotect(ctx_, value_);
  value_ = nullptr;
}

JSObjectRef Protected::object() const { return value_ ? JSValueToObject(ctx_, value_, nullptr) : nullptr; }

namespace {

std::optional<String> stringOf(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  JSValueRef thrown = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, value, &thrown);
  if (thrown || !s) {
    if (exception) *exception = thrown;
    if (s) JSStringRelease(s);
    return std::nullopt;
  }
  return String::adopt(s);
}

}  // namespace

std::string toString(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  std::optional<String> s = stringOf(ctx, value, exception);
  return s ? s->utf8() : std::string();
}

std::string toReadableString(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  std::optional<String> s = stringOf(ctx, value, exception);
  return s ? s->readableUTF8() : std::string();
}

JSValueRef makeString(JSContextRef ctx, std::string_view utf8) { return JSValueMakeString(ctx, String(utf8).get()); }

std::optional<PropertyValue> toPropertyValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception) {
  return convert(ctx, value, 0, exception);
}

JSValueRef fromPropertyValue(JSContextRef ctx, const PropertyValue& value, JSValueRef* exception) {
  return make(ctx, value, 0, exception);
}

JSObjectRef makeError(JSContextRef ctx, std::string_view message, std::optional<std::string_view> code) {
  JSValueRef argument = makeString(ctx, message);
  JSObjectRef error = JSObjectMakeError(ctx, 1, &argument, nullptr);
  if (error && code)
    JSObjectSetProperty(ctx, error, String("code").get(), makeString(ctx, *code), kJSPropertyAttributeNone, nullptr);
  return error;
}

std::string describeException(JSContextRef ctx, JSValueRef exception) {
  JSValueRef thrown = nullptr;
  std::string text = toReadableString(ctx, exception, &thrown);
  if (thrown) text = "a thrown value whose description throws";
  if (!JSValueIsObject(ctx, exception)) return text;

  JSObjectRef object = JSValueToObject(ctx, exception, nullptr);
  JSValueRef line = getProperty(ctx, object, "line");
  if (!JSValueIsNumber(ctx, line)) return text;
  std::string where = toReadableString(ctx, getProperty(ctx, object, "sourceURL"));
  where += ":" + std::to_string(static_cast<long long>(JSValueToNumber(ctx, line, nullptr)));
  JSValueRef column = getProperty(ctx, object, "column");
  if (JSValueIsNumber(ctx, column))
    where += ":" + std::to_string(static_cast<long long>(JSValueToNumber(ctx, column, nullptr)));
  return text + " (" + where + ")";
}

JSValueRef getProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef* exception) {
  return JSObjectGetProperty(ctx, object, String(name).get(), exception);
}

}  // namespace js
