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
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Name;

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
  fuzz::Record before{.retry = fuzz::ConsumeRetry(input, flags & 0x10)};
  before.current = input.ConsumeRandomLengthString(512);
  before.old = input.ConsumeRandomLengthString(512);
  if (flags & 0x01) before.binaryVersion = input.ConsumeRandomLengthString(32);
  if (flags & 0x02) before.current.reset();
  if (flags & 0x04) before.old.reset();
  if (flags & 0x08) before.retry.reset();
  fuzz::StoreRecord(before);
  const std::string record = before.text();

  std::optional<NSURL> url = JsBundleUpdate::getBundleURL();

  const bool reset = before.binaryVersion != "1.0.0";
  const int64_t r = reset ? -1 : before.retry.value_or(0);
  const Name chosen = reset ? Name("default") : JsBundleUpdate::isCurrentFailed(r) ? before.old : before.current;
  std::optional<std::string> expected = expectedPath(chosen);
  if (url) fuzz::CheckConfined(*url, "getBundleURL for " + record);
  FUZZ_CHECK(url.has_value() == expected.has_value() && (!url || url->path() == expected),
             "getBundleURL for " + record + " gave " +
                 (url ? Printable(url->absoluteString()) : std::string("nothing")) + ", expected " +
                 (expected ? Printable(*expected) : std::string("nothing")));

  for (const Name& name : {before.current, before.old}) {
    if (std::optional<NSURL> formed = JsBundleUpdate::bundleURLForName(name))
      fuzz::CheckConfined(*formed, "bundleURLForName(" + Printable(name) + ")");
  }

  // The record after the start: a reset, or the start counted (saturating) unless the working mark is set.
  const int64_t counted = r == -1 ? -1 : r == std::numeric_limits<int64_t>::max() ? r : r + 1;
  const fuzz::Record after = fuzz::StoredRecord();
  const fuzz::Record started{"1.0.0", reset ? Name("default") : before.current, reset ? Name("default") : before.old,
                             counted};
  FUZZ_CHECK(after == started, "after a start from " + record + " the record is " + after.text());

  fuzz::CheckOnlyTheStoreIsLeft(record);
  return 0;
}
