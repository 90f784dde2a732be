// What a device keeps of the releases it follows, in the settings suite "bundleReleases" of its own
// (never the record's four keys): per channel the verified manifest with the highest sequence seen and
// how to ask the host whether it changed (ETag, Last-Modified), the newest valid key list, the releases
// that failed here, which bundle folders hold which release, a random device id, and a testing
// override of the rollout.
//
// A release's content key (release::contentKey) names what it installs, not what it is called: the same files
// under another identifier or in another channel are the same content, so a release that failed here
// is never offered again under any name. The start history is bounded and a reset clears it; this
// suite keeps failures until the application's data is deleted.
//
// Each value is one key: "deviceId", "channel.<name>", "keyList", "failed.<content key>",
// "installed.<folder>", "rolloutOverride" and "rolledBackFrom", with "failedContent" and
// "installedFolders" listing the keys of the two collections. All but the device id hold JSON text,
// so a value that is not what this file wrote (another kind, cut short, a field missing or malformed)
// reads as absent.
//
// REQUIRES: nothing; any thread, any number of processes. Every function opens the suite anew, each
// write is one transaction, durable when it returns; no read creates the store (deviceId, which
// makes the id, is not a read); what the store raises comes back as a Status (bundle_record::guardStore).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bundle_update/install/release_manifest.h"
#include "platform/foundation/status.h"

namespace release_state {

// "bundleReleases".
const char* suiteName();

// A random id of 32 lower-case hex digits (libsodium's generator), made and stored on the first call,
// in one transaction, so that processes starting together agree on one; the same ever after. The shell
// never sends it anywhere: it only places this device in rollouts.
Result<std::string> deviceId();

struct Channel {
  int64_t sequence = 0;
  std::string sha256;    // of the signed document's text
  std::string document;  // the signed document as verified
  std::optional<std::string> etag, lastModified;
  int64_t checkedAt = 0;  // seconds since the epoch of the last check that reached the host
};
Result<std::optional<Channel>> channel(const std::string& name);
// Stores `state` for `name` unless a document with a higher sequence is stored already, or one of
// the same sequence with another sha256: the first document of a sequence stays (then false). The
// same document again replaces its headers and checkedAt. A header that is not UTF-8 is dropped.
Result<bool> saveChannel(const std::string& name, const Channel& state);
// Notes a check that reached the host and found the manifest unchanged.
Status noteChecked(const std::string& name, int64_t checkedAt);

struct KeyList {
  int64_t sequence = 0;
  std::string sha256;
  std::string document;
  std::optional<std::string> etag, lastModified;  // to ask the host whether it changed
};
Result<std::optional<KeyList>> keyList();
Result<bool> saveKeyList(const KeyList& list);  // false as saveChannel is

struct Failure {
  std::string releaseId;
  std::string role;  // "current" or "fallback": how it was running when it failed
  int64_t at = 0;
};
// The failures by content key, in the order they were marked.
Result<std::vector<std::pair<std::string, Failure>>> failures();
Result<bool> isFailed(const std::string& contentKey);
// Keeps the first failure of a content: marking it again changes nothing.
Status markFailed(const std::string& contentKey, const Failure& failure);

// How the files of one install came: what went over the wire, compressed or not, and what the device
// had already. Bytes, but for the counts of files.
struct Transfer {
  uint64_t files = 0;  // in the bundle folder, and their bytes
  uint64_t bytes = 0;
  uint64_t wire = 0;             // came over the wire for this install
  uint64_t compressed = 0;       // of `wire`, the zstd forms of files
  uint64_t compressedFiles = 0;  // fetched as their zstd form; their decoded bytes:
  uint64_t decoded = 0;
  uint64_t reused = 0;  // copied from files the device held (checked by their hash), and how many
  uint64_t reusedFiles = 0;
  uint64_t resumed = 0;  // fetched by an earlier, cut attempt and kept: not fetched again
  uint64_t patched = 0;  // of `wire`, the bytes of patches
  uint64_t patchedFiles = 0;
  uint64_t patchFallbacks = 0;  // files whose patch failed, fetched whole instead
  struct Patched {
    std::string path;  // the file made
    std::string from;  // the SHA-256 of its base
    std::string base;  // where the base was: "release-v1/index.ios.bundle", "the built-in bundle"
    uint64_t bytes = 0;
  };
  std::vector<Patched> patches;  // the files that came as patches
};
// As the release suite keeps it (and tavrel-device --json shows it), and read back: members an
// earlier shell did not write read as 0.
json::Value transferJson(const Transfer& transfer);
std::optional<Transfer> transferOf(const json::Value& value);

// In words: "12.3 kB over the wire (12.3 kB of it zstd, for 48.0 kB of 2 files), 3.4 MB of 19 files
// reused, 1.0 kB resumed".
std::string transferText(const Transfer& transfer);

struct Installed {
  std::string folder;  // the bundle name in Documents/bundles/, or "default"
  std::string releaseId;
  std::string channel;
  std::string contentKey;
  // The shell binary version it was installed under; noteInstalled stamps the running one when none
  // is given. Absent in entries noted before it was kept: they count as another version's.
  std::optional<std::string> binaryVersion = std::nullopt;
  // The files it holds (empty in entries noted before they were kept), and how they came (absent for
  // a folder copied whole, and in entries noted before it was kept).
  std::vector<release::File> files = {};
  std::optional<Transfer> transfer = std::nullopt;
};
// Which folders the release flow installed, and for which release; in the order first noted. Noting a
// folder again replaces what it holds.
Status noteInstalled(const Installed& installed);
Result<std::optional<Installed>> installedIn(const std::string& folder);
Result<std::vector<Installed>> installed();
Status forgetInstalled(const std::string& folder);

// The release this device takes whatever its rollout bucket, for testing (tavrel-device
// release-override); absent for none.
Result<std::optional<std::string>> rolloutOverride();
Status setRolloutOverride(const std::optional<std::string>& releaseId);

// What the release flow reports after an update: the release that was current when the crash rules
// rolled back from it (cleared by the next install).
Result<std::optional<std::string>> rolledBackFrom();
Status setRolledBackFrom(const std::optional<std::string>& releaseId);

}  // namespace release_state
