// Which release of a verified manifest a device takes, and why it takes none: one pure decision on
// the manifest and what the device knows of itself, so that it reads as a table and is tested as one.
//
// Only the releases whose binary versions name the device's exactly count. The release that runs is
// the one with the highest release sequence among them whose content key is the running content.
// Offered is the release with the highest release sequence that is usable by this shell, not
// withdrawn, not failed here, and taken by this device: the testing override names it, or it runs, or
// it is not paused and the device's bucket is below its rollout. Never one older than the release
// that runs unless that one is withdrawn or failed here, so that a paused or shrunk rollout does not
// send a device back: the device is then up to date, as it is when the offer is the content that runs.
// When none is offered the reason is the one of the newest release for this binary version (withdrawn,
// else failed here, else needs a newer shell, else outside its rollout), of the newest release at all
// when none is for it. A built-in release is a release like any other: offering one goes back to the
// shell's own bundle.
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

// The bucket of `deviceId` in `releaseId`, in steps of 0.01: the first 8 bytes of the SHA-256 of
// "<deviceId>\n<releaseId>" as a big-endian number, modulo 10000, over 100. An error when the hash
// cannot be made.
Result<double> bucket(std::string_view deviceId, std::string_view releaseId);

enum class Reason {
  offered,             // `release` is offered
  upToDate,            // the release offered is the one that runs, or none newer than it is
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
  std::set<std::string> failedContent;         // content keys (release::contentKey) of failures
  std::optional<std::string> runningContent;   // the content key of the bundle that runs, when known
  std::optional<std::string> rolloutOverride;  // a release id taken whatever the bucket or a pause
};

struct Decision {
  Reason reason = Reason::noReleases;
  const release::Release* release = nullptr;  // offered, or the one that runs when upToDate
  // The newest release for this binary version (the newest at all for otherBinaryVersion), whatever
  // the reason; null for noReleases.
  const release::Release* newest = nullptr;
  // The release whose content runs, when one for this binary version has it (withdrawn or failed too).
  const release::Release* running = nullptr;
  std::string message;  // the reason in a sentence for a person, with the release and its figures
};

// REQUIRES: `manifest` verified; the pointers in the answer point into it.
// An error only when a hash cannot be made.
Result<Decision> decide(const release::Manifest& manifest, const Device& device);

}  // namespace release_offer
