// SHA-256, computed in the network library (net_library.h) by nettle, which uses the CPU's SHA
// instructions where it has them. The library is opened on the first hash, as on the first request:
// a program that never hashes maps none of it.
//
// Threads: any thread; one Sha256 is used by one thread at a time.
#pragma once

#include <cstddef>

#include "platform/foundation/status.h"
#include "platform/net/net_library.h"

namespace net {

inline constexpr size_t kSha256Bytes = 32;

// The SHA-256 of the bytes given to update, in order, since it began.
class Sha256 {
 public:
  // A hash of nothing yet; why the network library cannot be opened, else.
  static Result<Sha256> begin();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();

  void update(const void* data, size_t size);
  // The hash of everything given; the hasher then starts again on nothing.
  void finish(unsigned char (&digest)[kSha256Bytes]);

 private:
  Sha256(const Library* library, Library::Sha256State* state) : library_(library), state_(state) {}

  const Library* library_;
  Library::Sha256State* state_;  // the library's, null once moved from
};

// The SHA-256 of the `size` bytes at `data` into `digest`; why the network library cannot be opened,
// else.
Status sha256(const void* data, size_t size, unsigned char (&digest)[kSha256Bytes]);

}  // namespace net
