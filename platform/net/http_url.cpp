// What every program that names URLs needs of platform/net, with GLib alone: URLs shown without their
// user and password, and their schemes.
#include <glib.h>

#include <cstdio>

#include "platform/net/http_client.h"
#include "platform/net/uri_text.h"

namespace http {

std::string shownURL(std::string_view url) {
  g_autoptr(GUri) uri = g_uri_parse(std::string(url).c_str(), kURIParseFlags, nullptr);
  if (!uri) {
    // Not a URL: still never show what looks like a user and password before a host.
    std::string text(url);
    size_t scheme = text.find("://");
    size_t at = text.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    size_t slash = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
      text.erase(scheme == std::string::npos ? 0 : scheme + 3, at + 1 - (scheme == std::string::npos ? 0 : scheme + 3));
    return text;
  }
  return shownURI(uri);
}

std::string schemeOf(std::string_view url) {
  const char* scheme = g_uri_peek_scheme(std::string(url).c_str());
  return scheme ? scheme : "";
}

std::optional<uint64_t> rangeToEnd(const Response& response, uint64_t first) {
  if (response.status != 206) return std::nullopt;
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Range") != 0) continue;
    unsigned long long from = 0, last = 0, total = 0;
    char end = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &from, &last, &total, &end) != 3) return std::nullopt;
    if (from != first || last + 1 != total || total <= from) return std::nullopt;
    if (response.contentLength && *response.contentLength != total - from) return std::nullopt;
    return total;
  }
  return std::nullopt;
}

}  // namespace http
