// SHA-256 through the network library's table.
#include "platform/net/sha256.h"

#include <utility>

namespace net {

// Gives the table's hash state an owner: begin opens the library and takes a state, update and
// finish work on it, and the destructor frees it. A move leaves the source's state null, so that
// it is freed once; update and finish must not be called on a moved-from hasher.
Result<Sha256> Sha256::begin() {
  Result<const Library*> opened = library();
  if (!opened.ok()) return opened.status();
  return Sha256(*opened, (*opened)->sha256Begin());
}

Sha256::Sha256(Sha256&& other) noexcept : library_(other.library_), state_(std::exchange(other.state_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, self-assignment would free the state and then keep the freed pointer.
  if (this != &other) {
    if (state_) library_->sha256End(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() {
  if (state_) library_->sha256End(state_);
}

void Sha256::update(const void* data, size_t size) {
  library_->sha256Update(state_, static_cast<const unsigned char*>(data), size);
}

void Sha256::finish(unsigned char (&digest)[kSha256Bytes]) { library_->sha256Digest(state_, digest); }

Status sha256(const void* data, size_t size, unsigned char (&digest)[kSha256Bytes]) {
  Result<Sha256> hash = Sha256::begin();
  if (!hash.ok()) return hash.status();
  hash->update(data, size);
  hash->finish(digest);
  return Status::OK();
}

}  // namespace net
