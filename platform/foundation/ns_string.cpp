/*
 * Builds text from a format in one left-to-right scan, putting the next argument, already turned
 * into a string, in place of each conversion. The describe overloads here give that string for
 * URLs.
 */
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
    // The conversion's character and width play no part: "%05d" with the argument "7" writes "7".
    // Arguments left over at the end are dropped.
    if (next < arguments.size()) line += arguments[next++];
    i = j;
  }
  return line;
}
