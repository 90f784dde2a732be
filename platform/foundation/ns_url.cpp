/*
 * Keeps a URL as the string it was made from, plus the absolute string of its base if it has one.
 * The factories build or check that string, while the base is applied anew whenever absoluteString
 * is called. scheme, isFileURL and path work from that result, so a relative URL answers as its
 * resolved form.
 */
#include "platform/foundation/ns_url.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

NSURL NSURL::fileURLWithPath(std::string_view pathView) {
  std::string path(pathView);
  if (path.empty() || path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    std::string base = cwd ? cwd : "/";
    ::free(cwd);
    path = base + (path.empty() ? "" : "/" + path);
  }
  if (isDirectory(path) && path.back() != '/') path += '/';
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  // g_filename_to_uri fails only for relative paths, which cannot reach here.
  return NSURL(uri ? std::string(uri.get()) : "file://" + path);
}

std::optional<NSURL> NSURL::URLWithString(std::string_view string) {
  std::string s(string);
  // A reference without a scheme, such as "main.js", is refused here; it needs the overload that
  // takes a base.
  if (!g_uri_is_valid(s.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return std::nullopt;
  return NSURL(s);
}

std::optional<NSURL> NSURL::URLWithString(std::string_view string, const NSURL& relativeToURL) {
  std::string s(string);
  std::string base = relativeToURL.absoluteString();
  GError* error = nullptr;
  // The resolved text only proves that the pair is valid and is then dropped. The URL keeps the
  // reference as given and a copy of the base's absolute string, so bases never form a chain.
  GString_ resolved(g_uri_resolve_relative(base.c_str(), s.c_str(), G_URI_FLAGS_ENCODED, &error));
  if (!resolved) {
    g_clear_error(&error);
    return std::nullopt;
  }
  NSURL url(s);
  url.base_ = base;
  return url;
}

NSURL NSURL::absoluteURL() const { return NSURL(absoluteString()); }

std::string NSURL::absoluteString() const {
  if (!base_) return string_;
  GString_ resolved(g_uri_resolve_relative(base_->c_str(), string_.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  return resolved ? std::string(resolved.get()) : string_;
}

std::string NSURL::scheme() const {
  std::string absolute = absoluteString();
  GString_ scheme(g_uri_parse_scheme(absolute.c_str()));
  return scheme ? std::string(scheme.get()) : std::string();
}

bool NSURL::isFileURL() const { return g_ascii_strcasecmp(scheme().c_str(), "file") == 0; }

std::optional<std::string> NSURL::path() const {
  if (!isFileURL()) return std::nullopt;
  std::string absolute = absoluteString();
  GString_ path(g_filename_from_uri(absolute.c_str(), nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

// Bytes outside ASCII are escaped too: "é/1" becomes "%C3%A9%2F1".
std::string NSURLEscapePathComponent(std::string_view component) {
  std::string s(component);
  // Unreserved characters stay; everything else, '/' and '%' included, is escaped.
  GString_ escaped(g_uri_escape_string(s.c_str(), "!$&'()*+,;=:@", FALSE));
  return std::string(escaped.get());
}
