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
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Name;
using fuzz::Record;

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
  Record before{.retry = fuzz::ConsumeRetry(input, flags & 0x10)};
  Name name = input.ConsumeRandomLengthString(512);
  before.current = input.ConsumeRandomLengthString(512);
  before.old = input.ConsumeRandomLengthString(512);
  if (flags & 0x01) name.reset();
  if (flags & 0x02) before.current.reset();
  if (flags & 0x04) before.old.reset();
  // Often the name that is current already, the one case that must be refused whatever it is.
  if ((flags & 0x08) && before.current) name = before.current;
  fuzz::StoreRecord(before);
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

  const Record after = fuzz::StoredRecord();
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
    const Record installed{"1.0.0", name, before.retry == -1 ? before.current : before.old, 0};
    FUZZ_CHECK(after == installed, context + ": the record is " + after.text() + ", not " + installed.text());
  }

  // The start after it runs the installed bundle; its location stays where bundles live.
  if (std::optional<NSURL> url = JsBundleUpdate::getBundleURL()) {
    fuzz::CheckConfined(*url, context + ": the next start's location");
    if (usable && name != before.current && *name != "default")
      FUZZ_CHECK(url->path() == fuzz::Documents() + "/bundles/" + *name + "/index.ios.bundle",
                 context + ": the next start runs " + Printable(url->absoluteString()));
  }

  fuzz::CheckOnlyTheStoreIsLeft(context);
  return 0;
}
