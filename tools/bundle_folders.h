// The downloaded bundles in Documents/bundles/, as install-bundle, remove-bundle and status see them.
//
// install-bundle DIR and remove-bundle go through the one installer (bundle_update/bundle_installer.h),
// as downloads do: the copy is assembled in the container's private staging folder Library/Staging/,
// synced, and renamed to NAME in one rename, under the name's lock and with the record re-read under its
// write lock; a removal moves NAME out of sight there before it deletes it. So a bundle is seen under
// its name whole or not at all, Documents/bundles/ holds bundle folders only, and every name a script
// may use is free. What an interrupted run leaves (in the staging folder, or temporary folders of the
// earlier layout in Documents/bundles/ that carry its marker ".tavrel-device-temporary") is removed by
// the next install, unless the record names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bundle_update/bundle_record.h"

namespace device_tool {

struct InstalledBundle {
  std::string name;
  bool isFolder = false;
  bool hasBundleFile = false;  // <name>/index.ios.bundle is a regular file
  uint64_t size = 0;           // bytes in the regular files under it, symbolic links not followed
};

struct BundleListing {
  std::vector<InstalledBundle> bundles;  // by name
  std::vector<std::string> leftovers;    // by name (the earlier layout's), then by path (the staging folder's)
  std::optional<std::string> error;      // the folder exists but cannot be read
};

// What Documents/bundles/ of the container holds (`folder` is its path, for messages); a missing
// folder holds nothing. Without a record (it could not be read) nothing in it counts as a leftover.
BundleListing ListBundles(const std::string& folder, const std::optional<bundle_record::Record>& record);

}  // namespace device_tool
