// Checking what a channel publishes before anything of it is believed: the device and tavrel-device
// both verify through here. A signed document (release_manifest.h) is read only after its signature
// holds; each refusal has a code and a message that says what was refused and what to do.
//
// Trust: the package holds release keys (trusted directly) and root keys (which sign key lists only).
// The newest valid key list adds release keys and revokes keys by id; a key that an older list had and
// the newest no longer has is rotated out. Replacing a root key takes a new binary.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_update/install/release_manifest.h"
#include "platform/foundation/status.h"
#include "platform/net/minisign.h"

namespace release {

// A signed document split into its signature and the text signed; coded kUnsigned when it does not
// start with a signature, kTooLarge above `maxBytes`.
struct SignedDocument {
  minisign::Signature signature;
  std::string_view body;  // into the text given
};
Result<SignedDocument> splitSigned(std::string_view text, size_t maxBytes);
// The document `body` signed with `signature`.
std::string signedText(const minisign::Signature& signature, std::string_view body);

struct Trust {
  std::vector<minisign::PublicKey> releaseKeys;  // from the package
  std::vector<minisign::PublicKey> rootKeys;     // from the package
};

// What a caller has seen of a document before: the highest sequence and the SHA-256 (hex) of the
// document it saw with it.
struct Seen {
  int64_t sequence = 0;
  std::string sha256;
};

// The key list in `text`, signed by a root key, with a sequence not below `seen`'s (equal only for the
// same document). Codes: kTooLarge, kUnsigned, kUnknownKey (not a root key), kBadSignature,
// kBadKeyList, kFormatUnknown, kOlder, kConflict.
Result<KeyList> verifyKeyList(std::string_view text, const Trust& trust, const std::optional<Seen>& seen);

// The release keys trusted: the package's and the list's, less every key the list revokes.
std::vector<minisign::PublicKey> trustedReleaseKeys(const Trust& trust, const std::optional<KeyList>& list);

struct Expectation {
  std::string channel;       // the channel asked for
  int64_t now = 0;           // seconds since the epoch
  int64_t clockSkew = 3600;  // how far past its expiry a manifest is still taken, for clocks that lag
  std::optional<Seen> seen;  // of this channel
};

// The manifest in `text`: its size, its signature by a trusted, unrevoked release key, its format,
// its content (parseManifest), its channel, its expiry and its sequence. Codes: kTooLarge, kUnsigned,
// kUnknownKey (also a revoked or rotated-out key; the message names a revoked one), kBadSignature, kBadManifest,
// kFormatUnknown, kWrongChannel, kExpired, kOlder (a cache lagging behind what was seen: not an attack
// to alarm anyone with), kConflict (the sequence seen, another document: two publishers at once).
Result<Manifest> verifyManifest(std::string_view text, const std::vector<minisign::PublicKey>& keys,
                                const std::optional<KeyList>& list, const Expectation& expectation);

// The SHA-256 (hex) of a document's text, as Seen keeps it.
Result<std::string> documentDigest(std::string_view text);

inline constexpr const char* kTooLarge = "E_MANIFEST_TOO_LARGE";
inline constexpr const char* kUnsigned = "E_MANIFEST_UNSIGNED";
inline constexpr const char* kUnknownKey = "E_MANIFEST_KEY";
inline constexpr const char* kBadSignature = "E_MANIFEST_SIGNATURE";
inline constexpr const char* kWrongChannel = "E_MANIFEST_CHANNEL";
inline constexpr const char* kExpired = "E_MANIFEST_EXPIRED";
inline constexpr const char* kOlder = "E_MANIFEST_OLDER";
inline constexpr const char* kConflict = "E_MANIFEST_CONFLICT";

}  // namespace release
