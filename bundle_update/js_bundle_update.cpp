#include "bundle_update/js_bundle_update.h"

#include <glib.h>

#include <functional>
#include <limits>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_user_defaults.h"
#include "platform/runtime/script_bridge.h"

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

constexpr const char* kReloadReason = "Update Bundle";
// The rejection codes are passed as they stand, "%@" included.
constexpr const char* kGetCurrentError = "%@: ERROR, getCurrent, ";
constexpr const char* kGetCurrentFailedError = "%@: ERROR, getCurrentFailed, ";
constexpr const char* kMarkCurrentWorkingError = "%@: ERROR, markCurrentWorking, ";
constexpr const char* kSetNewBundleError = "%@: ERROR, setNewBundle, ";

std::optional<PropertyValue> valueOf(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return PropertyValue(*name);
}

// The name as it can stand in one log line: control characters and non-ASCII bytes escaped.
std::string printable(const std::string& name) {
  char* escaped = g_strescape(name.c_str(), nullptr);
  std::string text(escaped);
  g_free(escaped);
  return text;
}

// Runs `body`; a store exception is logged and the caller goes on with what it has. Returns false
// when there was one.
bool logStoreErrors(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const NSException& e) {
    NSLog("%@: settings error=%@", kLogTag, e.reason());
    return false;
  }
}

}  // namespace

TAVREL_EXPORT_MODULE(JsBundleUpdate);

std::optional<NSURL> JsBundleUpdate::getBundleURL() {
  NSUserDefaults settings(kSuiteName);
  std::optional<std::string> binaryVersion, current, old;
  int64_t retry = 0;
  bool read = logStoreErrors([&] {
    binaryVersion = settings.stringForKey(kBinaryVersionKey);
    current = settings.stringForKey(kCurrentKey);
    old = settings.stringForKey(kOldKey);
    retry = settings.integerForKey(kRetryKey);
  });
  if (!read) {
    // A record that could not be read is neither reset nor counted: resetting it would drop names
    // that are still there. This start runs the built-in bundle and leaves the record as it is.
    NSLog("%@: the settings could not be read; running the built-in bundle and leaving them unchanged", kLogTag);
    NSLog("%@: using=null", kLogTag);
    return originalGetBundleURL();
  }

  if (binaryVersion != kBinaryVersion) {
    NSLog("%@: Binary version changed, resetting settings", kLogTag);
    binaryVersion = kBinaryVersion;
    current = kDefaultBundleName;
    old = kDefaultBundleName;
    retry = kWorkingMark;
    // The version goes last: a reset cut short by a kill is made again at the next start, instead of
    // leaving another version's names under this version.
    logStoreErrors([&] {
      settings.setObject(current, kCurrentKey);
      settings.setObject(old, kOldKey);
      settings.setInteger(retry, kRetryKey);
      settings.setObject(binaryVersion, kBinaryVersionKey);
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

// The module for scripts.

std::vector<MethodRecord> JsBundleUpdate::exportedMethods() {
  auto promise = [this](const char* signature, void (JsBundleUpdate::*method)(PromiseResolveBlock, PromiseRejectBlock)) {
    MethodRecord record;
    record.nativeSignature = signature;
    record.promiseMethod = [this, method](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
      (this->*method)(std::move(resolve), std::move(reject));
    };
    return record;
  };

  MethodRecord binaryVersion;
  binaryVersion.nativeSignature = "getBinaryVersion";
  binaryVersion.isSynchronous = true;
  binaryVersion.synchronousMethod = [this](const NSArray&) { return PropertyValue(getBinaryVersion()); };

  MethodRecord newBundle;
  newBundle.nativeSignature = "setNewBundle:(NSString *)name resolver:(resolve)resolve rejecter:(reject)reject";
  newBundle.promiseMethod = [this](const NSArray& arguments, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
    // A script null or a missing argument arrives as an absent name; any other non-string is refused.
    std::optional<std::string> name;
    if (!arguments.empty() && !arguments.front().isNone()) {
      const std::string* text = arguments.front().get<std::string>();
      if (!text) {
        std::string message = "The bundle name must be a string";
        NSLog("%@: setNewBundle error=%@", kLogTag, message);
        reject(kSetNewBundleError, message, std::nullopt);
        return;
      }
      name = *text;
    }
    setNewBundle(name, std::move(resolve), std::move(reject));
  };

  return {
      promise("reloadApp:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::reloadApp),
      binaryVersion,
      promise("getCurrent:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::getCurrent),
      promise("getCurrentFailed:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::getCurrentFailed),
      promise("markCurrentWorking:(resolve)resolve rejecter:(reject)reject", &JsBundleUpdate::markCurrentWorking),
      newBundle,
  };
}

void JsBundleUpdate::reloadApp(PromiseResolveBlock resolve, PromiseRejectBlock) {
  bridge().reload(kReloadReason);
  resolve(PropertyValue(1));
}

std::string JsBundleUpdate::getBinaryVersion() { return kBinaryVersion; }

void JsBundleUpdate::getCurrent(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    NSUserDefaults settings(kSuiteName);
    std::optional<std::string> current = settings.stringForKey(kCurrentKey);
    std::optional<std::string> old = settings.stringForKey(kOldKey);
    bool failed = isCurrentFailed(settings.integerForKey(kRetryKey));
    resolve(valueOf(failed ? old : current));
  } catch (const NSException& e) {
    reject(kGetCurrentError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::getCurrentFailed(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    NSUserDefaults settings(kSuiteName);
    std::optional<std::string> current = settings.stringForKey(kCurrentKey);
    bool failed = isCurrentFailed(settings.integerForKey(kRetryKey));
    resolve(failed ? valueOf(current) : std::nullopt);
  } catch (const NSException& e) {
    reject(kGetCurrentFailedError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::markCurrentWorking(PromiseResolveBlock resolve, PromiseRejectBlock reject) {
  try {
    NSUserDefaults settings(kSuiteName);
    // Only the bundle that is running can vouch for itself: an old bundle running in place of a failed
    // current one, or a bundle that has just installed another, must not confirm the current name.
    std::optional<std::string> current = settings.stringForKey(kCurrentKey);
    std::optional<NSURL> currentURL = bundleURLForName(current);
    if (!currentURL || !bundleURL() || !(*currentURL == *bundleURL())) {
      NSLog("%@: markCurrentWorking ignored: the running bundle %@ is not the current bundle %@ (%@)", kLogTag,
            bundleURL(), current, currentURL);
      resolve(std::nullopt);
      return;
    }
    settings.setInteger(kWorkingMark, kRetryKey);
    settings.synchronize();
    resolve(std::nullopt);
  } catch (const NSException& e) {
    reject(kMarkCurrentWorkingError, e.reason(), std::nullopt);
  }
}

void JsBundleUpdate::setNewBundle(const std::optional<std::string>& name, PromiseResolveBlock resolve,
                                  PromiseRejectBlock reject) {
  std::optional<std::string> problem = name ? bundleNameProblem(*name) : std::optional<std::string>("it is missing");
  if (problem) {
    std::string message = "The bundle name is not usable: " + *problem;
    NSLog("%@: setNewBundle error=%@", kLogTag, message);
    reject(kSetNewBundleError, message, std::nullopt);
    return;
  }
  try {
    NSUserDefaults settings(kSuiteName);
    std::optional<std::string> current = settings.stringForKey(kCurrentKey);
    int64_t retry = settings.integerForKey(kRetryKey);
    if (current == name) {
      reject(kSetNewBundleError, "The current and new bundle are the same", std::nullopt);
      return;
    }
    // "old" is what a failing bundle rolls back to, so only a bundle that has confirmed itself becomes
    // it: one still on trial may never run well, and one that is rolled back to cannot confirm itself.
    // Each key is written on its own, so the order makes every prefix safe to start from after a kill:
    // the new name never meets the working mark of the bundle it replaces, and a failed bundle is
    // never put back on trial.
    if (retry == kWorkingMark) {
      settings.setObject(current, kOldKey);
      settings.setInteger(0, kRetryKey);
      settings.setObject(name, kCurrentKey);
    } else {
      settings.setObject(name, kCurrentKey);
      settings.setInteger(0, kRetryKey);
    }
    settings.synchronize();
    resolve(std::nullopt);
  } catch (const NSException& e) {
    NSLog("%@: setNewBundle error=%@", kLogTag, e.reason());
    reject(kSetNewBundleError, e.reason(), std::nullopt);
  }
}
