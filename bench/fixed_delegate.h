// A bridge delegate that starts one bundle location every time, for benchmarks that run a bridge in
// their own process.
#pragma once

#include <optional>
#include <utility>

#include "platform/foundation/ns_url.h"
#include "platform/runtime/script_bridge.h"

namespace bench {

class FixedDelegate : public ScriptBridgeDelegate {
 public:
  explicit FixedDelegate(NSURL location) : location_(std::move(location)) {}
  std::optional<NSURL> bundleURLForBridge(ScriptBridge&) override { return location_; }

 private:
  NSURL location_;
};

}  // namespace bench
