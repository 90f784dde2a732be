// The application package: the folder that holds the running executable and its resources
// (Tavrel.app/Tavrel beside Tavrel.app/main.jsbundle).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/ns_url.h"

class NSBundle {
 public:
  // The package of the running executable. REQUIRES: nothing; callable from any thread.
  static const NSBundle& mainBundle();

  // Makes mainBundle() answer for the folder `path` from now on; for tests that run the selection
  // inside a test executable. An empty path restores the executable's own folder.
  static void setMainBundlePath(std::string path);

  explicit NSBundle(std::string path) : path_(std::move(path)) {}

  // The file URL of the resource "<name>.<extension>" in the package, or nothing when the package
  // has no such regular file.
  std::optional<NSURL> URLForResource(std::string_view name, std::string_view extension) const;
  const std::string& bundlePath() const { return path_; }

 private:
  std::string path_;
};
