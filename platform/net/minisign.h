// Signatures in minisign's format: Ed25519 keys with an 8-byte key id, signatures over the BLAKE2b-512
// of the message ("ED"; the older "Ed" over the message itself is verified too) with a trusted comment
// that a second signature binds to the first. Key files, secret key files and signature files are the
// text files minisign reads and writes, so that either side may be the real minisign. The cryptography
// is libsodium's, in the network library (net_library.h), opened on first use.
//
// Threads: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/status.h"

namespace minisign {

using KeyId = std::array<unsigned char, 8>;

// The key id as minisign shows it: the 8 bytes read as a little-endian number, in upper-case hex
// without leading zeros (so 15 digits or fewer for one key in 16). Read back from 1 to 16 hex digits of
// either case, leading zeros or not: compare ids, never their texts.
std::string keyIdText(const KeyId& id);
std::optional<KeyId> parseKeyIdText(std::string_view text);

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
  // The file's one base64 line ("RWQ..."), as `minisign -P` takes it.
  std::string base64() const;
  // The file minisign writes: "untrusted comment: ...\n" and the base64 line.
  std::string fileText(std::string_view comment = {}) const;
  bool operator==(const PublicKey&) const = default;
};

// The keys in `text`: a public key file, several of them one after another, or bare base64 lines;
// blank lines and comment lines ("untrusted comment: ...") are skipped, and spaces and a carriage
// return around a line. Coded kBadKey when a line is not a key or there is none. Needs no library.
// A base64 line is taken in its one canonical spelling only, here and in every file below.
Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);

struct Signature {
  bool prehashed = true;  // "ED": over BLAKE2b-512 of the message; "Ed": over the message
  KeyId keyId{};
  std::array<unsigned char, 64> signature{};
  std::string untrustedComment;
  std::string trustedComment;  // without "trusted comment: "
  std::array<unsigned char, 64> globalSignature{};
};

// The four lines of a signature file at the start of `text`, and where what follows them begins.
// Coded kBadSignature when they are not a signature file (an algorithm other than "ED" and "Ed" among
// them). The comments are taken as they stand; only the trusted one is checked, by verify.
struct ParsedSignature {
  Signature signature;
  size_t end = 0;  // the offset just past the fourth line's newline (or the end of text)
};
Result<ParsedSignature> parseSignature(std::string_view text);

// The signature file's text, four lines ending in a newline.
std::string signatureText(const Signature& signature);

// Whether `signature` is good for `message` by one of `keys`: the key with its id, the signature over
// the message, and the global signature over the trusted comment. Coded kUnknownKey when no key has its
// id, kBadSignature when a check fails, and plain (uncoded) when the network library cannot be opened.
// The key that signed it, else.
Result<PublicKey> verify(const Signature& signature, std::string_view message, const std::vector<PublicKey>& keys);

// A key pair; the secret half is wiped when it is destroyed.
struct SecretKey {
  KeyId id{};
  std::array<unsigned char, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&&) noexcept;
  SecretKey& operator=(SecretKey&&) noexcept;
  ~SecretKey();
  PublicKey publicKey() const;
};

// A new key pair with a random id.
Result<SecretKey> generate();

// The secret key file minisign reads: unencrypted (as `minisign -G -W` writes it, with its checksum
// set) when `password` is empty, else encrypted with scrypt at minisign's limits (1 GiB of memory).
// The text holds the secret: the caller wipes it.
Result<std::string> secretKeyFileText(const SecretKey& key, std::string_view password = {});

// The key in a secret key file. An encrypted file needs `password`: coded kNeedsPassword when it is
// empty, kBadKey when it is wrong (the checksum does not match) or the file is not a secret key, also
// when its public half is not its seed's or it asks scrypt for more than minisign's own limits
// (2^25 operations, 1 GiB). A password given for a file
// that is not encrypted is not needed, and not looked at.
Result<SecretKey> parseSecretKey(std::string_view text, std::string_view password = {});

// `message` signed by `key` ("ED"), with the two comments (no newlines in either: coded kBadComment).
Result<Signature> sign(const SecretKey& key, std::string_view message, std::string_view trustedComment,
                       std::string_view untrustedComment = "signature from tavrel-device");

inline constexpr const char* kBadKey = "E_KEY_UNUSABLE";
inline constexpr const char* kNeedsPassword = "E_KEY_PASSWORD";
inline constexpr const char* kBadSignature = "E_SIGNATURE";
inline constexpr const char* kUnknownKey = "E_UNKNOWN_KEY";
inline constexpr const char* kBadComment = "E_BAD_COMMENT";

}  // namespace minisign
