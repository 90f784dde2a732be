// Removing the release folders no start needs any more, so that following a channel does not fill
// Documents/bundles/ with every release it ever installed.
//
// A folder is the release flow's own when the installer made it for a release (bundle_installer::
// madeBy is Origin::release) and the release suite notes it (release_state::installed). Of those, a
// cleanup keeps what a start or a rollback may run:
//   "current"  the record's current bundle, running;
//   "pending"  the record's current bundle, installed for the next start;
//   "old"      the record's old bundle, the rollback target;
//   "running"  the bundle this start runs;
//   "previous" the release installed just before the current one (in the suite's order);
//   "newest"   the release installed last, when the record does not name it (an install, here or in
//              another process, may be between its folder and its record write);
// and removes the others, oldest installed first, while the release folders of this binary version
// together take more than `keepBytes` (0: every one that is not needed goes; more keeps the newest ones for rollbacks
// without a download). It never removes a folder of another maker, each kept with its reason: "script" (the installer
// made none: a script unpacked it), "tool", "download"; nor "not-noted" (the release suite has no entry for it: an
// install under way), "other-binary-version" (installed under another shell binary version, or noted before the version
// was kept). The ones the bound keeps say "within-bound"; a removal refused "busy" (its install or removal is under
// way), "in-use" (the record took it meanwhile) or "failed" (a file error, in `message`).
//
// Each removal goes through bundle_installer::remove (renamed out of sight in the record's write
// transaction, then deleted), so a kill leaves every name whole or gone, and the record never names a
// removed folder; the suite's entry goes afterwards, and an entry whose folder is gone is forgotten by
// the next cleanup.
//
// REQUIRES: nothing; any thread, any number of processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/status.h"

namespace release_cleanup {

struct Kept {
  std::string name;
  std::string why;                     // one of the reasons above
  std::optional<std::string> message;  // "failed": what failed
};

struct Outcome {
  std::vector<std::string> removed;   // oldest installed first
  uint64_t freed = 0;                 // the bytes of their regular files
  uint64_t releaseBytes = 0;          // what this binary version's release folders take afterwards
  std::vector<Kept> kept;             // every other folder in Documents/bundles/, by name
  std::vector<std::string> warnings;  // removed, but not all of it could be deleted or forgotten
};

// Removes the release folders not needed, as above. `running` is the bundle name this start runs
// ("default", or empty, for the built-in bundle). An error, having removed nothing, when the record or
// the release suite cannot be read (bundle_installer::kRecordUnreadable for the record).
Result<Outcome> cleanUp(uint64_t keepBytes = 0, const std::string& running = {});

}  // namespace release_cleanup
