// The SHA-256 of some bytes as 64 lower-case hexadecimal digits, by libsodium: the tests' own
// reckoning, independent of the one the download makes. REQUIRES: sodium_init() has succeeded.
#pragma once

#include <sodium.h>

#include <string>

inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char text[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}
