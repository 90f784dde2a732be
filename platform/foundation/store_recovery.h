// Setting a damaged store file aside: the file moves to "<file>.damaged-<UTC time>" (with "-2", "-3"...
// when that name is taken), its log with it; its index is removed, or kept with the rest when it is
// not a file. The store then begins anew in its place.
//
// REQUIRES: nothing; safe from any thread. Only the file's own store calls it, with its connection closed.
#pragma once

#include <string>

#include "platform/foundation/status.h"

namespace store {

// Where the file is now; or, when it could not be renamed, why (the system's text for the errno) and
// the file stays where it was; or, when its journal could be neither moved with it nor removed, why.
Result<std::string> setAside(const std::string& path);

}  // namespace store
