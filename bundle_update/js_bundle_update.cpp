#include "bundle_update/js_bundle_update.h"

#include <glib.h>

#include <functional>
#include <limits>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_user_defaults.h"

namespace {

constexpr const char* kBinaryVersion = "1.0.0";
constexpr const char* kDefaultBundleName = "default";
constexpr int32_t kAttemptLimit = 1;
constexpr int32_t kWorkingMark = -1;
constexpr const char* kLogTag = "JsBundleUpdate";

constexpr const char* kSuiteName = "bundleSettings";
constexpr const char* kBinaryVersionKey = "binaryVersion";
constexpr const char* kCurrentKey = "current";
constexpr const char* kOldKey = "old";
constexpr const char* kRetryKey = "retry";

constexpr const char* kDownloadedBundleFormat = "bundles/%@/index.ios.bundle";

// The name as it can stand in one log line: control characters and non-ASCII bytes escaped.
std::string printable(const std::string& name) {
  char* escaped = g_strescape(name.c_str(), nullptr);
  std::string text(escaped);
  g_free(escaped);
  return text;
}

// Runs `body`; a store exception is logged and the caller goes on with what it has.
void logStoreErrors(const std::function<void()>& body) {
  try {
    body();
  } catch (const NSException& e) {
    NSLog("%@: settings error=%@", kLogTag, e.reason());
  }
}

}  // namespace

std::optional<NSURL> JsBundleUpdate::getBundleURL() {
  NSUserDefaults settings(kSuiteName);
  std::optional<std::string> binaryVersion, current, old;
  int64_t retry = 0;
  logStoreErrors([&] {
    binaryVersion = settings.stringForKey(kBinaryVersionKey);
    current = settings.stringForKey(kCurrentKey);
    old = settings.stringForKey(kOldKey);
    retry = settings.integerForKey(kRetryKey);
  });

  if (binaryVersion != kBinaryVersion) {
    NSLog("%@: Binary version changed, resetting settings", kLogTag);
    binaryVersion = kBinaryVersion;
    current = kDefaultBundleName;
    old = kDefaultBundleName;
    retry = kWorkingMark;
    logStoreErrors([&] {
      settings.setObject(binaryVersion, kBinaryVersionKey);
      settings.setObject(current, kCurrentKey);
      settings.setObject(old, kOldKey);
      settings.setInteger(retry, kRetryKey);
      settings.synchronize();
    });
  } else if (retry != kWorkingMark) {
    // The decision below uses the value read, not the one written. The counter stops at its maximum.
    int64_t counted = retry == std::numeric_limits<int64_t>::max() ? retry : retry + 1;
    logStoreErrors([&] {
      settings.setInteger(counted, kRetryKey);
      settings.synchronize();
    });
  }

  bool failed = isCurrentFailed(retry);
  NSLog("%@: binaryVersion=%@", kLogTag, binaryVersion);
  NSLog("%@: current=%@", kLogTag, current);
  NSLog("%@: currentFailed=%d", kLogTag, failed);
  NSLog("%@: old=%@", kLogTag, old);
  NSLog("%@: retry=%ld", kLogTag, retry);

  const std::optional<std::string>& name = failed ? old : current;
  if (!name) {
    NSLog("%@: no bundle name is stored under \"%@\", running the built-in bundle", kLogTag,
          failed ? kOldKey : kCurrentKey);
  }
  if (!name || *name == kDefaultBundleName) {
    NSLog("%@: using=null", kLogTag);
    return originalGetBundleURL();
  }
  if (auto problem = bundleNameProblem(*name)) {
    NSLog("%@: bundle name \"%@\" forms no location: %@", kLogTag, printable(*name), *problem);
    return std::nullopt;
  }
  std::optional<NSURL> url = bundleURLForName(name);
  NSLog("%@: using=%@", kLogTag, url);
  return url;
}

std::optional<NSURL> JsBundleUpdate::originalGetBundleURL() {
  return NSBundle::mainBundle().URLForResource("main", "jsbundle");
}

bool JsBundleUpdate::isCurrentFailed(int64_t retry) { return retry > kAttemptLimit; }

std::optional<NSURL> JsBundleUpdate::bundleURLForName(const std::optional<std::string>& name) {
  if (!name || bundleNameProblem(*name)) return std::nullopt;
  if (*name == kDefaultBundleName) return originalGetBundleURL();
  std::string documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true).front();
  NSURL documentsURL = NSURL::fileURLWithPath(documents);
  // The name stands as exactly one escaped path segment, so it cannot leave Documents/bundles/.
  std::optional<NSURL> url =
      NSURL::URLWithString(NSStringWithFormat(kDownloadedBundleFormat, NSURLEscapePathComponent(*name)), documentsURL);
  if (!url) return std::nullopt;
  return url->absoluteURL();
}

std::optional<std::string> JsBundleUpdate::bundleNameProblem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it is \"" + std::string(name) + "\"";
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return "it is not valid UTF-8";
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '/') return "it holds a \"/\"";
    if (c == 0) return "it holds a NUL character";
    if (g_unichar_iscntrl(c)) return "it holds a control character";
  }
  return std::nullopt;
}
