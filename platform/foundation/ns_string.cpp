#include "platform/foundation/ns_string.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "platform/foundation/ns_url.h"

namespace ns_string_detail {
std::string describe(const NSURL& url) { return url.absoluteString(); }
std::string describe(const std::optional<NSURL>& url) { return url ? url->absoluteString() : "(null)"; }
}  // namespace ns_string_detail

std::string NSStringFormatv(std::string_view format, const std::vector<std::string>& arguments) {
  std::string line;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      line += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      line += '%';
      ++i;
      continue;
    }
    // Skip flags, width, precision and length up to the conversion character.
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.hlqjztL", format[j]) != nullptr) ++j;
    if (j >= format.size()) {
      line.append(format.substr(i));
      break;
    }
    if (next < arguments.size()) line += arguments[next++];
    i = j;
  }
  return line;
}

namespace {

// A character that shows nothing of itself yet changes how the text around it reads: format
// characters (zero-width ones, the byte-order mark, bidirectional overrides and isolates) and the line
// and paragraph separators, which would end the line where no line ends.
bool isInvisibleMark(gunichar c) {
  GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_FORMAT || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*p));
      out += escaped;
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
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
      out.append(p, next);
    }
    p = next;
  }
  return out;
}
