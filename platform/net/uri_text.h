// How platform/net parses URLs and shows them: relaxed, kept encoded, and never with their user and
// password.
#pragma once

#include <glib.h>

#include <string>

namespace http {

inline constexpr GUriFlags kURIParseFlags = GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);

inline std::string shownURI(GUri* uri) {
  g_autofree char* text = g_uri_to_string_partial(uri, G_URI_HIDE_USERINFO);
  return text;
}

}  // namespace http
