#include "platform/foundation/text_escaping.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 15];
}

// A character that shows nothing of itself yet changes how the text around it reads: format
// characters (zero-width ones, the byte-order mark, bidirectional overrides and isolates) and the line
// and paragraph separators, which would end the line where no line ends.
bool isInvisibleMark(gunichar c) {
  GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

// Walks `text` character by character: `invalid(byte)` for each byte that is not part of a whole,
// valid UTF-8 character, `character(c, bytes)` for each character and the bytes that encode it.
template <typename Invalid, typename Character>
void forEachCharacter(std::string_view text, Invalid invalid, Character character) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    // GLib reads a NUL as no character at all; it is one, U+0000.
    gunichar c = *p == '\0' ? 0 : g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      invalid(static_cast<unsigned char>(*p++));
      continue;
    }
    const char* next = c == 0 ? p + 1 : g_utf8_next_char(p);
    character(c, std::string_view(p, static_cast<size_t>(next - p)));
    p = next;
  }
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  forEachCharacter(
      text, [&](unsigned char byte) { appendHexByte(out, byte); },
      [&](gunichar c, std::string_view bytes) {
        if (c == '\\') {
          out += "\\\\";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (g_unichar_iscntrl(c) || isInvisibleMark(c)) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x", c);
          out += escaped;
        } else {
          out += bytes;
        }
      });
  return out;
}

std::string PrintableTextOr(const std::optional<std::string>& value, std::string_view absent) {
  return value ? PrintableText(*value) : std::string(absent);
}

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  forEachCharacter(
      text, [&](unsigned char) { out += "\xef\xbf\xbd"; },  // U+FFFD for a byte that is not UTF-8
      [&](gunichar c, std::string_view bytes) {
        if (c == '"') {
          out += "\\\"";
        } else if (c == '\\') {
          out += "\\\\";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += bytes;
        }
      });
  return out + "\"";
}

std::string ShellQuoted(std::string_view text) {
  std::string s(text);
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c != 0 && (g_ascii_isalnum(c) || std::strchr("/._-+,:=@%", c) != nullptr);
  });
  if (plain) return s;
  g_autofree gchar* quoted = g_shell_quote(s.c_str());
  return quoted;
}

std::string FieldEscaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7f)
      appendHexByte(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string FieldUnescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    unsigned char byte = 0;
    if (c == 't') {
      out += '\t';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < text.size() && ParseHex(text.substr(i + 1, 2), &byte, 1)) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string HexText(const unsigned char* bytes, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
  return out;
}

bool ParseHex(std::string_view text, unsigned char* bytes, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    if (!g_ascii_isxdigit(text[2 * i]) || !g_ascii_isxdigit(text[2 * i + 1])) return false;
    bytes[i] =
        static_cast<unsigned char>(g_ascii_xdigit_value(text[2 * i]) * 16 + g_ascii_xdigit_value(text[2 * i + 1]));
  }
  return true;
}
