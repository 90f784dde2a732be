// The device's release flow: check a channel and sync to the release it offers. For the script
// module "ReleaseUpdatesModule" (modules/release_updates.h) and for tavrel-device check-release and
// sync-release.
//
// check: asks the host for the key list and the channel's manifest, each conditionally (ETag and
// Last-Modified of the copy verified before), verifies them (release_verify.h) against the package's
// keys and what was seen here, keeps them (release_state.h), and decides (release_offer.h). An
// unchanged manifest costs a 304; a check sooner than `minInterval` after the last one that reached the
// host answers from the copy kept, without a request. Network failures are retried with back-off and
// jitter. What verification refuses is not an error of the check: the answer says why nothing is
// offered (manifest-expired, manifest-older, untrusted, ...), and nothing of the refused document is
// kept.
//
// sync: check, then install what is offered: a built-in release installs "default"; a release whose
// content the device holds (its own folder, or another folder with the same files) is installed from
// it without a download; else its file is downloaded (bundle_install.h, which resumes a cut download
// and checks the hash the signed manifest gives) after a look at the free space. The record is written
// through bundle_record::installRelease, never with a withdrawn or failed release as the fallback; a
// withdrawal of the old bundle learnt by any check takes it out of the record (bundle_record::dropOld).
// Releases that failed here by the crash rules are noted, by content, before every decision.
//
// A release's bundle folder is "release-<id>".
//
// REQUIRES: the default main context is turned (http_client.h); every callback comes on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bundle_update/install/bundle_install.h"
#include "bundle_update/install/release_manifest.h"
#include "bundle_update/install/release_state.h"
#include "bundle_update/install/release_verify.h"
#include "platform/foundation/status.h"

namespace release_sync {

inline constexpr const char* kNoKeys = "E_NO_RELEASE_KEYS";              // the package trusts no release key
inline constexpr const char* kHTTPStatus = bundle_install::kHTTPStatus;  // the host answered otherwise
inline constexpr const char* kNoSpace = bundle_install::kNoSpace;
inline constexpr const char* kBusy = "E_SYNC_IN_PROGRESS";  // another sync of this process runs
inline constexpr const char* kState = "E_RELEASE_STATE";    // the release suite cannot be read or written

// The package's files of trusted keys, beside main.jsbundle.
inline constexpr const char* kReleaseKeysFile = "release-keys.pub";
inline constexpr const char* kRootKeysFile = "root-keys.pub";
// The keys the package trusts; kNoKeys when it has no release key and no root key.
Result<release::Trust> packageTrust();

// The bundle folder of a release.
std::string folderOf(const release::Release& release);

struct Options {
  std::string url;      // the published folder ("https://updates.example/app/")
  std::string channel;  // "production"
  bool allowHTTP = false;
  std::chrono::milliseconds timeout{30000};    // per request: nothing received that long ends it
  std::chrono::seconds minInterval{60};        // checks sooner than this after the last answer from the cache
  bool force = false;                          // ask the host whatever the interval
  int retries = 2;                             // after a network failure
  std::chrono::milliseconds retryDelay{1000};  // the first; doubled each time, with jitter
  std::string running;                         // the bundle name this start runs ("default" for the built-in bundle)
  // Once the running bundle is the record's confirmed current one, a check or sync that has decided
  // removes the release folders no start needs while they take more than this (release_cleanup.h).
  uint64_t keepBytes = 0;
};

struct Check {
  // release_offer's reason names, "pending" (the release offered is installed and runs at the next
  // start), or what verification refused: "manifest-expired", "manifest-older", "manifest-conflict",
  // "untrusted" (no trusted key, a bad signature, an unsigned file), "invalid" (the manifest or key
  // list cannot be read), "no-manifest" (the host has none for the channel).
  std::string reason;
  std::string message;
  std::optional<release::Release> release;  // offered, pending, or the one that runs (up-to-date)
  std::optional<release::Release> newest;   // the one the reason is about
  std::optional<std::string> running;       // the id of the release that runs, when known
  std::optional<std::string> code;          // the refusal's code, when verification refused
  int64_t sequence = 0;                     // of the manifest decided on
  uint64_t downloadBytes = 0;               // what installing the offer would fetch
  bool fromCache = false;                   // no request: within minInterval of the last
  bool unchanged = false;                   // the host answered 304
};

struct Synced {
  Check check;
  bool installed = false;  // the record now names the release as current
  std::string folder;
  uint64_t downloaded = 0;   // bytes over the wire
  bool reused = false;       // installed (in part) from what the device held
  uint64_t resumedFrom = 0;  // bytes a cut attempt had fetched, kept
  // How the files came, for a release that was assembled (not for one whose folder was there).
  std::optional<release_state::Transfer> transfer;
  bool applyNow = false;  // mandatory: the caller reloads now
};

class Operation {
 public:
  virtual ~Operation() = default;
  // Ends it with E_CANCELLED unless it has ended. Any thread.
  virtual void cancel() = 0;
};

std::shared_ptr<Operation> check(Options options, std::function<void(const Result<Check>&)> done);

// `stage` is told "checking", "downloading", "installing"; `progress` while bytes arrive.
std::shared_ptr<Operation> sync(Options options, std::function<void(const std::string& stage)> stage,
                                std::function<void(const bundle_install::Progress&)> progress,
                                std::function<void(const Result<Synced>&)> done);

// What a script shows after an update, read from the record and the release suite.
struct Situation {
  std::optional<std::string> running;         // the release id of the bundle `runningName` names
  std::optional<std::string> pending;         // the release the record names current, when it is not running
  bool firstStart = false;                    // this start is the first of the running release
  std::optional<std::string> rolledBackFrom;  // the release the crash rules rolled back from
};
Result<Situation> situation(const std::string& runningName);

// Notes in the release suite the releases that failed here by the crash rules (as the current bundle,
// or as the fallback in its place), by content. Done by check and sync first; callable alone.
Status noteFailures();

}  // namespace release_sync
