// The JSON the tool prints with --json: a small value tree written in one stable layout, so that
// scripts may parse it and tests may look for exact lines. The layout: two blanks of indentation per
// level, one member or element per line, `"key": value` with one blank after the colon, members in the
// order they were added, and a newline at the end. Strings are UTF-8; bytes that are not are written
// as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace device_tool {

class Json {
 public:
  using Members = std::vector<std::pair<std::string, Json>>;
  using Elements = std::vector<Json>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : value_(b) {}
  Json(int64_t n) : value_(n) {}
  Json(int n) : value_(static_cast<int64_t>(n)) {}
  Json(uint64_t n) : value_(static_cast<int64_t>(n)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(std::string s) : value_(std::move(s)) {}
  // An absent value is null.
  template <typename T>
  Json(const std::optional<T>& v) {
    if (v) *this = Json(*v);
  }

  static Json object() { return Json(Members{}); }
  static Json array() { return Json(Elements{}); }

  // Adds a member to an object; returns the object.
  Json& set(std::string key, Json value);
  // Adds an element to an array; returns the array.
  Json& push(Json value);

  // The text in the layout above.
  std::string text() const;

 private:
  explicit Json(Members m) : value_(std::move(m)) {}
  explicit Json(Elements e) : value_(std::move(e)) {}
  void write(std::string& out, int depth) const;

  std::variant<std::monostate, bool, int64_t, std::string, Members, Elements> value_;
};

// The version of the layout of the tool's JSON answers, the first member of every answer. It goes up
// when a member changes its meaning or goes away; a member that is added leaves it as it is.
inline constexpr int kJsonAnswerVersion = 1;

// An answer: an object whose first member is "version"; the subcommand adds its own after it.
Json jsonAnswer();

// The answer of a run that failed with the exit status `status`:
// {"version", "error": {"code": a word for the status (as exitCode gives it), "status", "message"}}.
Json jsonErrorAnswer(int status, const std::string& message);

}  // namespace device_tool
