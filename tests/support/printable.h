// Text as it can stand in a test's message or a case's name: one line, nothing a terminal would act
// on, and a quoted value that cannot be mistaken for its surroundings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/text_escaping.h"

// The product's PrintableText with double quotes escaped as well, so that for plain text it is also
// the text as it stands inside a JSON string; cut after `limit` bytes, with the whole size said.
inline std::string Printable(std::string_view text, size_t limit = 200) {
  std::string out;
  for (char c : PrintableText(text.substr(0, limit))) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

inline std::string Printable(const std::string& text) { return Printable(std::string_view(text)); }
inline std::string Printable(const char* text) { return Printable(std::string_view(text)); }

// A value that may be missing: quoted, or "absent".
inline std::string Printable(const std::optional<std::string>& value) {
  return value ? "\"" + Printable(*value) + "\"" : "absent";
}

// Command-line words, e.g. [tavrel://a --help].
inline std::string Printable(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& w : words) out += (out.size() > 1 ? " " : "") + Printable(w);
  return out + "]";
}
