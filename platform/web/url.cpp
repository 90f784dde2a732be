#include <glib.h>
#include <gmodule.h>
#include <idn2.h>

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

// libidn2, opened on the first name that needs it: a start whose scripts parse only ASCII hosts maps
// nothing more. Null when the library cannot be opened; the reason is logged once.
struct Idn2 {
  decltype(&idn2_lookup_u8) lookup = nullptr;
  decltype(&idn2_free) release = nullptr;
};
const Idn2* idn2() {
  static const Idn2* loaded = []() -> const Idn2* {
    GModule* module = g_module_open("libidn2.so.0", G_MODULE_BIND_LOCAL);
    gpointer lookup = nullptr;
    gpointer release = nullptr;
    if (!module || !g_module_symbol(module, "idn2_lookup_u8", &lookup) ||
        !g_module_symbol(module, "idn2_free", &release)) {
      g_warning("international domain names cannot be mapped: %s", g_module_error());
      if (module) g_module_close(module);
      return nullptr;
    }
    g_module_make_resident(module);
    auto* functions = new Idn2;  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the library
    functions->lookup = reinterpret_cast<decltype(&idn2_lookup_u8)>(lookup);
    functions->release = reinterpret_cast<decltype(&idn2_free)>(release);
    return functions;
  }();
  return loaded;
}

// domainToASCII(domain): the name mapped as UTS #46 ToASCII does for URLs (non-transitional, NFC),
// or libidn2's code for why it is no name (null when the library is missing).
JSValueRef domainToASCII(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                         JSValueRef* exception) {
  std::string domain = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  const Idn2* library = idn2();
  if (!library || domain.find('\0') != std::string::npos) return JSValueMakeNull(ctx);
  uint8_t* ascii = nullptr;
  int status =
      library->lookup(reinterpret_cast<const uint8_t*>(domain.c_str()), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (status != IDN2_OK) return JSValueMakeNumber(ctx, status);
  std::string result(reinterpret_cast<const char*>(ascii));
  library->release(ascii);
  return js::makeString(ctx, result);
}

// nameToASCII(label): GLib's IDNA 2003 ToASCII of one label (nameprep and Punycode), or null.
JSValueRef nameToASCII(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t argc, const JSValueRef argv[],
                       JSValueRef* exception) {
  std::string label = js::toReadableString(ctx, argument(ctx, argc, argv, 0), exception);
  if (*exception) return nullptr;
  g_autofree gchar* ascii = g_hostname_to_ascii(label.c_str());
  if (!ascii) return JSValueMakeNull(ctx);
  return js::makeString(ctx, ascii);
}

}  // namespace

const JSStaticFunction kURLFunctions[] = {
    {"nameToASCII", &guarded<nameToASCII>, kFixed},
    {"percentDecode", &guarded<percentDecode>, kFixed},
    {"formEncode", &guarded<formEncode>, kFixed},
    {"domainToASCII", &guarded<domainToASCII>, kFixed},
    {nullptr, nullptr, 0},
};

}  // namespace web
