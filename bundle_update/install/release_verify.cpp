/*
 * Turns the signed text of a key list or a release manifest into parsed content, or into a coded
 * refusal. Both take the same path: split off the signature under a size limit, check it over the
 * raw body, and only then parse the body and compare its sequence with what the caller saw before.
 * The steps depend on each other: a verified key list goes into trustedReleaseKeys, whose result
 * is the key set verifyManifest expects. Nothing is stored between calls, so the caller keeps the
 * last sequence and digest and passes them in as Seen.
 */
#include "bundle_update/install/release_verify.h"

#include <algorithm>

#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"

namespace release {

namespace {

bool isRevoked(const minisign::KeyId& id, const std::optional<KeyList>& list) {
  // Without a key list nothing counts as revoked, so the package's own keys all stand.
  if (!list) return false;
  // By number: minisign writes no leading zeros, a list may hold them.
  return std::any_of(list->revoked.begin(), list->revoked.end(),
                     [&](const std::string& text) { return minisign::parseKeyIdText(text) == id; });
}

// The signature's check against `keys`, its failure said in the words of `what` (a manifest, the key
// list), a revoked key told apart from one that is not trusted.
Status checkSignature(const SignedDocument& document, const std::vector<minisign::PublicKey>& keys,
                      const std::optional<KeyList>& list, const char* what) {
  // Success here does not consult `list`, which only picks the wording of a refusal. Revoked keys
  // must therefore be gone from `keys` before the call, as trustedReleaseKeys leaves them.
  Result<minisign::PublicKey> signer = minisign::verify(document.signature, document.body, keys);
  if (signer.ok()) return Status::OK();
  std::string id = minisign::keyIdText(document.signature.keyId);
  const Status& problem = signer.status();
  if (problem.code() == minisign::kUnknownKey) {
    if (isRevoked(document.signature.keyId, list))
      return Status::Coded(kUnknownKey, std::string(what) + " is signed by key " + id +
                                            ", which the key list revokes; nothing in it was read");
    // A key rotated out of the key list is one this package no longer trusts, as any other.
    return Status::Coded(kUnknownKey, std::string(what) + " is signed by key " + id +
                                          ", which neither the package nor the newest key list trusts; nothing in "
                                          "it was read");
  }
  if (problem.code() == minisign::kBadSignature)
    return Status::Coded(kBadSignature, std::string(what) + " does not match its signature by key " + id +
                                            " (changed or damaged on the way); nothing in it was read");
  // Other failures keep the code and message minisign gave them.
  return problem;
}

// Sequence against what was seen: lower is a lagging cache, equal must be the same document.
Status checkSequence(int64_t sequence, std::string_view text, const std::optional<Seen>& seen, const char* what) {
  // A first contact has nothing to compare with, so any sequence passes. With 7 seen before, 6 is
  // refused as older, 8 passes without hashing, and 7 passes only with the same digest.
  if (!seen) return Status::OK();
  if (sequence < seen->sequence)
    return Status::Coded(kOlder, std::string(what) + " has sequence " + std::to_string(sequence) + ", older than " +
                                     std::to_string(seen->sequence) +
                                     " seen here before: a cache that has not caught up yet; kept what was seen");
  if (sequence > seen->sequence) return Status::OK();
  // The digest covers the whole text, signature included, so the same body under a different
  // signature also counts as a conflict.
  Result<std::string> digest = documentDigest(text);
  if (!digest.ok()) return digest.status();
  if (*digest != seen->sha256)
    return Status::Coded(kConflict, std::string(what) + " has sequence " + std::to_string(sequence) +
                                        ", as the one seen here before, but other contents: two publishers wrote "
                                        "the same sequence; kept the one seen first");
  return Status::OK();
}

}  // namespace

Result<SignedDocument> splitSigned(std::string_view text, size_t maxBytes) {
  // The size is checked before any parsing, and a text of exactly `maxBytes` still passes.
  if (text.size() > maxBytes)
    return Status::Coded(kTooLarge, "the document is " + std::to_string(text.size()) + " bytes, above the " +
                                        std::to_string(maxBytes) + " a device reads; nothing in it was read");
  Result<minisign::ParsedSignature> parsed = minisign::parseSignature(text);
  if (!parsed.ok())
    return Status::Coded(kUnsigned, "the document does not start with a signature: " + parsed.status().message());
  // The body is a view, not a copy: `text` must outlive the returned document.
  return SignedDocument{parsed->signature, text.substr(parsed->end)};
}

std::string signedText(const minisign::Signature& signature, std::string_view body) {
  return minisign::signatureText(signature) + std::string(body);
}

Result<std::string> documentDigest(std::string_view text) {
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(text.data(), text.size(), digest); !hashed.ok()) return hashed;
  return HexText(digest, sizeof digest);
}

Result<KeyList> verifyKeyList(std::string_view text, const Trust& trust, const std::optional<Seen>& seen) {
  Result<SignedDocument> document = splitSigned(text, kMaxKeyListBytes);
  if (!document.ok()) return document.status().withContext("the key list: ");
  // Root keys are checked without a revocation list: this list is not parsed yet, and its
  // revocations are applied to release keys only.
  if (Status signedOk = checkSignature(*document, trust.rootKeys, std::nullopt, "the key list"); !signedOk.ok())
    return signedOk;
  Result<KeyList> list = parseKeyList(document->body);
  if (!list.ok()) return list.status();
  if (Status newer = checkSequence(list->sequence, text, seen, "the key list"); !newer.ok()) return newer;
  // Each entry must hold exactly one key. One unreadable entry, or one with two keys, refuses the
  // whole list rather than being skipped.
  for (const KeyListEntry& entry : list->keys)
    if (Result<std::vector<minisign::PublicKey>> keys = minisign::parsePublicKeys(entry.publicKey);
        !keys.ok() || keys->size() != 1)
      return Status::Coded(
          kBadKeyList, "the key list holds a key that is not a minisign public key: " + PrintableText(entry.publicKey));
  return list;
}

std::vector<minisign::PublicKey> trustedReleaseKeys(const Trust& trust, const std::optional<KeyList>& list) {
  std::vector<minisign::PublicKey> keys;
  // Revocation wins over both sources: with A and B in the package and a list that adds B and C
  // and revokes A, the result is B and C. Duplicates are found by comparing whole keys, not just
  // ids.
  auto add = [&](const minisign::PublicKey& key) {
    if (isRevoked(key.id, list)) return;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  for (const minisign::PublicKey& key : trust.releaseKeys) add(key);
  if (list)
    for (const KeyListEntry& entry : list->keys)
      if (Result<std::vector<minisign::PublicKey>> parsed = minisign::parsePublicKeys(entry.publicKey); parsed.ok())
        for (const minisign::PublicKey& key : *parsed) add(key);
  return keys;
}

Result<Manifest> verifyManifest(std::string_view text, const std::vector<minisign::PublicKey>& keys,
                                const std::optional<KeyList>& list, const Expectation& expectation) {
  Result<SignedDocument> document = splitSigned(text, kMaxManifestBytes);
  if (!document.ok()) return document.status().withContext("the manifest: ");
  if (Status signedOk = checkSignature(*document, keys, list, "the manifest"); !signedOk.ok()) return signedOk;
  Result<Manifest> manifest = parseManifest(document->body);
  if (!manifest.ok()) return manifest.status();
  // The channel is settled before the sequence, because `expectation.seen` belongs to the channel
  // asked for and another channel's numbers cannot be compared with it.
  if (manifest->channel != expectation.channel)
    return Status::Coded(kWrongChannel, "the manifest is the channel " + JsonQuoted(manifest->channel) + "'s, not " +
                                            JsonQuoted(expectation.channel) +
                                            "'s that was asked for; nothing in it was taken");
  // This comes before the expiry check, so a manifest both older and expired is reported as older.
  if (Status newer = checkSequence(manifest->sequence, text, expectation.seen, "the manifest"); !newer.ok())
    return newer;
  // The limit itself still passes: with an expiry of 10000 and the default skew of 3600, a clock
  // at 13600 accepts the manifest and one at 13601 refuses it.
  if (expectation.now > manifest->expires + expectation.clockSkew)
    return Status::Coded(kExpired, "the manifest of " + JsonQuoted(manifest->channel) + " expired at " +
                                       timeText(manifest->expires) +
                                       " (the publisher refreshes it with tavrel-device refresh); nothing in it "
                                       "was taken");
  return manifest;
}

}  // namespace release
