// Bundle names and counters through the selection: whatever the record holds under "current", "old"
// and "retry", getBundleURL returns the built-in bundle, a location inside Documents/bundles/ whose
// one folder is exactly the stored name, or nothing; it counts the start as the record says, and the
// container holds nothing but the store afterwards.
//
// Input: the names are backslash-separated strings from the front (FuzzedDataProvider), the flags and
// the counter come from the back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "bundle_update/modules/js_bundle_update.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Name = std::optional<std::string>;

// A location the selection may hand to the runtime: the built-in bundle, or the bundle file of one
// folder directly inside Documents/bundles/.
void checkConfined(const NSURL& url, const std::string& context) {
  std::optional<std::string> path = url.path();
  FUZZ_CHECK(path.has_value(), context + ": not a file URL: " + Printable(url.absoluteString()));
  if (*path == fuzz::BuiltInBundlePath()) return;
  const std::string prefix = fuzz::Documents() + "/bundles/";
  const std::string suffix = "/index.ios.bundle";
  FUZZ_CHECK(path->size() > prefix.size() + suffix.size() && path->compare(0, prefix.size(), prefix) == 0 &&
                 path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0,
             context + ": outside Documents/bundles/: " + Printable(*path));
  std::string folder = path->substr(prefix.size(), path->size() - prefix.size() - suffix.size());
  FUZZ_CHECK(folder.find('/') == std::string::npos && folder != "." && folder != "..",
             context + ": not one folder inside Documents/bundles/: " + Printable(*path));
}

// The location a name must form, or nothing.
std::optional<std::string> expectedPath(const Name& name) {
  if (!name || *name == "default") return fuzz::BuiltInBundlePath();
  if (!JsBundleUpdate::checkBundleName(*name).ok()) return std::nullopt;
  return fuzz::Documents() + "/bundles/" + *name + "/index.ios.bundle";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeContainer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  int64_t storedRetry = input.ConsumeIntegral<int64_t>();
  if (flags & 0x10) storedRetry = (storedRetry & 3) - 1;  // the values the states turn on: -1 to 2
  Name current = input.ConsumeRandomLengthString(512);
  Name old = input.ConsumeRandomLengthString(512);
  Name binaryVersion = "1.0.0";
  if (flags & 0x01) binaryVersion = input.ConsumeRandomLengthString(32);
  if (flags & 0x02) current.reset();
  if (flags & 0x04) old.reset();
  const bool retryAbsent = flags & 0x08;

  {
    NSUserDefaults settings("bundleSettings");
    // The four keys alone, as a shell without the last resort writes them: what an earlier input's start
    // left of the last resort's keys would otherwise steer this start.
    settings.removeObjectForKey("fallbackFor");
    settings.removeObjectForKey("fallbackRetry");
    settings.setObject(binaryVersion, "binaryVersion");
    settings.setObject(current, "current");
    settings.setObject(old, "old");
    if (retryAbsent)
      settings.removeObjectForKey("retry");
    else
      settings.setInteger(storedRetry, "retry");
  }
  const std::string record = "binaryVersion " + Printable(binaryVersion) + ", current " + Printable(current) +
                             ", old " + Printable(old) + ", retry " +
                             (retryAbsent ? std::string("absent") : std::to_string(storedRetry));

  std::optional<NSURL> url = JsBundleUpdate::getBundleURL();

  const bool reset = binaryVersion != "1.0.0";
  const int64_t r = reset ? -1 : retryAbsent ? 0 : storedRetry;
  const Name chosen = reset ? Name("default") : JsBundleUpdate::isCurrentFailed(r) ? old : current;
  std::optional<std::string> expected = expectedPath(chosen);
  if (url) checkConfined(*url, "getBundleURL for {" + record + "}");
  FUZZ_CHECK(url.has_value() == expected.has_value() && (!url || url->path() == expected),
             "getBundleURL for {" + record + "} gave " +
                 (url ? Printable(url->absoluteString()) : std::string("nothing")) + ", expected " +
                 (expected ? Printable(*expected) : std::string("nothing")));

  for (const Name& name : {current, old}) {
    if (std::optional<NSURL> formed = JsBundleUpdate::bundleURLForName(name))
      checkConfined(*formed, "bundleURLForName(" + Printable(name) + ")");
  }

  // The record after the start: a reset, or the start counted (saturating) unless the working mark is set.
  NSUserDefaults settings("bundleSettings");
  const int64_t counted = r == -1 ? -1 : r == std::numeric_limits<int64_t>::max() ? r : r + 1;
  FUZZ_CHECK(settings.integerForKey("retry") == counted,
             "retry after a start from {" + record + "} is " + std::to_string(settings.integerForKey("retry")));
  FUZZ_CHECK(settings.stringForKey("binaryVersion") == Name("1.0.0"), "binaryVersion after {" + record + "}");
  FUZZ_CHECK(settings.stringForKey("current") == (reset ? Name("default") : current),
             "current after {" + record + "} is " + Printable(settings.stringForKey("current")));
  FUZZ_CHECK(settings.stringForKey("old") == (reset ? Name("default") : old),
             "old after {" + record + "} is " + Printable(settings.stringForKey("old")));

  for (const std::string& entry : fuzz::UnexpectedEntries(fuzz::Container(), fuzz::IsStoreOrItsFolders))
    fuzz::Fail("the container holds " + Printable(entry) + " after {" + record + "}");
  return 0;
}
