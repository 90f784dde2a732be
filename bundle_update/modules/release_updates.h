// ReleaseUpdates: the native module "ReleaseUpdatesModule", through which a script follows a channel
// of signed releases (release_sync.h does the work) instead of writing its own update policy.
//
// Methods (options: {url, channel, allowHTTP?, timeout?, minInterval?, force?, keepBytes?}; url is the
// published folder, minInterval in seconds (60), timeout in milliseconds; keepBytes (0) bounds the
// release folders a check or sync keeps beyond those a start needs, once the running bundle is the
// confirmed current one):
//   check(options): resolves with {reason, message, release?, newest?, running?, sequence, bytes,
//     fromCache, unchanged, code?}; a release is {id, sequence, notes, mandatory, rollout, size,
//     builtIn}. reason is "offered", "pending", "up-to-date", "other-binary-version",
//     "outside-rollout", "failed-here", "withdrawn", "needs-newer-shell", "no-releases",
//     "no-manifest", "manifest-expired", "manifest-older", "manifest-conflict", "untrusted" or
//     "invalid" (code then holds the verification's code). Rejects only when the check could not be
//     made (the network, the host's answer, the package's keys, the device's state).
//   sync(options + {applyNow?}): check, then download, verify and install the offered release; resolves
//     with {installed, folder, downloaded, reused, resumedFrom, applied, check}. A mandatory release,
//     or applyNow: true, is applied at once (applied: true): the start reloads into it a quarter of a
//     second after this answer; else it runs at the next start.
//   cancel(): ends a check or sync under way (E_CANCELLED); resolves with whether one was.
//   situation(): resolves with {running, pending, firstStart, rolledBackFrom}: the release that runs,
//     the one installed for the next start, whether this is its first start, and the release the crash
//     rules rolled back from (a newer bundle may have migrated the application's data).
//   bundles(): resolves with [{name, size, origin, release, current, old, running}] for every folder in
//     Documents/bundles/: origin "release", "download", "tool" or "script" (no installer made it),
//     release the release id the folder holds or null.
//   removeBundle(name): removes a folder a download or a release made; resolves with {name, freed}.
//     Refused with E_BUNDLE_IN_USE (the record's current or old, or the running bundle), E_NOT_OURS
//     (a folder the script unpacked itself, or the tool's: the tool's remove-bundle removes it),
//     E_BUNDLE_MISSING, E_BAD_NAME, E_DOWNLOAD_IN_PROGRESS (its install is under way).
//   cleanUp({keepBytes?}): removes the release folders no start needs (release_cleanup.h) while they
//     take more than keepBytes (0); resolves with {removed: [names], freed, releaseBytes, kept:
//     [{name, why}]}.
// Events "releaseState" {stage: "checking" | "downloading" | "installing", channel} and
// "releaseProgress" {channel, bytes, total} while the release's file arrives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/native_module.h"

class ReleaseUpdates : public EventEmitter {
 public:
  ReleaseUpdates();
  ~ReleaseUpdates() override;

  std::vector<MethodRecord> exportedMethods() override;
  std::vector<std::string> supportedEvents() override { return {"releaseState", "releaseProgress"}; }

 public:
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  // The bundle name this start runs: "default" for the built-in bundle.
  std::string runningName() const;
};
