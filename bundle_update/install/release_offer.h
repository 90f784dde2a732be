// Which release of a verified manifest a device takes, and why it takes none: one pure decision on
// the manifest and what the device knows of itself, so that it reads as a table and is tested as one.
//
// Offered is the release with the highest release sequence that is for this binary version, usable by
// this shell, not withdrawn, not failed here, and inside the rollout for this device (or the one the
// testing override names); never one older than the release that runs unless that one is withdrawn or
// failed here, so that a paused or shrunk rollout does not send a device back. When that is the
// release that runs, the device is up to date. When none is offered the reason is the one of the
// newest release for this binary version (of the newest release at all when none is for it).
//
// Rollout: a device's bucket in a release is a number in [0, 100) made from the SHA-256 of its id and
// the release's identifier; it takes the release when its bucket is below the release's rollout. So a
// device stays in a release whose percentage grows, and its answer never changes between checks.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bundle_update/install/release_manifest.h"
#include "platform/foundation/status.h"

namespace release_offer {

// The bucket of `deviceId` in `releaseId`, in steps of 0.01; an error when the hash cannot be made.
Result<double> bucket(std::string_view deviceId, std::string_view releaseId);

enum class Reason {
  offered,             // `release` is offered
  upToDate,            // the release offered is the one that runs
  otherBinaryVersion,  // no release of the channel is for this binary version
  outsideRollout,      // this device is not in the newest release's rollout (or it is paused)
  failedHere,          // the newest release failed on this device
  withdrawn,           // the newest release is withdrawn
  needsNewerShell,     // the newest release requires what this shell does not know
  noReleases,          // the channel has none
};
// "offered", "up-to-date", "other-binary-version", "outside-rollout", "failed-here", "withdrawn",
// "needs-newer-shell", "no-releases": the words scripts get.
const char* reasonName(Reason reason);

struct Device {
  std::string binaryVersion;
  std::string deviceId;
  std::set<std::string> failedContent;       // content keys (release::contentKey) of failures
  std::optional<std::string> runningContent;  // the content key of the bundle that runs, when known
  std::optional<std::string> rolloutOverride;  // a release id taken whatever the bucket
};

struct Decision {
  Reason reason = Reason::noReleases;
  const release::Release* release = nullptr;  // offered, or the one that runs when upToDate
  const release::Release* newest = nullptr;   // the newest release the reason is about
  const release::Release* running = nullptr;  // the release whose content runs, when it is in the channel
  std::string message;                        // the reason in a sentence for a person
};

// REQUIRES: `manifest` verified; the pointers in the answer point into it.
Result<Decision> decide(const release::Manifest& manifest, const Device& device);

}  // namespace release_offer
