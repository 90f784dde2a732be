// Setting a damaged store file aside: the file moves to "<file>.damaged-<UTC time>" (with "-2", "-3"...
// when that name is taken), its log with it; its index is removed, or kept with the rest when it is
// not a file. The store then begins anew in its place.
//
// REQUIRES: nothing; safe from any thread. Only the file's own store calls it, with its connection closed.
#pragma once

#include <string>

namespace store {

struct SetAside {
  bool moved = false;
  std::string aside;  // moved: where the file is now
  std::string cause;  // not moved: why the file could not be renamed
};
SetAside setAside(const std::string& path);

}  // namespace store
