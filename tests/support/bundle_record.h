// The four values of the bundle settings record, read and written through the real store, for tests.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "platform/foundation/ns_user_defaults.h"

struct BundleRecord {
  static constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();

  std::optional<std::string> binaryVersion, current, old;
  int64_t retry = kAbsent;  // kAbsent: no value stored
  bool operator==(const BundleRecord&) const = default;

  // A record of this binary version.
  static BundleRecord installed(std::optional<std::string> current, std::optional<std::string> old, int64_t retry) {
    return {"1.0.0", std::move(current), std::move(old), retry};
  }

  // Reads the record from the store of the current container.
  static BundleRecord stored() {
    NSUserDefaults settings("bundleSettings");
    BundleRecord r{settings.stringForKey("binaryVersion"), settings.stringForKey("current"),
                   settings.stringForKey("old")};
    r.retry = settings.stringForKey("retry") ? settings.integerForKey("retry") : kAbsent;
    return r;
  }

  // Writes every value; an absent one removes its key. The keys that only the shell writes beside the
  // four go, so that the store holds exactly this record.
  void store() const {
    NSUserDefaults settings("bundleSettings");
    settings.removeObjectForKey("fallbackFor");
    settings.removeObjectForKey("fallbackRetry");
    settings.setObject(binaryVersion, "binaryVersion");
    settings.setObject(current, "current");
    settings.setObject(old, "old");
    if (retry == kAbsent)
      settings.removeObjectForKey("retry");
    else
      settings.setInteger(retry, "retry");
  }
};

inline std::ostream& operator<<(std::ostream& out, const BundleRecord& r) {
  auto s = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("absent"); };
  return out << "{binaryVersion " << s(r.binaryVersion) << ", current " << s(r.current) << ", old " << s(r.old)
             << ", retry " << (r.retry == BundleRecord::kAbsent ? std::string("absent") : std::to_string(r.retry))
             << "}";
}
