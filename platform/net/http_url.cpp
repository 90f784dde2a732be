// What every program that names URLs needs of platform/net, with GLib alone: URLs shown without their
// user and password, and their schemes.
#include <glib.h>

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

}  // namespace http
