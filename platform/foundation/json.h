// JSON values: read from text strictly (RFC 8259: one value, UTF-8, no comments, no trailing commas,
// no duplicate member names), within limits the caller sets, and written in one stable layout: two
// blanks of indentation per level, one member or element per line, `"key": value` with one blank after
// the colon, members in the order they were added, a newline at the end. Documents that others sign
// and tools that scripts parse both rely on that layout staying the same.
//
// Numbers: an integer written without fraction or exponent that fits in 64 bits is kept exactly
// (isInteger()); any other number is a double. A double is written in the shortest digits that read
// back as the same double, with ".0" where they would read back as an integer, and as null when it is
// NaN or infinite (JSON has neither). Strings are UTF-8; a string given to the writer that is
// not is written with U+FFFD for each bad byte.
//
// Threads: a Value is a plain value; parse may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/status.h"

namespace json {

class Value {
 public:
  using Members = std::vector<std::pair<std::string, Value>>;
  using Elements = std::vector<Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : value_(b) {}
  Value(int64_t n) : value_(n) {}
  Value(int n) : value_(static_cast<int64_t>(n)) {}
  Value(uint64_t n) : value_(static_cast<int64_t>(n)) {}
  Value(double d) : value_(d) {}
  Value(const char* s) : value_(std::string(s)) {}
  Value(std::string s) : value_(std::move(s)) {}
  // An absent value is null.
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  static Value object() { return Value(Members{}); }
  static Value array() { return Value(Elements{}); }

  // Adds a member to an object; returns the object. REQUIRES: isObject().
  Value& set(std::string key, Value value);
  // Adds an element to an array; returns the array. REQUIRES: isArray().
  Value& push(Value value);

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  bool isNumber() const { return isInteger() || std::holds_alternative<double>(value_); }
  bool isInteger() const { return std::holds_alternative<int64_t>(value_); }
  bool isString() const { return std::holds_alternative<std::string>(value_); }
  bool isObject() const { return std::holds_alternative<Members>(value_); }
  bool isArray() const { return std::holds_alternative<Elements>(value_); }

  // The value as that kind; nullopt (or null) when it is another kind.
  std::optional<bool> asBool() const;
  std::optional<int64_t> asInteger() const;  // integers only: 2.0 and 1e3 are not
  std::optional<double> asNumber() const;    // any number
  const std::string* asString() const;
  const Members* asObject() const;
  const Elements* asArray() const;

  // The member `key` of an object; null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;

  // The text in the layout above.
  std::string text() const;

  // Same kind and same contents; members compare in order, so {"a", "b"} is not {"b", "a"}.
  bool operator==(const Value&) const = default;

 private:
  explicit Value(Members m) : value_(std::move(m)) {}
  explicit Value(Elements e) : value_(std::move(e)) {}
  void write(std::string& out, int depth) const;

  std::variant<std::monostate, bool, int64_t, double, std::string, Members, Elements> value_;
};

struct Limits {
  size_t maxBytes = 1 << 20;  // the whole text
  int maxDepth = 32;          // arrays and objects inside one another
};

// The one value `text` holds; an error coded kParseError whose message names the byte offset and what
// was wrong, else. Text larger than limits.maxBytes is refused before any of it is read.
inline constexpr const char* kParseError = "E_JSON";
Result<Value> parse(std::string_view text, const Limits& limits = {});

}  // namespace json
