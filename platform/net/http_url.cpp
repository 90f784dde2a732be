// What every program that names URLs needs of platform/net, with GLib alone: the names of the
// failures and URLs shown without their user and password.
#include <glib.h>

#include "platform/net/http_client.h"
#include "platform/net/uri_text.h"

namespace http {

const char* failureName(Failure failure) {
  switch (failure) {
    case Failure::badURL:
      return "bad URL";
    case Failure::insecure:
      return "insecure URL";
    case Failure::refused:
      return "connection refused";
    case Failure::lost:
      return "connection lost";
    case Failure::timeout:
      return "timed out";
    case Failure::tls:
      return "TLS failure";
    case Failure::resolve:
      return "host not found";
    case Failure::redirects:
      return "too many redirects";
    case Failure::cancelled:
      return "cancelled";
    case Failure::stopped:
      return "stopped";
    case Failure::other:
      return "network error";
  }
  return "network error";
}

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
