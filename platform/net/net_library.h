// The network library libtavrel-net.so: what links libsoup (HTTP, and TLS through glib-networking),
// libsodium (signatures), nettle (SHA-256, sha256.h) and libzstd (zstd.h), opened the first time a
// program makes a request, checks a signature, hashes or decompresses. A start that never downloads
// loads none of them: some fifteen shared libraries that would otherwise be mapped, relocated and
// initialised before every mount.
//
// The library is looked for beside the running executable (where the application package keeps it,
// Tavrel.app/libtavrel-net.so), then where the build made it. It exports one C function that gives
// the table below; both sides are built from this tree by the same compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/foundation/status.h"
#include "platform/net/http_client.h"

namespace net {

inline constexpr size_t kPublicKeyBytes = 32;  // an Ed25519 public key
inline constexpr size_t kSignatureBytes = 64;  // an Ed25519 signature
inline constexpr size_t kSecretKeyBytes = 64;  // libsodium's Ed25519 secret key
inline constexpr size_t kScryptSaltBytes = 32;

struct Library {
  // http::start, done by libsoup.
  std::shared_ptr<http::Transfer> (*start)(http::Request request, http::Handlers handlers);
  // Whether `signature` (kSignatureBytes) is `key`'s (kPublicKeyBytes) Ed25519 signature of the
  // `size` bytes at `message`.
  bool (*verifySignature)(const unsigned char* signature, const unsigned char* message, size_t size,
                          const unsigned char* key);
  // SHA-256, by nettle (sha256.h): a new state hashing nothing; the `size` bytes at `data` hashed;
  // the 32-byte digest of what was hashed, the state then hashing nothing again; the state freed.
  struct Sha256State;
  Sha256State* (*sha256Begin)();
  void (*sha256Update)(Sha256State* state, const unsigned char* data, size_t size);
  void (*sha256Digest)(Sha256State* state, unsigned char* digest);
  void (*sha256End)(Sha256State* state);

  // What minisign.h needs of libsodium. `size` bytes of randomness at `out`.
  void (*randomBytes)(unsigned char* out, size_t size);
  // The Ed25519 key pair of a 32-byte `seed`: `publicKey` (kPublicKeyBytes) and `secretKey`
  // (kSecretKeyBytes: the seed, then the public key).
  void (*signSeedKeypair)(unsigned char* publicKey, unsigned char* secretKey, const unsigned char* seed);
  // `secretKey`'s Ed25519 signature (kSignatureBytes) of the `size` bytes at `message`.
  void (*signDetached)(unsigned char* signature, const unsigned char* message, size_t size,
                       const unsigned char* secretKey);
  // The unkeyed BLAKE2b of the `size` bytes at `data`, `digestSize` bytes of it (16 to 64).
  void (*blake2b)(unsigned char* digest, size_t digestSize, const unsigned char* data, size_t size);
  // scrypt (libsodium's crypto_pwhash_scryptsalsa208sha256) of `password` with a kScryptSaltBytes
  // `salt` into `outSize` bytes at `out`; false when the limits are out of libsodium's range or the
  // memory cannot be had.
  bool (*scrypt)(unsigned char* out, size_t outSize, const char* password, size_t passwordSize,
                 const unsigned char* salt, unsigned long long opsLimit, size_t memLimit);
  // The `size` bytes at `data` zeroed in a way the compiler keeps.
  void (*memzero)(void* data, size_t size);

  // zstd (zstd.h), by libzstd. A step of a stream moves what it can from `in` (`*inUsed` of it) to
  // `out` (`*outUsed`); `*left` is 0 once a frame has ended with everything it holds written (the
  // decoder: at a frame's end; the encoder: with `end`, the frame is complete). False on an error,
  // with its kind in `*error` (zstdTooLargeWindow for a window above the cap) and libzstd's words
  // in `*message`. A prefix must outlive its state.
  enum ZstdError { zstdNone, zstdCorrupt, zstdTooLargeWindow, zstdMemory, zstdOther };
  struct ZstdDecoder;
  ZstdDecoder* (*zstdDecoderBegin)(int maxWindowLog, const void* prefix, size_t prefixSize);
  bool (*zstdDecode)(ZstdDecoder* state, const void* in, size_t inSize, size_t* inUsed, void* out, size_t outSize,
                     size_t* outUsed, size_t* left, ZstdError* error, const char** message);
  void (*zstdDecoderEnd)(ZstdDecoder* state);
  struct ZstdEncoder;
  // `contentSize` UINT64_MAX when it is not known.
  ZstdEncoder* (*zstdEncoderBegin)(int level, int windowLog, uint64_t contentSize, const void* prefix,
                                   size_t prefixSize);
  bool (*zstdEncode)(ZstdEncoder* state, const void* in, size_t inSize, size_t* inUsed, void* out, size_t outSize,
                     size_t* outUsed, bool end, size_t* left, ZstdError* error, const char** message);
  void (*zstdEncoderEnd)(ZstdEncoder* state);
  // The window and the content size (UINT64_MAX when unstated) that the frame starting at `in`
  // states in its header (its content size is its window for a single-segment frame; a skippable
  // frame: 0 and UINT64_MAX): 0 once the header is whole, else how many bytes the header takes in all
  // (more than `size`), or SIZE_MAX for bytes that are no frame header. The decoder checks both
  // itself: libzstd reads a frame that it holds whole in one pass without a look at its window, and
  // its streaming decoder does not compare the content size with a frame whose last block is empty.
  size_t (*zstdFrameHeader)(const void* in, size_t size, uint64_t* window, uint64_t* contentSize);
};

// The library's table, the library opened on the first call (any thread; later calls give the same
// answer); why it cannot be opened, else.
Result<const Library*> library();

// Whether `signature` is `key`'s Ed25519 signature of `message`, through the library; an error when
// the library cannot be opened or its cryptography cannot start.
Result<bool> verifySignature(const unsigned char (&signature)[kSignatureBytes], const unsigned char* message,
                             size_t size, const unsigned char (&key)[kPublicKeyBytes]);

}  // namespace net

// The library's side.
namespace http {
std::shared_ptr<Transfer> startSoupTransfer(Request request, Handlers handlers);
}

#define TAVREL_NET_LIBRARY_ENTRY "tavrel_net_library"
extern "C" const net::Library* tavrel_net_library(void);
