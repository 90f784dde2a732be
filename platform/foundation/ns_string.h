// Strings made from a format, as the platform's stringWithFormat: makes them.
//
// Every conversion in the format ("%@", "%d", "%ld", "%s", ...) takes the next argument and writes its
// description: strings as they are, an absent string as "(null)", integers in decimal, a URL as its
// absolute string. "%%" writes a percent sign. A conversion without an argument writes nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ns_url.h"

namespace ns_string_detail {

inline std::string describe(std::string_view s) { return std::string(s); }
inline std::string describe(const std::string& s) { return s; }
inline std::string describe(const char* s) { return s ? std::string(s) : std::string("(null)"); }
inline std::string describe(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }
inline std::string describe(bool b) { return b ? "1" : "0"; }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string describe(T n) { return std::to_string(n); }
inline std::string describe(double d) { return std::to_string(d); }
std::string describe(const NSURL& url);
std::string describe(const std::optional<NSURL>& url);

}  // namespace ns_string_detail

// The text of `format` with each conversion replaced by the next of `arguments`.
std::string NSStringFormatv(std::string_view format, const std::vector<std::string>& arguments);

template <typename... Args>
std::string NSStringWithFormat(std::string_view format, const Args&... args) {
  using ns_string_detail::describe;
  return NSStringFormatv(format, std::vector<std::string>{describe(args)...});
}
