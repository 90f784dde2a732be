// The system log. NSLog formats one line as NSStringWithFormat does and sends it to syslog(3) with the
// ident "Tavrel", mirrored to standard error with one write per line, so that lines from several
// threads never interleave.
//
// REQUIRES: nothing; callable from any thread.
#pragma once

#include "platform/foundation/ns_string.h"

// Writes one line built from `format` and the descriptions of `arguments`.
void NSLogv(std::string_view format, const std::vector<std::string>& arguments);

template <typename... Args>
void NSLog(std::string_view format, const Args&... args) {
  using ns_string_detail::describe;
  NSLogv(format, std::vector<std::string>{describe(args)...});
}
