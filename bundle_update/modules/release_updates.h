// ReleaseUpdates: the native module "ReleaseUpdatesModule", through which a script follows a channel
// of signed releases (release_sync.h does the work) instead of writing its own update policy.
//
// Methods (options: {url, channel, allowHTTP?, timeout?, minInterval?, force?}; url is the published
// folder, minInterval in seconds (60), timeout in milliseconds):
//   check(options): resolves with {reason, message, release?, newest?, running?, sequence, bytes,
//     fromCache, unchanged, code?}; a release is {id, sequence, notes, mandatory, rollout, size,
//     builtIn}. reason is "offered", "pending", "up-to-date", "other-binary-version",
//     "outside-rollout", "failed-here", "withdrawn", "needs-newer-shell", "no-releases",
//     "no-manifest", "manifest-expired", "manifest-older", "manifest-conflict", "untrusted" or
//     "invalid" (code then holds the verification's code). Rejects only when the check could not be
//     made (the network, the host's answer, the package's keys, the device's state).
//   sync(options + {applyNow?}): check, then download, verify and install the offered release; resolves
//     with {installed, folder, downloaded, reused, resumedFrom, applied, check}. A mandatory release,
//     or applyNow: true, reloads into it at once (applied: true); else it runs at the next start.
//   cancel(): ends a check or sync under way (E_CANCELLED); resolves with whether one was.
//   situation(): resolves with {running, pending, firstStart, rolledBackFrom}: the release that runs,
//     the one installed for the next start, whether this is its first start, and the release the crash
//     rules rolled back from (a newer bundle may have migrated the application's data).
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

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  // The bundle name this start runs: "default" for the built-in bundle.
  std::string runningName() const;
};
