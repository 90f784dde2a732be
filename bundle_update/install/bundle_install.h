// Downloading a bundle and installing it under a name in Documents/bundles/: for the script module
// "BundleDownloadModule" and for tavrel-device install-bundle URL.
//
// The file is streamed into a folder staged by the installer (bundle_installer.h, outside
// Documents/bundles/), its size is checked against what the server announced and a limit, its SHA-256
// against the expected one, and, when the application package holds the public key file
// update-key.pub beside main.jsbundle, its Ed25519 signature (over the 32 bytes of the SHA-256)
// against that key. Then the installer syncs it and renames it into place as <name>/index.ios.bundle,
// so that a bundle folder exists complete or not at all. The name forms its folder only through the
// record's name rule (bundle_record::checkName), and the current and the old bundle are never
// replaced. A name that is taken is refused unless `replace` allows it, and a download never replaces
// a folder that neither a download nor the tool made. Nothing is written to the record: making the
// bundle current is the application's decision.
//
// Each failure is a Status with a code of its own (its code(), one of the k* constants below) and a
// message that says what failed; it leaves nothing under the name.
//
// A download of a file whose length the server announced that is cut (the process killed, or ended
// with kLost, kTimeout, kNetwork, kRefused or kHostNotFound) keeps the bytes it has on disk in its
// staged folder, with its name, URL and expected hash (see bundle_installer::stage's note) and the
// announced length. The next download of the same name, URL and hash resumes it: the kept bytes
// (synced, what is on disk counts) are hashed again, and the server is asked for the rest with
// "Range: bytes=N-". A 206 with "Content-Range: bytes N-(total-1)/total" of the total announced before
// is appended; a 200, a 416, another range or another total starts the file again from byte 0 in the
// same folder. The file is then checked as a whole, as any other. A kept download stays until the next
// download of the same name (which resumes it, or removes it when the URL or the hash differs) or
// until a cleanup (the next download of any name, or cleanUp()) finds it begun or last resumed more
// than bundle_installer::kResumableKeptFor (a week) ago. Anything else a killed process left in the
// staging folder is removed by the next download (or cleanUp()).
//
// REQUIRES: the default main context is turned (see platform/net/http_client.h); start() may be called
// from any thread, every callback comes on the default main context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_layout.h"
#include "platform/foundation/status.h"
#include "platform/net/http_client.h"

namespace bundle_install {

// The codes of the failures: the installer's refusals and the request's ends keep theirs.
inline constexpr const char* kBadArgument = "E_BAD_ARGUMENT";          // a missing or malformed option
inline constexpr const char* kBadName = bundle_installer::kBadName;    // the name forms no bundle location
inline constexpr const char* kBundleInUse = bundle_installer::kInUse;  // the record names it current or old
inline constexpr const char* kExists = bundle_installer::kExists;      // the name is taken and may not be replaced
inline constexpr const char* kRecordUnreadable = bundle_installer::kRecordUnreadable;  // in use or not is unknown
inline constexpr const char* kBusy = bundle_installer::kBusy;    // another download of the name runs
inline constexpr const char* kBadURL = http::kBadURL;            // not an http: or https: URL
inline constexpr const char* kInsecureURL = http::kInsecureURL;  // http: with a key, not opted in
inline constexpr const char* kHTTPStatus = "E_HTTP_STATUS";      // the server answered other than 200
inline constexpr const char* kRefused = http::kRefused;
inline constexpr const char* kLost = http::kLost;        // cut before the file was complete
inline constexpr const char* kTimeout = http::kTimeout;  // a stall, the deadline or the minimum rate
inline constexpr const char* kTLS = http::kTLS;          // TLS or certificate failure
inline constexpr const char* kHostNotFound = http::kHostNotFound;
inline constexpr const char* kRedirects = http::kRedirects;
inline constexpr const char* kNetwork = http::kNetwork;  // any other network failure
inline constexpr const char* kTooLarge = "E_TOO_LARGE";  // larger than announced or than the limit
inline constexpr const char* kHashMismatch = "E_HASH_MISMATCH";
inline constexpr const char* kSignatureMissing = "E_SIGNATURE_MISSING";
inline constexpr const char* kSignatureInvalid = "E_SIGNATURE_INVALID";
inline constexpr const char* kKeyUnusable = "E_KEY_UNUSABLE";  // update-key.pub is there but unusable
inline constexpr const char* kNoSpace = "E_NO_SPACE";          // the disk is full (or a file limit)
inline constexpr const char* kIO = "E_IO";                     // any other file failure
inline constexpr const char* kCancelled = http::kCancelled;

struct Options {
  std::string url;
  std::string name;
  std::string sha256;                                  // 64 hexadecimal digits, required
  std::optional<std::string> signature;                // base64 of the 64-byte Ed25519 signature
  std::chrono::milliseconds timeout{30000};            // the longest the server may send nothing
  std::optional<std::chrono::milliseconds> deadline;   // the longest the whole download may take
  std::optional<http::MinimumRate> minimumRate;        // the slowest it may be on the wire
  uint64_t maxBytes = bundle_layout::kMaxBundleBytes;  // the default and the largest
  bool allowHTTP = false;                              // with a key, http: URLs are refused unless this is set
  // The expected hash comes from a signed release manifest the caller verified: update-key.pub and
  // `signature` play no part, and http: URLs need allowHTTP.
  bool verifiedByManifest = false;
  int maxRedirects = 5;
  // What may be under the name already: nothing (a taken name fails with kExists), a folder that a
  // download or the tool made (the script's replace: true), or any folder (a person's --replace).
  // Never the current or the old bundle.
  bundle_installer::Replace replace = bundle_installer::Replace::never;
  // What the installer records as the folder's maker: the release flow's downloads are its own.
  bundle_installer::Origin origin = bundle_installer::Origin::download;
};

struct Progress {
  uint64_t bytes = 0;
  std::optional<uint64_t> total;
};

struct Installed {
  std::string name;
  std::string path;      // the bundle file
  std::string location;  // its file URL, as a start would run it
  std::string sha256;
  uint64_t bytes = 0;
  bool signatureChecked = false;
  bool replaced = false;     // a bundle of that name (neither current nor old) was there and was replaced
  uint64_t resumedFrom = 0;  // the byte a cut download of it was resumed from; 0: fetched from the start
};

class Download {
 public:
  virtual ~Download() = default;
  // Ends the download with kCancelled unless it has ended. Any thread.
  virtual void cancel() = 0;
};

// Starts a download. `done` is called exactly once, with what was installed or a Status whose code()
// is one of the k* codes above; `progress` now and then while bytes arrive (and once at the end).
// Failures found before anything is fetched are reported through `done` too.
std::shared_ptr<Download> start(Options options, std::function<void(const Progress&)> progress,
                                std::function<void(const ::Result<Installed>&)> done);

// Where the package's public key file would be, and whether downloads need a signature now (the key
// is read anew at each download, so that changing it needs no rebuild).
std::string keyPath();
bool signatureRequired();

// Removes what interrupted downloads left in the staging folder; an error says what failed.
Status cleanUp();

}  // namespace bundle_install
