// How platform/net parses URLs and shows them: relaxed, kept encoded, and never with their user and
// password.
#pragma once

#include <glib.h>

#include <string>

namespace http {

inline constexpr GUriFlags kURIParseFlags = GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

// Without its user and password. A URL without a host, which GLib reads as a path, may still hold
// what looks like them before its first "/" ("http:user:password@host/x", also with one, three or
// more slashes or backslashes after the scheme): that part goes too.
inline std::string shownURI(GUri* uri) {
  const char* host = g_uri_get_host(uri);
  std::string path = g_uri_get_path(uri);
  size_t start = path.find_first_not_of("/\\");
  size_t at = start == std::string::npos ? std::string::npos : path.rfind('@', path.find_first_of("/\\", start));
  if ((host && *host) || at == std::string::npos || at < start) {
    g_autofree char* text = g_uri_to_string_partial(uri, G_URI_HIDE_USERINFO);
    return text;
  }
  path.erase(start, at + 1 - start);
  g_autoptr(GUri) shown = g_uri_build(g_uri_get_flags(uri), g_uri_get_scheme(uri), nullptr, host, g_uri_get_port(uri),
                                      path.c_str(), g_uri_get_query(uri), g_uri_get_fragment(uri));
  g_autofree char* text = g_uri_to_string(shown);
  return text;
}

}  // namespace http
