// Where the update cycle keeps bundles in the application container, and what a bundle is: the facts
// the record, the installer, downloads, the shell and tavrel-device share, each stated once here.
//
// REQUIRES: nothing; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_path_utilities.h"

namespace bundle_layout {

// The folder of downloaded bundles, below the container's Documents folder: one folder per name.
inline constexpr const char* kBundlesFolder = "bundles";
// The file in a bundle's folder that a start runs.
inline constexpr const char* kBundleFile = "index.ios.bundle";
// The largest bundle file a start reads, a download takes and a publisher publishes: larger than any
// bundle a script application ships, small enough that a start never holds more than this in memory.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{256} << 20;

// Documents/bundles of the current container, through the platform's documents lookup (which makes
// Documents/ when it is missing); nothing when there is no documents folder.
inline std::optional<std::string> bundlesFolder() {
  std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  if (documents.empty()) return std::nullopt;
  return documents.front() + "/" + kBundlesFolder;
}

}  // namespace bundle_layout
