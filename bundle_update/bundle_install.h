// Downloading a bundle and installing it under a name in Documents/bundles/: for the script module
// "BundleDownloadModule" and for tavrel-device install-bundle URL.
//
// The file is streamed into a folder staged by the installer (bundle_installer.h, outside
// Documents/bundles/), its size is checked against what the server announced and a limit, its SHA-256
// against the expected one, and, when the application package holds the public key file
// update-key.pub beside main.jsbundle, its Ed25519 signature (over the 32 bytes of the SHA-256)
// against that key. Then the installer syncs it and renames it into place as <name>/index.ios.bundle,
// so that a bundle folder exists complete or not at all. The name forms its folder only through the
// record's name rule (bundle_record::nameProblem), and the current and the old bundle are never
// replaced. A name that is taken is refused unless `replace` allows it, and a download never replaces
// a folder that neither a download nor the tool made. Nothing is written to the record: making the
// bundle current is the application's decision.
//
// Each failure has a code of its own (the k* constants below) and a message that says what failed;
// it leaves nothing under the name. What a killed process left in the staging folder is removed by
// the next download (or cleanUp()).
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
#include <variant>

#include "bundle_update/bundle_installer.h"

namespace bundle_install {

// The codes of the failures.
inline constexpr const char* kBadArgument = "E_BAD_ARGUMENT";            // a missing or malformed option
inline constexpr const char* kBadName = "E_BAD_NAME";                    // the name forms no bundle location
inline constexpr const char* kBundleInUse = "E_BUNDLE_IN_USE";           // the record names it current or old
inline constexpr const char* kExists = "E_BUNDLE_EXISTS";                // the name is taken and may not be replaced
inline constexpr const char* kRecordUnreadable = "E_RECORD_UNREADABLE";  // cannot tell whether it is in use
inline constexpr const char* kBusy = "E_DOWNLOAD_IN_PROGRESS";           // another download of the name runs
inline constexpr const char* kBadURL = "E_BAD_URL";                      // not an http: or https: URL
inline constexpr const char* kInsecureURL = "E_INSECURE_URL";            // http: with a key, not opted in
inline constexpr const char* kHTTPStatus = "E_HTTP_STATUS";              // the server answered other than 200
inline constexpr const char* kRefused = "E_CONNECTION_REFUSED";
inline constexpr const char* kLost = "E_CONNECTION_LOST";  // cut before the file was complete
inline constexpr const char* kTimeout = "E_TIMEOUT";       // nothing arrived within the timeout
inline constexpr const char* kTLS = "E_TLS";               // TLS or certificate failure
inline constexpr const char* kHostNotFound = "E_HOST_NOT_FOUND";
inline constexpr const char* kRedirects = "E_TOO_MANY_REDIRECTS";
inline constexpr const char* kNetwork = "E_NETWORK";     // any other network failure
inline constexpr const char* kTooLarge = "E_TOO_LARGE";  // larger than announced or than the limit
inline constexpr const char* kHashMismatch = "E_HASH_MISMATCH";
inline constexpr const char* kSignatureMissing = "E_SIGNATURE_MISSING";
inline constexpr const char* kSignatureInvalid = "E_SIGNATURE_INVALID";
inline constexpr const char* kKeyUnusable = "E_KEY_UNUSABLE";  // update-key.pub is there but unusable
inline constexpr const char* kNoSpace = "E_NO_SPACE";          // the disk is full (or a file limit)
inline constexpr const char* kIO = "E_IO";                     // any other file failure
inline constexpr const char* kCancelled = "E_CANCELLED";

// The default and the largest size a bundle may have: the runtime reads no larger file.
inline constexpr uint64_t kMaxBytes = 256u << 20;

struct Options {
  std::string url;
  std::string name;
  std::string sha256;                        // 64 hexadecimal digits, required
  std::optional<std::string> signature;      // base64 of the 64-byte Ed25519 signature
  std::chrono::milliseconds timeout{30000};  // the longest the server may send nothing
  uint64_t maxBytes = kMaxBytes;
  bool allowHTTP = false;  // with a key, http: URLs are refused unless this is set
  int maxRedirects = 5;
  // What may be under the name already: nothing (a taken name fails with kExists), a folder that a
  // download or the tool made (the script's replace: true), or any folder (a person's --replace).
  // Never the current or the old bundle.
  bundle_installer::Replace replace = bundle_installer::Replace::never;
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
  bool replaced = false;  // a bundle of that name (neither current nor old) was there and was replaced
};

struct Failure {
  std::string code;
  std::string message;
};

using Result = std::variant<Installed, Failure>;

class Download {
 public:
  virtual ~Download() = default;
  // Ends the download with kCancelled unless it has ended. Any thread.
  virtual void cancel() = 0;
};

// Starts a download. `done` is called exactly once; `progress` now and then while bytes arrive (and
// once at the end). Failures found before anything is fetched are reported through `done` too.
std::shared_ptr<Download> start(Options options, std::function<void(const Progress&)> progress,
                                std::function<void(const Result&)> done);

// Where the package's public key file would be, and whether downloads need a signature now (the key
// is read anew at each download, so that changing it needs no rebuild).
std::string keyPath();
bool signatureRequired();

// Removes what interrupted downloads left in the staging folder. Nothing, or what failed.
std::optional<std::string> cleanUp();

// Parses 64 hexadecimal digits into 32 bytes; false when `text` is not that.
bool parseSHA256(const std::string& text, unsigned char digest[32]);

}  // namespace bundle_install
