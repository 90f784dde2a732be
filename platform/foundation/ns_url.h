// URLs as the platform's NSURL has them: an absolute string, or a relative string with a base URL.
// Parsing and resolution follow RFC 3986 (through GLib's GUri).
#pragma once

#include <optional>
#include <string>
#include <string_view>

class NSURL {
 public:
  // A file URL for an absolute path, percent-escaped. A path that names an existing directory gets a
  // trailing slash, so that relative references resolve inside it.
  // A relative path is taken relative to the current working directory.
  static NSURL fileURLWithPath(std::string_view path);

  // Parses `string` as an absolute URL, or as a reference relative to `base` when one is given.
  // Returns nothing when the string is not a valid URL or reference.
  static std::optional<NSURL> URLWithString(std::string_view string);
  static std::optional<NSURL> URLWithString(std::string_view string, const NSURL& relativeToURL);

  // The same URL with its relative part resolved against its base.
  NSURL absoluteURL() const;
  std::string absoluteString() const;
  // The string the URL was made from (for a URL without a base: the absolute string).
  const std::string& relativeString() const { return string_; }
  std::string scheme() const;
  bool isFileURL() const;
  // For a file URL: the unescaped file-system path. Nothing for other URLs.
  std::optional<std::string> path() const;

  // Two URLs are equal when their absolute strings are.
  bool operator==(const NSURL& other) const { return absoluteString() == other.absoluteString(); }

 private:
  explicit NSURL(std::string absolute) : string_(std::move(absolute)) {}
  std::string string_;               // absolute, or relative to base_
  std::optional<std::string> base_;  // absolute string of the base, if any
};

// Percent-escapes `component` so that it stands as one segment of a URL path: every byte outside the
// unreserved set and the sub-delimiters, '/', '%', '?' and '#' included, is escaped.
std::string NSURLEscapePathComponent(std::string_view component);
