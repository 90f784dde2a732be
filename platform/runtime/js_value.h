// The edge between our code and the engine's C API: owners for engine strings and protected values,
// property-list values to and from script values, and the text of a thrown value.
//
// Script strings are UTF-16 and may hold a surrogate without its partner ("x\uD800y"), which no UTF-8
// text can. Native code gets such a surrogate as its three-byte generalized UTF-8 form, ED A0 80 to
// ED BF BF (as WTF-8 writes it), and every other character as UTF-8: a well-formed string arrives as
// plain UTF-8, and one with a lone surrogate arrives as bytes that g_utf8_validate and every other
// UTF-8 validator refuse, so that native code can tell it from every well-formed string and refuse
// it, instead of meeting it altered into another, valid string. Those bytes given back to scripts
// become the same lone surrogate again. Text for people (log lines, exception descriptions) comes
// from the readable conversions instead, with U+FFFD for a lone surrogate, so that no log line holds
// bytes that are not UTF-8.
//
// Every function here that takes a context calls into the engine. REQUIRES: the thread that owns that
// context (the script thread). None of them throws a C++ exception while the engine is on the stack
// below it; failures come back as an engine exception through `exception`.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

// Not in the public headers, but exported by the engine's library: calls `function` with (promise,
// reason) for a rejection that no handler took when the microtask queue has run dry.
extern "C" JS_EXPORT bool JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                       JSValueRef* exception);

namespace js {

// Owns one engine string.
class String {
 public:
  // From UTF-8; a generalized surrogate (see above) becomes that lone surrogate, a NUL byte U+0000,
  // and any other byte that is not UTF-8 U+FFFD.
  explicit String(std::string_view utf8);
  // The same bytes taken only when they are UTF-8 without a NUL byte; nothing otherwise.
  static std::optional<String> fromUTF8IfWhole(const char* data, size_t length);
  // Takes over a string the engine returned with a "Copy" or "Create" in its name.
  static String adopt(JSStringRef string) { return String(string); }

  ~String();
  String(String&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  String& operator=(String&& other) noexcept;
  String(const String&) = delete;
  String& operator=(const String&) = delete;

  JSStringRef get() const { return ref_; }
  // The string as UTF-8, a lone surrogate in its generalized form (see above).
  std::string utf8() const;
  // The string as well-formed UTF-8 for people to read: a lone surrogate becomes U+FFFD.
  std::string readableUTF8() const;

 private:
  explicit String(JSStringRef ref) : ref_(ref) {}
  JSStringRef ref_ = nullptr;
};

// Keeps one value alive between calls into the engine. Must be reset before its context is released.
class Protected {
 public:
  Protected() = default;
  Protected(JSContextRef ctx, JSValueRef value);
  ~Protected() { reset(); }
  Protected(Protected&& other) noexcept;
  Protected& operator=(Protected&& other) noexcept;
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  void reset();
  JSValueRef get() const { return value_; }
  // The value as an object; null when it is none.
  JSObjectRef object() const;
  explicit operator bool() const { return value_ != nullptr; }

 private:
  JSContextRef ctx_ = nullptr;
  JSValueRef value_ = nullptr;
};

// String(value), as String::utf8() and String::readableUTF8() give it. On failure: empty, with
// `exception` set when given.
std::string toString(JSContextRef ctx, JSValueRef value, JSValueRef* exception = nullptr);
std::string toReadableString(JSContextRef ctx, JSValueRef value, JSValueRef* exception = nullptr);
JSValueRef makeString(JSContextRef ctx, std::string_view utf8);

// A script value as a property-list value: strings and object keys as String::utf8() gives them;
// undefined, null, functions and symbols are none; a number that is an integer within ±2^53 is an
// integer, any other number a double; arrays and plain objects (their enumerable properties)
// recursively. Nothing, with `exception` set, for a value nested too deeply (a cycle) or one whose
// properties throw.
std::optional<PropertyValue> toPropertyValue(JSContextRef ctx, JSValueRef value, JSValueRef* exception);

// A property-list value as a script value; none is null. Null, with `exception` set, on failure.
JSValueRef fromPropertyValue(JSContextRef ctx, const PropertyValue& value, JSValueRef* exception);

// A new Error with `message`, and with `code` as its code when given.
JSObjectRef makeError(JSContextRef ctx, std::string_view message, std::optional<std::string_view> code = {});

// A thrown value as one line of readable text: its description and, for errors, where it was thrown,
// e.g. "Error: boom (file:///b/index.js:2:18)".
std::string describeException(JSContextRef ctx, JSValueRef exception);

// Reads `name` from `object`; undefined when absent.
JSValueRef getProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef* exception = nullptr);

}  // namespace js
