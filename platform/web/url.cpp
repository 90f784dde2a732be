#include <arpa/inet.h>
#include <glib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/web/web_core.h"

namespace web {
namespace {

// A "%" that starts no escape stands for itself: GLib refuses it, the URL standard keeps it.
std::string escapeStrayPercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && !(i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])))
      out += "25";
  }
  return out;
}

// percentDecode(string): its %-escapes decoded, the bytes read as UTF-8 (U+FFFD for bad ones).
JSValueRef percentDecode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                         JSValueRef* exception) {
  std::string text = escapeStrayPercent(js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception));
  if (*exception) return nullptr;
  GError* error = nullptr;
  GBytes* bytes = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr, &error);
  if (!bytes) {
    std::string message = error->message;
    g_error_free(error);
    throw std::invalid_argument("cannot decode " + text + ": " + message);
  }
  gsize size = 0;
  auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
  std::u16string decoded;
  size_t pending = 0;
  decodeUTF8(data, size, false, false, decoded, pending);
  g_bytes_unref(bytes);
  return makeString16(ctx, decoded);
}

// formEncode(string): the application/x-www-form-urlencoded form of one name or value.
JSValueRef formEncode(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                      JSValueRef* exception) {
  std::string text = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  std::string out;
  // GLib escapes a NUL-terminated string: each NUL is written here instead.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    gchar* escaped = g_uri_escape_string(text.substr(start, end - start).c_str(), "*", FALSE);
    for (const char* c = escaped; *c; ++c) {
      if (c[0] == '%' && c[1] == '2' && c[2] == '0') {
        out += '+';
        c += 2;
      } else if (*c == '~') {
        out += "%7E";
      } else {
        out += *c;
      }
    }
    g_free(escaped);
    if (end < text.size()) out += "%00";
    start = end + 1;
  }
  return js::makeString(ctx, out);
}

// A host as the URL standard writes it: IPv6 compressed in brackets, a number as dotted IPv4, a name
// in ASCII lower case. Nothing for a host that is none of them.
std::optional<std::string> serializeHost(const std::string& host) {
  if (host.find(':') != std::string::npos) {
    unsigned char address[16];
    if (inet_pton(AF_INET6, host.c_str(), address) != 1) return std::nullopt;
    uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    // The longest run of two or more zero pieces, the first of equals, becomes "::".
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && pieces[j] == 0) ++j;
      if (j - i > bestLength) best = i, bestLength = j - i;
      i = j > i ? j : i + 1;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += i == 0 ? "::" : ":";
        i += bestLength - 1;
        continue;
      }
      char piece[8];
      g_snprintf(piece, sizeof piece, "%x", pieces[i]);
      out += piece;
      if (i < 7) out += ":";
    }
    return out + "]";
  }
  if (host.empty()) return host;
  static constexpr const char* kForbidden = " #%/:<>?@[\\]^|";
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::strchr(kForbidden, c)) return std::nullopt;
  gchar* ascii = g_hostname_to_ascii(host.c_str());
  if (!ascii) return std::nullopt;
  gchar* lower = g_ascii_strdown(ascii, -1);
  std::string name = lower;
  g_free(ascii);
  g_free(lower);
  // A name whose last label is a number is an IPv4 address, in any of the forms inet_aton reads.
  std::string trimmed = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  std::string last = trimmed.substr(trimmed.rfind('.') == std::string::npos ? 0 : trimmed.rfind('.') + 1);
  bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x';
  bool numeric = !last.empty();
  for (size_t i = hex ? 2 : 0; i < last.size(); ++i)
    numeric = numeric && (hex ? g_ascii_isxdigit(last[i]) : g_ascii_isdigit(last[i]));
  if (numeric) {
    struct in_addr address;
    if (inet_aton(trimmed.c_str(), &address) == 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text);
  }
  return name;
}

// parseURL(input, base): [scheme, user, password, host, port, path, query, fragment] of `input`
// resolved against `base` when given, through GLib, components still %-encoded; a string that says
// why when it is no URL.
JSValueRef parseURL(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                    JSValueRef* exception) {
  constexpr auto flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD);
  std::string input = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  GError* error = nullptr;
  GUri* base = nullptr;
  JSValueRef baseValue = argument(ctx, argc, argv, 1);
  if (!JSValueIsUndefined(ctx, baseValue)) {
    std::string baseText = js::toReadableString(ctx, baseValue, exception);
    if (*exception) return nullptr;
    base = g_uri_parse(baseText.c_str(), flags, &error);
  }
  GUri* uri = error ? nullptr : g_uri_parse_relative(base, input.c_str(), flags, &error);
  if (base) g_uri_unref(base);
  if (!uri) {
    std::string message = error ? error->message : "not a URL";
    if (error) g_error_free(error);
    return js::makeString(ctx, message);
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, &g_uri_unref);
  auto text = [&](const char* s) { return s ? js::makeString(ctx, s) : JSValueMakeNull(ctx); };
  JSValueRef host = JSValueMakeNull(ctx);
  if (const char* raw = g_uri_get_host(uri)) {
    std::optional<std::string> serialized = serializeHost(raw);
    if (!serialized) return js::makeString(ctx, std::string("the host ") + raw + " is not valid");
    host = js::makeString(ctx, *serialized);
  }
  int port = g_uri_get_port(uri);
  JSValueRef parts[] = {text(g_uri_get_scheme(uri)),
                        text(g_uri_get_user(uri)),
                        text(g_uri_get_password(uri)),
                        host,
                        port < 0 ? JSValueMakeNull(ctx) : JSValueMakeNumber(ctx, port),
                        text(g_uri_get_path(uri)),
                        text(g_uri_get_query(uri)),
                        text(g_uri_get_fragment(uri))};
  return JSObjectMakeArray(ctx, std::size(parts), parts, exception);
}

}  // namespace

const JSStaticFunction kURLFunctions[] = {
    {"percentDecode", &guarded<percentDecode>, kFixed},
    {"formEncode", &guarded<formEncode>, kFixed},
    {"parseURL", &guarded<parseURL>, kFixed},
    {nullptr, nullptr, 0},
};

}  // namespace web
