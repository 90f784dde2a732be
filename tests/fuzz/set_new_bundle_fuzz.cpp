// Bundle names through setNewBundle, called on a module instance as the runtime calls it: whatever
// the name and the record, the method settles once, installs exactly a name that forms a location
// (current = name, retry 0, old = the previous current when it had confirmed itself) or rejects with
// "%@: ERROR, setNewBundle, " and changes nothing, and the next selection's location stays inside
// Documents/bundles/ (or is the built-in bundle).
//
// Input: the new name, the stored current and old names (backslash-separated, from the front), the
// flags and the stored counter (from the back).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bundle_update/modules/js_bundle_update.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Name = std::optional<std::string>;

struct Record {
  Name current, old;
  int64_t retry = 0;
  bool operator==(const Record&) const = default;
  std::string text() const {
    return "{current " + Printable(current) + ", old " + Printable(old) + ", retry " + std::to_string(retry) + "}";
  }
};

Record stored() {
  NSUserDefaults settings("bundleSettings");
  return {settings.stringForKey("current"), settings.stringForKey("old"), settings.integerForKey("retry")};
}

struct Settlement {
  int resolved = 0, rejected = 0;
  bool resolvedWithValue = false;
  std::string code, message;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeContainer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  int64_t retry = input.ConsumeIntegral<int64_t>();
  if (flags & 0x10) retry = (retry & 3) - 1;  // the values the states turn on: -1 to 2
  Name name = input.ConsumeRandomLengthString(512);
  Record before{input.ConsumeRandomLengthString(512), input.ConsumeRandomLengthString(512), retry};
  if (flags & 0x01) name.reset();
  if (flags & 0x02) before.current.reset();
  if (flags & 0x04) before.old.reset();
  // Often the name that is current already, the one case that must be refused whatever it is.
  if ((flags & 0x08) && before.current) name = before.current;

  {
    NSUserDefaults settings("bundleSettings");
    settings.setObject(std::string("1.0.0"), "binaryVersion");
    settings.setObject(before.current, "current");
    settings.setObject(before.old, "old");
    settings.setInteger(before.retry, "retry");
  }
  const std::string context = "setNewBundle(" + Printable(name) + ") on " + before.text();

  Settlement settled;
  JsBundleUpdate module;
  module.setNewBundle(
      name,
      [&](const std::optional<PropertyValue>& value) {
        ++settled.resolved;
        settled.resolvedWithValue = value.has_value();
      },
      [&](const std::string& code, const std::string& message, const std::optional<PropertyValue>& error) {
        ++settled.rejected;
        settled.code = code;
        settled.message = message;
        FUZZ_CHECK(!error.has_value(), context + ": rejected with an error object");
      });
  FUZZ_CHECK(settled.resolved + settled.rejected == 1,
             context + ": settled " + std::to_string(settled.resolved + settled.rejected) + " times");

  const Record after = stored();
  const bool usable = name && JsBundleUpdate::checkBundleName(*name).ok();
  if (!usable || name == before.current) {
    FUZZ_CHECK(settled.rejected == 1 && settled.code == "%@: ERROR, setNewBundle, ",
               context + ": not rejected with its code (" + Printable(settled.code) + ")");
    FUZZ_CHECK(usable ? settled.message == "The current and new bundle are the same"
                      : settled.message.rfind("The bundle name is not usable: ", 0) == 0,
               context + ": rejected with " + Printable(settled.message));
    FUZZ_CHECK(after == before, context + ": a refused install changed the record to " + after.text());
  } else {
    FUZZ_CHECK(settled.resolved == 1 && !settled.resolvedWithValue,
               context + ": rejected with " + Printable(settled.message));
    const Record installed{name, before.retry == -1 ? before.current : before.old, 0};
    FUZZ_CHECK(after == installed, context + ": the record is " + after.text() + ", not " + installed.text());
  }

  // The start after it runs the installed bundle; its location stays where bundles live.
  std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
  if (url) {
    std::optional<std::string> path = url->path();
    const std::string bundles = fuzz::Documents() + "/bundles/";
    FUZZ_CHECK(path && (*path == fuzz::BuiltInBundlePath() || path->rfind(bundles, 0) == 0),
               context + ": the next start runs " + Printable(url->absoluteString()));
    if (usable && name != before.current && *name != "default")
      FUZZ_CHECK(*path == bundles + *name + "/index.ios.bundle", context + ": the next start runs " + Printable(*path));
  }

  for (const std::string& entry : fuzz::UnexpectedEntries(fuzz::Container(), fuzz::IsStoreOrItsFolders))
    fuzz::Fail("the container holds " + Printable(entry) + " after " + context);
  return 0;
}
