// The entry of libtavrel-net.so: its table, signatures, hashes, randomness and scrypt through
// libsodium, SHA-256 through nettle, and zstd through libzstd.
#include <gmodule.h>
#include <nettle/sha2.h>
#include <sodium.h>
// ZSTD_getFrameHeader is in the advanced part of zstd.h, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/net/net_library.h"

namespace {

// Puts libsodium, nettle and libzstd behind the plain function pointers of net::Library, so that a
// caller needs none of their headers. The one exported function initialises libsodium and then
// hands out the table. Hashing and zstd streams keep their progress in a state that a Begin call
// allocates, the calls after it advance and the matching End frees. libzstd's error codes are
// turned into a ZstdError, a null state or SIZE_MAX before they reach the caller.
bool verifySignature(const unsigned char* signature, const unsigned char* message, size_t size,
                     const unsigned char* key) {
  // Callers size their buffers by the constants of net_library.h, without seeing sodium.h, so a
  // mismatch has to stop the build here.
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
  // nettle takes the length before the data, the reverse of the table's order.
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
  // The null is where libsodium would write the signature's length, which is fixed for Ed25519.
  crypto_sign_detached(signature, nullptr, message, size, secretKey);
}

void blake2b(unsigned char* digest, size_t digestSize, const unsigned char* data, size_t size) {
  // A null key of length 0 selects the unkeyed hash. The digest size is itself hashed in as a
  // parameter, so a 32-byte digest is not the first half of the 64-byte one.
  crypto_generichash(digest, digestSize, data, size, nullptr, 0);
}

bool scrypt(unsigned char* out, size_t outSize, const char* password, size_t passwordSize, const unsigned char* salt,
            unsigned long long opsLimit, size_t memLimit) {
  static_assert(net::kScryptSaltBytes == crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
  return crypto_pwhash_scryptsalsa208sha256(out, outSize, password, passwordSize, salt, opsLimit, memLimit) == 0;
}

void memzero(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace

struct net::Library::ZstdDecoder {
  ZSTD_DCtx* context;
};
struct net::Library::ZstdEncoder {
  ZSTD_CCtx* context;
};

namespace {

using ZstdError = net::Library::ZstdError;

// The kind of libzstd's error `code`, and its words. Whatever a decoder meets in its input is
// zstdCorrupt (libzstd names the part it found damaged: a table, a literal header, a size...; its
// decoders of the old formats answer a generic error), but for the window, memory, and the calls made
// wrongly, which are ours and not the stream's.
bool zstdFailed(size_t code, ZstdError* error, const char** message) {
  // Without an error, `*error` and `*message` are left as they were; they mean something only
  // after a true return.
  if (!ZSTD_isError(code)) return false;
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
      *error = net::Library::zstdTooLargeWindow;
      break;
    case ZSTD_error_memory_allocation:
      *error = net::Library::zstdMemory;
      break;
    case ZSTD_error_parameter_unsupported:
    case ZSTD_error_parameter_combination_unsupported:
    case ZSTD_error_parameter_outOfBound:
    case ZSTD_error_stage_wrong:
    case ZSTD_error_init_missing:
    case ZSTD_error_workSpace_tooSmall:
    case ZSTD_error_dstBuffer_null:
    // libzstd answers these two after repeated calls that moved neither input nor output, so they
    // tell of the calling loop.
    case ZSTD_error_noForwardProgress_destFull:
    case ZSTD_error_noForwardProgress_inputEmpty:
      *error = net::Library::zstdOther;
      break;
    default:
      *error = net::Library::zstdCorrupt;
  }
  *message = ZSTD_getErrorName(code);
  return true;
}

net::Library::ZstdDecoder* zstdDecoderBegin(int maxWindowLog, const void* prefix, size_t prefixSize) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) return nullptr;
  // The cap is a power of two: 27 admits windows up to 134,217,728 bytes. The prefix is
  // referenced, not copied, and serves only the next frame; a later frame in the same stream is
  // decoded without it. A refused setting gives null, just as a failed allocation does.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, maxWindowLog)) ||
      (prefixSize > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(context, prefix, prefixSize)))) {
    ZSTD_freeDCtx(context);
    return nullptr;
  }
  return new net::Library::ZstdDecoder{context};
}

bool zstdDecode(net::Library::ZstdDecoder* state, const void* in, size_t inSize, size_t* inUsed, void* out,
                size_t outSize, size_t* outUsed, size_t* left, ZstdError* error, const char** message) {
  ZSTD_inBuffer input{in, inSize, 0};
  ZSTD_outBuffer output{out, outSize, 0};
  // The result is 0 once a frame is decoded and fully written out. Otherwise it is an error or a
  // hint for the size of the next input, so a nonzero `*left` is not a count of bytes remaining.
  // Both positions are reported even on failure, `*left` only on success.
  size_t code = ZSTD_decompressStream(state->context, &output, &input);
  *inUsed = input.pos;
  *outUsed = output.pos;
  if (zstdFailed(code, error, message)) return false;
  *left = code;
  return true;
}

void zstdDecoderEnd(net::Library::ZstdDecoder* state) {
  // Null is accepted, so what a failed zstdDecoderBegin returned can be passed here.
  if (!state) return;
  ZSTD_freeDCtx(state->context);
  delete state;
}

net::Library::ZstdEncoder* zstdEncoderBegin(int level, int windowLog, uint64_t contentSize, const void* prefix,
                                            size_t prefixSize) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (!context) return nullptr;
  // All of this must be set before the first compression call. UINT64_MAX skips the pledge, while
  // 0 is a real pledge of empty content; once a size is pledged, libzstd fails a frame whose input
  // does not add up to it. With a prefix, long-distance matching is turned on to find matches far
  // back in it, and the prefix again serves one frame only.
  bool set =
      !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog)) &&
      !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1)) &&
      (contentSize == UINT64_MAX || !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context, contentSize))) &&
      (prefixSize == 0 || (!ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1)) &&
                           !ZSTD_isError(ZSTD_CCtx_refPrefix(context, prefix, prefixSize))));
  if (!set) {
    ZSTD_freeCCtx(context);
    return nullptr;
  }
  return new net::Library::ZstdEncoder{context};
}

bool zstdEncode(net::Library::ZstdEncoder* state, const void* in, size_t inSize, size_t* inUsed, void* out,
                size_t outSize, size_t* outUsed, bool end, size_t* left, ZstdError* error, const char** message) {
  ZSTD_inBuffer input{in, inSize, 0};
  ZSTD_outBuffer output{out, outSize, 0};
  // With ZSTD_e_end the result counts what is still to be flushed: if 300 bytes did not fit in
  // `out`, `*left` is 300 and the caller calls again with `end` until it is 0. With
  // ZSTD_e_continue it is only an input hint, which could be taken for completion if it were 0, so
  // `*left` is then set to 1.
  size_t code = ZSTD_compressStream2(state->context, &output, &input, end ? ZSTD_e_end : ZSTD_e_continue);
  *inUsed = input.pos;
  *outUsed = output.pos;
  if (zstdFailed(code, error, message)) return false;
  *left = end ? code : 1;
  return true;
}

void zstdEncoderEnd(net::Library::ZstdEncoder* state) {
  if (!state) return;
  ZSTD_freeCCtx(state->context);
  delete state;
}

size_t zstdFrameHeader(const void* in, size_t size, uint64_t* window, uint64_t* contentSize) {
  ZSTD_frameHeader header;
  size_t code = ZSTD_getFrameHeader(&header, in, size);
  if (ZSTD_isError(code)) return SIZE_MAX;
  // The header is incomplete and neither output is written. For instance, 5 bytes whose descriptor
  // announces an 8-byte content size and no window or dictionary field give 13: 4 of magic, 1 of
  // descriptor, 8 of size.
  if (code > 0) return code;
  // For a skippable frame libzstd puts the length of the skipped payload in frameContentSize;
  // passed on, it would look like decoded content, of which there is none.
  bool skippable = header.frameType == ZSTD_skippableFrame;
  *window = skippable ? 0 : header.windowSize;
  *contentSize =
      skippable || header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? UINT64_MAX : header.frameContentSize;
  return 0;
}

}  // namespace

// sodium_init gives 1 when it has already run, so only a negative result is a failure. Null then
// withholds the whole table, zstd and SHA-256 included, and net::library() reports an error.
extern "C" G_MODULE_EXPORT const net::Library* tavrel_net_library(void) {
  // libsodium picks its implementations once, before its first use; without it nothing is checked.
  if (sodium_init() < 0) return nullptr;
  // The initialiser is positional, so its order must follow the members of net::Library. Being
  // static, the table stays valid for callers that keep the pointer.
  static const net::Library table{&http::startSoupTransfer,
                                  &verifySignature,
                                  &sha256Begin,
                                  &sha256Update,
                                  &sha256Digest,
                                  &sha256End,
                                  &randomBytes,
                                  &signSeedKeypair,
                                  &signDetached,
                                  &blake2b,
                                  &scrypt,
                                  &memzero,
                                  &zstdDecoderBegin,
                                  &zstdDecode,
                                  &zstdDecoderEnd,
                                  &zstdEncoderBegin,
                                  &zstdEncode,
                                  &zstdEncoderEnd,
                                  &zstdFrameHeader};
  return &table;
}
