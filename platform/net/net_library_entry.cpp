// The entry of libtavrel-net.so: its table, and the signature check through libsodium.
#include <gmodule.h>
#include <sodium.h>

#include "platform/net/net_library.h"

namespace {

bool verifySignature(const unsigned char* signature, const unsigned char* message, size_t size,
                     const unsigned char* key) {
  static_assert(net::kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES && net::kSignatureBytes == crypto_sign_BYTES);
  return crypto_sign_verify_detached(signature, message, size, key) == 0;
}

}  // namespace

extern "C" G_MODULE_EXPORT const net::Library* tavrel_net_library(void) {
  // libsodium picks its implementations once, before its first use; without it nothing is checked.
  if (sodium_init() < 0) return nullptr;
  static const net::Library table{&http::startSoupTransfer, &verifySignature};
  return &table;
}
