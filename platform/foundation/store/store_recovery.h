// Setting a damaged store file aside: the file moves to "<file>.damaged-<UTC time>" (with "-2", "-3"...
// when that name is taken), its log with it; its index is removed, or kept with the rest when it is
// not a file. The store then begins anew in its place, with the keys that its salvage read.
//
// REQUIRES: nothing; safe from any thread. Only the file's own store sets a file aside, with its
// connection closed; a salvage only reads, for the store and for an inspection alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "platform/foundation/status.h"

namespace store {

// What a salvage carries over: each key once, with its integer or its string.
using CarriedKeys = std::map<std::string, std::variant<int64_t, std::string>>;

// The most rows, and bytes of keys and values together, that a salvage reads; a table with more is
// carried over as nothing. Far above what a store of ours holds.
inline constexpr size_t kMostCarriedKeys = 10000;
inline constexpr size_t kMostCarriedBytes = 16 << 20;

// The keys that the file at `path` still holds, for the store that replaces it: every row of its
// settings table, as the table's own rows hold them (a full scan that uses no index), its last commits
// in the journal included. Its schema is not trusted: no trigger or view is run, and a key or value
// column that the schema computes or fills in is not read. The file is opened read-only and changed in
// nothing, and the read ends after a bounded amount of work. All or nothing: an error, saying why,
// when the file cannot be read so, when the table is not a plain table with a key and a value column,
// or when any row is ambiguous (a key that is not text or stands twice, a value that is neither an
// integer nor text, more than kMostCarriedKeys rows or kMostCarriedBytes bytes).
Result<CarriedKeys> salvage(const std::string& path);

// Where the file is now; or, when it could not be renamed, why (the system's text for the errno) and
// the file stays where it was; or, when its journal could be neither moved with it nor removed, why.
Result<std::string> setAside(const std::string& path);

}  // namespace store
