/*
 * Holds a tree of JSON values, writes it as indented text and parses such text back strictly.
 * Parsing checks the size limit, then moves a single cursor forward through functions that call
 * one another for nested values; the first failure stores an error with its byte offset and
 * unwinds the recursion by returning false. Writing recurses the same way and passes the depth
 * down for the indentation. Members keep the order in which they were added, both when parsed and
 * when written.
 */
#include "platform/foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/foundation/text_escaping.h"

namespace json {

// Appends without looking for the name: a name set twice is held twice, and find returns the
// first. The parser therefore checks for duplicates itself. On a value that is not an object,
// std::get throws std::bad_variant_access.
Value& Value::set(std::string key, Value value) {
  std::get<Members>(value_).emplace_back(std::move(key), std::move(value));
  return *this;
}

Value& Value::push(Value value) {
  std::get<Elements>(value_).push_back(std::move(value));
  return *this;
}

std::optional<bool> Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

// A double is not converted, even a whole one: 1.0 gives nothing here, while asNumber accepts both
// kinds.
std::optional<int64_t> Value::asInteger() const {
  if (const int64_t* n = std::get_if<int64_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  if (const int64_t* n = std::get_if<int64_t>(&value_)) return static_cast<double>(*n);
  if (const double* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

const std::string* Value::asString() const { return std::get_if<std::string>(&value_); }
const Value::Members* Value::asObject() const { return std::get_if<Members>(&value_); }
const Value::Elements* Value::asArray() const { return std::get_if<Elements>(&value_); }

// Null means either no such member or not an object; a member that holds null still gives a
// pointer, to a null value.
const Value* Value::find(std::string_view key) const {
  const Members* members = asObject();
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string Value::text() const {
  std::string out;
  write(out, 0);
  out += '\n';
  return out;
}

namespace {

// A member list or an element list: `open`, one item a line at depth + 1, `close` on a line of its
// own at `depth`; an empty list stays on one line ("{}", "[]").
template <typename Items, typename WriteItem>
void writeList(std::string& out, int depth, char open, char close, const Items& items, WriteItem writeItem) {
  if (items.empty()) {
    out += open;
    out += close;
    return;
  }
  // Two spaces a level: at depth 1 the items get four and the closing bracket two.
  std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  out += open;
  out += '\n';
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent;
    writeItem(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out += std::string(static_cast<size_t>(depth) * 2, ' ');
  out += close;
}

// The shortest digits that read back as `d`, with ".0" added where they would read back as an
// integer, so that a double stays a double. JSON has no NaN or infinity: those are written as null.
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char digits[64];
  std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, d);
  std::string_view text(digits, static_cast<size_t>(written.ptr - digits));
  out += text;
  // 3.0 prints as "3" and becomes "3.0"; 1e+22 already has an 'e', which parseNumber also takes as
  // the mark of a double.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void Value::write(std::string& out, int depth) const {
  if (std::holds_alternative<std::monostate>(value_)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value_)) {
    out += *b ? "true" : "false";
  } else if (const int64_t* n = std::get_if<int64_t>(&value_)) {
    out += std::to_string(*n);
  } else if (const double* d = std::get_if<double>(&value_)) {
    writeDouble(out, *d);
  } else if (const std::string* s = std::get_if<std::string>(&value_)) {
    out += JsonQuoted(*s);
  } else if (const Members* members = std::get_if<Members>(&value_)) {
    writeList(out, depth, '{', '}', *members, [&](const std::pair<std::string, Value>& member) {
      out += JsonQuoted(member.first) + ": ";
      member.second.write(out, depth + 1);
    });
  } else if (const Elements* elements = std::get_if<Elements>(&value_)) {
    writeList(out, depth, '[', ']', *elements, [&](const Value& element) { element.write(out, depth + 1); });
  }
}

namespace {

// The functions share at_: each starts with it on the first byte of its construct and, on success,
// leaves it just after the last. Callers skip the blanks between constructs. After a false return,
// at_ and the output argument mean nothing; only error_ counts.
class Parser {
 public:
  Parser(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  // Exactly one value may stand in the text, with blanks around it: "1 2" fails at byte 2.
  Result<Value> document() {
    skipBlanks();
    Value value;
    if (!parseValue(value, 0)) return error_;
    skipBlanks();
    if (at_ < text_.size()) {
      fail(at_, "more text after the value");
      return error_;
    }
    return value;
  }

 private:
  // Returns false so that a caller can record the error and give up in one statement. Every caller
  // passes the failure straight on, so no later error replaces it.
  bool fail(size_t at, const std::string& what) {
    error_ = Status::Coded(kParseError, "at byte " + std::to_string(at) + ": " + what);
    return false;
  }

  bool atEnd() const { return at_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }

  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  // `depth` counts the arrays and objects already open around this value. In [[1]] the outer array
  // enters at 1 and the inner at 2, so a maxDepth of 1 refuses the inner bracket. That limit also
  // bounds the recursion.
  bool parseValue(Value& out, int depth) {
    if (atEnd()) return fail(at_, "a value was expected, the text ends");
    switch (peek()) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return parseWord("true", Value(true), out);
      case 'f':
        return parseWord("false", Value(false), out);
      case 'n':
        return parseWord("null", Value(), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(out);
        return fail(at_, "a value was expected");
    }
  }

  bool parseWord(std::string_view word, Value value, Value& out) {
    // Near the end of the text substr gives fewer bytes, which simply do not match. Only the
    // word's own length is compared: in "truex" the word is taken and the 'x' is refused by the
    // caller.
    if (text_.substr(at_, word.size()) != word) return fail(at_, "a value was expected");
    at_ += word.size();
    out = std::move(value);
    return true;
  }

  bool enter(int depth) {
    // Checked before at_ moves, so the error points at the bracket that went too deep.
    if (depth > limits_.maxDepth) {
      return fail(at_, "arrays and objects nested deeper than " + std::to_string(limits_.maxDepth));
    }
    ++at_;  // the opening bracket
    skipBlanks();
    return true;
  }

  bool parseArray(Value& out, int depth) {
    if (!enter(depth)) return false;
    Value array = Value::array();
    if (!atEnd() && peek() == ']') {
      ++at_;
      out = std::move(array);
      return true;
    }
    // The empty array was handled above, so each pass must find an element: "[1,]" fails at byte
    // 3, where parseValue meets the ']'.
    for (;;) {
      Value element;
      if (!parseValue(element, depth)) return false;
      array.push(std::move(element));
      skipBlanks();
      if (atEnd()) return fail(at_, "',' or ']' was expected, the text ends");
      if (peek() == ']') break;
      if (peek() != ',') return fail(at_, "',' or ']' was expected");
      ++at_;
      skipBlanks();
    }
    ++at_;
    out = std::move(array);
    return true;
  }

  bool parseObject(Value& out, int depth) {
    if (!enter(depth)) return false;
    Value object = Value::object();
    std::vector<size_t> keyAt;  // where each member's name starts, for the duplicate check
    if (!atEnd() && peek() == '}') {
      ++at_;
      out = std::move(object);
      return true;
    }
    for (;;) {
      if (atEnd() || peek() != '"') return fail(at_, "a member name was expected");
      // One offset for each member, in the same order as object.set adds them, so that an index
      // into the members also finds the name's place in the text.
      keyAt.push_back(at_);
      std::string key;
      if (!parseString(key)) return false;
      skipBlanks();
      if (atEnd() || peek() != ':') return fail(at_, "':' was expected");
      ++at_;
      skipBlanks();
      Value value;
      if (!parseValue(value, depth)) return false;
      object.set(std::move(key), std::move(value));
      skipBlanks();
      if (atEnd()) return fail(at_, "',' or '}' was expected, the text ends");
      if (peek() == '}') break;
      if (peek() != ',') return fail(at_, "',' or '}' was expected");
      ++at_;
      skipBlanks();
    }
    ++at_;
    if (!checkNamesUnique(*object.asObject(), keyAt)) return false;
    out = std::move(object);
    return true;
  }

  // Sorted rather than compared pairwise: an object of many members stays linear-logarithmic.
  bool checkNamesUnique(const Value::Members& members, const std::vector<size_t>& keyAt) {
    // Sorts indexes, not members, so the object keeps its order. With the index as tie-break,
    // equal names stand side by side in text order, and the later of each pair is the repeat. The
    // repeat that comes first in the text is reported: {"b":1,"a":2,"a":3,"b":4} fails at byte 13,
    // the second "a".
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return members[a].first != members[b].first ? members[a].first < members[b].first : a < b;
    });
    size_t first = std::numeric_limits<size_t>::max();
    for (size_t i = 1; i < order.size(); ++i) {
      if (members[order[i]].first == members[order[i - 1]].first) first = std::min(first, keyAt[order[i]]);
    }
    if (first == std::numeric_limits<size_t>::max()) return true;
    return fail(first, "a member name that the object already has");
  }

  static int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits after "\u" at at_; at_ then stands after them.
  bool parseHex4(uint32_t& unit) {
    size_t start = at_ - 2;
    unit = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      int digit = atEnd() ? -1 : hexDigit(peek());
      if (digit < 0) return fail(start, "\\u must be followed by four hexadecimal digits");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // The lead byte takes the top bits and each following byte six more: U+20AC becomes e2 82 ac. No
  // surrogate arrives here, since parseEscape joins pairs and refuses lone halves.
  static void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  bool parseEscape(std::string& out) {
    size_t start = at_;
    ++at_;  // the backslash
    if (atEnd()) return fail(start, "the text ends inside a string");
    unsigned char c = peek();
    ++at_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(c);
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail(start, "an unknown escape");
    }
    uint32_t unit;
    if (!parseHex4(unit)) return false;
    if (unit >= 0xdc00 && unit <= 0xdfff) return fail(start, "a low surrogate without a high one before it");
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (text_.substr(at_, 2) != "\\u") return fail(start, "a high surrogate without a low one after it");
      at_ += 2;
      uint32_t low;
      if (!parseHex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(start, "a high surrogate without a low one after it");
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    appendUtf8(out, unit);
    return true;
  }

  // One UTF-8 character of two to four bytes at at_ (RFC 3629: no overlong forms, no surrogates,
  // nothing above U+10FFFF), copied to `out`.
  bool copyUtf8(std::string& out) {
    size_t start = at_;
    unsigned char lead = peek();
    int more;
    unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
    // Leads c0 and c1 are left out because they could only spell ASCII in two bytes. The narrowed
    // ranges below do the same for longer forms: e0 and f0 drop overlong ones, ed drops
    // surrogates, f4 stops at U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return fail(start, "a byte that is not UTF-8");
    }
    for (int i = 1; i <= more; ++i) {
      if (start + i >= text_.size()) return fail(start, "a byte that is not UTF-8");
      auto c = static_cast<unsigned char>(text_[start + i]);
      if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xbf)) return fail(start, "a byte that is not UTF-8");
    }
    out.append(text_.substr(start, static_cast<size_t>(more) + 1));
    at_ += static_cast<size_t>(more) + 1;
    return true;
  }

  // Appends to `out` without clearing it, so callers pass an empty string. An unclosed string is
  // reported at its opening quote, since the end of the text would not show which one it was.
  bool parseString(std::string& out) {
    size_t start = at_;
    ++at_;  // the opening quote
    for (;;) {
      if (atEnd()) return fail(start, "a string that is not closed");
      unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!parseEscape(out)) return false;
      } else if (c < 0x20) {
        return fail(at_, "a control character in a string (it must be escaped)");
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++at_;
      } else if (!copyUtf8(out)) {
        return false;
      }
    }
  }

  bool digitAt(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  // Walks the JSON grammar with a local index before any conversion, because from_chars also
  // accepts forms that JSON forbids, such as "01" and "1.". Every error points at the number's
  // first byte.
  bool parseNumber(Value& out) {
    size_t start = at_;
    size_t i = at_;
    bool negative = text_[i] == '-';
    if (negative) ++i;
    if (!digitAt(i)) return fail(start, "a number was expected");
    size_t intStart = i;
    if (text_[i] == '0') {
      ++i;
      if (digitAt(i)) return fail(start, "a number with a leading zero");
    } else {
      while (digitAt(i)) ++i;
    }
    size_t intEnd = i;
    bool integer = true;
    if (i < text_.size() && text_[i] == '.') {
      integer = false;
      ++i;
      if (!digitAt(i)) return fail(start, "a number with no digit after its '.'");
      while (digitAt(i)) ++i;
    }
    // Zero stands for no exponent; a real one cannot start there, as a digit and the 'e' come
    // before it.
    size_t exponentAt = 0;
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      integer = false;
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digitAt(i)) return fail(start, "a number with no digit in its exponent");
      exponentAt = i;
      while (digitAt(i)) ++i;
    }
    std::string_view number = text_.substr(start, i - start);
    at_ = i;
    // An integer that does not fit in int64_t falls through and is read as a double:
    // 9223372036854775808 is one too many.
    if (integer) {
      int64_t n;
      std::from_chars_result read = std::from_chars(number.data(), number.data() + number.size(), n);
      if (read.ec == std::errc() && read.ptr == number.data() + number.size()) {
        out = Value(n);
        return true;
      }
    }
    double d;
    std::from_chars_result read = std::from_chars(number.data(), number.data() + number.size(), d);
    if (read.ec == std::errc::result_out_of_range) {
      // from_chars reports both directions with the same error and leaves d unset, so the text
      // itself must decide: 1e400 is refused, -1e-400 becomes -0.0.
      if (overflows(intStart, intEnd, exponentAt, i)) return fail(start, "a number too large for a double");
      d = negative ? -0.0 : 0.0;
    } else if (read.ec != std::errc() || read.ptr != number.data() + number.size()) {
      return fail(start, "a number that cannot be read");
    }
    out = Value(d);
    return true;
  }

  // For a number out of a double's range: whether it is too large rather than too close to zero,
  // from the power of ten of its first significant digit.
  bool overflows(size_t intStart, size_t intEnd, size_t exponentAt, size_t end) const {
    // The sign of the power is enough, since a number out of range lies far from 1 on either side.
    // 123e400 gives 2 + 400, too large; 0.001e-400 gives -3 - 400, too small.
    int64_t power;
    if (text_[intStart] != '0') {
      power = static_cast<int64_t>(intEnd - intStart) - 1;
    } else {
      power = -1;
      for (size_t j = intEnd + 1; j < text_.size() && text_[j] == '0'; ++j) --power;
    }
    if (exponentAt != 0) {
      bool negativeExponent = text_[exponentAt - 1] == '-';
      int64_t exponent = 0;
      for (size_t j = exponentAt; j < end; ++j) {
        // The cap keeps an exponent of many digits from overflowing int64_t, yet outweighs the
        // digits of any text shorter than 2^40 bytes.
        exponent = std::min<int64_t>(exponent * 10 + (text_[j] - '0'), int64_t{1} << 40);
      }
      power += negativeExponent ? -exponent : exponent;
    }
    return power >= 0;
  }

  std::string_view text_;
  const Limits& limits_;
  // Never passes text_.size(); substr would throw std::out_of_range if it did.
  size_t at_ = 0;
  Status error_;
};

}  // namespace

Result<Value> parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes) {
    return Status::Coded(kParseError, "at byte 0: " + std::to_string(text.size()) + " bytes of text, more than the " +
                                          std::to_string(limits.maxBytes) + " allowed");
  }
  return Parser(text, limits).document();
}

}  // namespace json
