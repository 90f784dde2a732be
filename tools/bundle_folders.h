// The downloaded bundles in Documents/bundles/: what is there, and the names the tool gives its own
// temporary folders there.
//
// install-bundle copies into ".<NAME>.partial-XXXXXX" and renames that to NAME once everything in it
// is on disk; remove-bundle renames NAME to ".<NAME>.old-XXXXXX" before it deletes it. So a bundle is
// seen under its name whole or not at all. Each such temporary folder holds the marker file
// ".tavrel-device-temporary" while it is one; what an interrupted run leaves behind carries one of
// these names and the marker, and the next install removes it unless the record names it (a script
// application may call its bundles anything). Every run that changes the folder holds an exclusive
// flock(2) on it, so that one run never takes another's work in progress for a leftover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_update/bundle_record.h"

namespace device_tool {

// True for a name made by install-bundle or remove-bundle for its temporary folders.
bool IsLeftoverName(std::string_view entry);

struct InstalledBundle {
  std::string name;
  bool isFolder = false;
  bool hasBundleFile = false;  // <name>/index.ios.bundle is a regular file
  uint64_t size = 0;           // bytes in the regular files under it, symbolic links not followed
};

struct BundleListing {
  std::vector<InstalledBundle> bundles;  // by name
  std::vector<std::string> leftovers;    // by name
  std::optional<std::string> error;      // the folder exists but cannot be read
};

// What `folder` holds; a missing folder holds nothing. Leftovers are the tool's own temporary folders
// that `record` does not name; without a record (it could not be read) nothing counts as one.
BundleListing ListBundles(const std::string& folder, const std::optional<bundle_record::Record>& record);

}  // namespace device_tool
