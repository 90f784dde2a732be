// Readable test-case names for ctest: bytes outside printable ASCII are written as escapes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Makes arbitrary bytes readable on one line by escaping control characters, quotes, backslashes
// and non-ASCII bytes. The list form puts its words through the text form and encloses them in
// brackets, so the limit applies to each word, not to the whole list.
inline std::string Printable(std::string_view text, size_t limit = 60) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < ' ' || c >= 0x7f || c == '\\' || c == '"') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The count is of the original bytes, before cutting and escaping.
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

inline std::string Printable(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& w : words) out += (out.size() > 1 ? " " : "") + Printable(w);
  return out + "]";
}
