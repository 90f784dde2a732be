// Releases as a channel publishes them: the manifest of one channel and the key list, the two
// documents a publisher signs (docs/releases.md describes both, and the folder a host serves).
//
// A published folder holds
//   files/<sha256>            every file of every release, under its hash, shared by all channels
//   files/<sha256>.zst        its zstd form, when the release lists one (File::zstdSize)
//   files/<sha256>.from-<base>.zst   a patch to it from the file <base> (File::patches)
//   keys.signed               the key list, signed by a root key (optional)
//   channels/<name>.signed    each channel's manifest, signed by a release key
// and a signed document is one file: a signature in minisign's format (four lines) followed by the JSON
// text it signs, so that no cache can ever pair a manifest with another's signature.
//
// Compatibility: a reader ignores members it does not know; a document whose "format" is above the one
// it knows is refused whole; a release that "requires" a feature the reader does not know is kept but
// marked unusable (an older shell skips it and still sees the rest of the channel).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/status.h"

namespace release {

inline constexpr int64_t kFormat = 1;  // the format these types read and write
inline constexpr size_t kMaxManifestBytes = 4 << 20;
inline constexpr size_t kMaxKeyListBytes = 256 << 10;
// What this shell knows among the words of a release's "requires". A release that holds files other
// than index.ios.bundle requires kAssets (an older shell installs one bundle file only). Compressed
// forms need no word: a shell that does not know them fetches the plain files beside them.
inline constexpr const char* kAssets = "assets";
bool knowsRequirement(std::string_view word);
// The most files one release holds.
inline constexpr size_t kMaxFiles = 10000;

inline constexpr const char* kFilesFolder = "files";
inline constexpr const char* kChannelsFolder = "channels";
inline constexpr const char* kKeyListFile = "keys.signed";
inline constexpr const char* kSignedSuffix = ".signed";

// A channel name: 1 to 64 of [a-z0-9-], starting with a letter or digit (it is a file name on every
// host). A release identifier: 1 to 64 of [A-Za-z0-9._-], starting with a letter or digit, and not
// "default" (it names the release's bundle folder on a device).
Status checkChannelName(std::string_view name);
Status checkReleaseId(std::string_view id);

// A patch that makes a file from another: a zstd frame made against the other file's bytes as its
// prefix (as `zstd --patch-from` makes it), files/<sha256>.from-<from>.zst, with a window of at most
// kPatchWindowLog that covers both files.
struct Patch {
  std::string from;   // the SHA-256 of the file it applies to
  uint64_t size = 0;  // its bytes
  json::Value raw;    // see Release::raw
};
inline constexpr size_t kMaxPatches = 16;  // patches of one file
// 2^27 = 128 MiB: the largest window a patch may need, its base and its file together; a device keeps
// the base mapped and the window in memory while it applies one. Larger files come whole.
inline constexpr int kPatchWindowLog = 27;

struct File {
  std::string path;    // relative to the bundle folder: "index.ios.bundle", and assets beside it
  std::string sha256;  // 64 lower-case hex digits; the file is files/<sha256>
  uint64_t size = 0;
  json::Value raw;  // see Release::raw
  // The size of its zstd form, files/<sha256>.zst (one frame, a window of at most
  // zstd::kWholeFileWindowLog), when the release publishes one: "zstd": {"size": N}.
  std::optional<uint64_t> zstdSize = std::nullopt;
  // Patches to it from files of earlier releases or built-in bundles: "patches": [{"from", "size"}].
  // A shell that does not know them fetches the file or its zstd form.
  std::vector<Patch> patches = {};
};

// The name of a file's zstd form in the files folder.
inline std::string compressedName(const std::string& sha256) { return sha256 + ".zst"; }
// The name of the patch to the file `sha256` from the file `from`.
inline std::string patchName(const std::string& sha256, const std::string& from) {
  return sha256 + ".from-" + from + ".zst";
}

// Ok for a path inside a bundle folder: relative parts of [A-Za-z0-9._-], no part that is "." or "..",
// none empty, 255 bytes at most. Narrower than a file system allows, so that it names one file on
// every host and device.
Status checkFilePath(std::string_view path);
// Ok when the files of one release can be laid out in one folder on any device: no two paths that
// differ in case only, and no path that is the folder of another. (Each path is checked on its own
// when the manifest is read.)
Status checkFileSet(const std::vector<File>& files);

struct Release {
  std::string id;        // unique across channels
  int64_t sequence = 0;  // given by the channel when the release entered it
  std::vector<std::string> requires_;
  std::vector<File> files;                   // empty for a built-in release
  std::optional<std::string> builtInSha256;  // set for a release that stands for a built-in bundle
  std::vector<std::string> binaryVersions;   // exact strings, as the record's binary version
  bool mandatory = false;
  double rollout = 100;  // percent of devices, 0 to 100
  bool paused = false;   // no new device takes it; those that run it stay
  int64_t created = 0;   // seconds since the epoch
  std::string notes;
  bool withdrawn = false;
  json::Value raw;  // the release as read, whose members this shell does not know are written back

  bool isBuiltIn() const { return builtInSha256.has_value(); }
  // Whether this shell can install it whole: it knows every word it requires.
  bool usable() const;
  // The bytes its files take.
  uint64_t size() const;
};

struct Manifest {
  int64_t format = kFormat;
  std::string channel;
  int64_t sequence = 0;           // grows with every change to the channel
  int64_t expires = 0;            // seconds since the epoch
  std::vector<Release> releases;  // by release sequence, lowest first
  json::Value raw;                // as read; see Release::raw

  const Release* find(std::string_view id) const;
  // The highest release sequence given so far (0 for none).
  int64_t lastReleaseSequence() const;
};

// What a release installs, as one key: the SHA-256 (hex) of its files' paths, hashes and sizes in path
// order, or of its built-in bundle's hash. The same files under another identifier or in another
// channel have the same key. An error when the hash cannot be made.
Result<std::string> contentKey(const Release& release);

// The manifest in `json` text, checked as a whole: the channel's and releases' names, hex digests,
// a release other than a built-in one has files, every path stays in its folder (relative, no "." or
// "..", no empty part, no backslash, no two files with one path), sequences unique and growing.
// Coded kBadManifest (or kFormatUnknown) with what is wrong, else.
Result<Manifest> parseManifest(std::string_view json);
// Its JSON text, in the layout of platform/foundation/json.h.
std::string manifestText(const Manifest& manifest);

struct KeyListEntry {
  std::string publicKey;  // the base64 line of a minisign public key
  std::string comment;    // who or what it is for
};

struct KeyList {
  int64_t format = kFormat;
  int64_t sequence = 0;              // grows with every change to the list
  std::vector<KeyListEntry> keys;    // release keys trusted while this list is the newest
  std::vector<std::string> revoked;  // key ids (as minisign shows them) never trusted again
};

Result<KeyList> parseKeyList(std::string_view json);
std::string keyListText(const KeyList& list);

// Times as the documents write them: "2027-01-02T14:37:21Z".
std::string timeText(int64_t secondsSinceEpoch);
std::optional<int64_t> parseTimeText(std::string_view text);

inline constexpr const char* kBadManifest = "E_MANIFEST_INVALID";
inline constexpr const char* kFormatUnknown = "E_MANIFEST_FORMAT";
inline constexpr const char* kBadKeyList = "E_KEY_LIST_INVALID";

}  // namespace release
