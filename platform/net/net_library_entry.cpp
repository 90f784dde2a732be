// The entry of libtavrel-net.so: its table, signatures, hashes, randomness and scrypt through
// libsodium, and SHA-256 through nettle.
#include <gmodule.h>
#include <nettle/sha2.h>
#include <sodium.h>

#include "platform/net/net_library.h"

namespace {

bool verifySignature(const unsigned char* signature, const unsigned char* message, size_t size,
                     const unsigned char* key) {
  static_assert(net::kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES && net::kSignatureBytes == crypto_sign_BYTES);
  return crypto_sign_verify_detached(signature, message, size, key) == 0;
}

}  // namespace

// nettle's state; nettle picks the CPU's SHA instructions itself, on its first call.
struct net::Library::Sha256State {
  sha256_ctx context;
};

namespace {

using Sha256State = net::Library::Sha256State;

Sha256State* sha256Begin() {
  auto* state = new Sha256State;
  sha256_init(&state->context);
  return state;
}

void sha256Update(Sha256State* state, const unsigned char* data, size_t size) {
  sha256_update(&state->context, size, data);
}

// nettle's digest starts the state again on nothing.
void sha256Digest(Sha256State* state, unsigned char* digest) {
  static_assert(SHA256_DIGEST_SIZE == 32);
  sha256_digest(&state->context, SHA256_DIGEST_SIZE, digest);
}

void sha256End(Sha256State* state) { delete state; }

void randomBytes(unsigned char* out, size_t size) { randombytes_buf(out, size); }

void signSeedKeypair(unsigned char* publicKey, unsigned char* secretKey, const unsigned char* seed) {
  static_assert(net::kSecretKeyBytes == crypto_sign_SECRETKEYBYTES && crypto_sign_SEEDBYTES == 32);
  crypto_sign_seed_keypair(publicKey, secretKey, seed);
}

void signDetached(unsigned char* signature, const unsigned char* message, size_t size, const unsigned char* secretKey) {
  crypto_sign_detached(signature, nullptr, message, size, secretKey);
}

void blake2b(unsigned char* digest, size_t digestSize, const unsigned char* data, size_t size) {
  crypto_generichash(digest, digestSize, data, size, nullptr, 0);
}

bool scrypt(unsigned char* out, size_t outSize, const char* password, size_t passwordSize, const unsigned char* salt,
            unsigned long long opsLimit, size_t memLimit) {
  static_assert(net::kScryptSaltBytes == crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
  return crypto_pwhash_scryptsalsa208sha256(out, outSize, password, passwordSize, salt, opsLimit, memLimit) == 0;
}

void memzero(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace

extern "C" G_MODULE_EXPORT const net::Library* tavrel_net_library(void) {
  // libsodium picks its implementations once, before its first use; without it nothing is checked.
  if (sodium_init() < 0) return nullptr;
  static const net::Library table{
      &http::startSoupTransfer, &verifySignature, &sha256Begin, &sha256Update, &sha256Digest, &sha256End, &randomBytes,
      &signSeedKeypair,         &signDetached,    &blake2b,     &scrypt,       &memzero};
  return &table;
}
