// zstd compression through the network library (net_library.h), which links libzstd: a start that never
// fetches a compressed file maps none of it.
//
// The decoder is built for bytes that come from a host: it streams (memory is the window and two
// small buffers, whatever the file's size), refuses a frame whose window is above the cap it was
// given (a frame states its window in its header, so the refusal comes before any large allocation),
// and stops once its output would pass a bound the caller gives (the size a signed manifest states),
// so that no stream can decode into more than the caller expects.
//
// Threads: any thread; one Decoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/status.h"
#include "platform/net/net_library.h"

namespace zstd {

inline constexpr const char* kCorrupt = "E_ZSTD_CORRUPT";      // not a zstd stream, or damaged
inline constexpr const char* kTruncated = "E_ZSTD_TRUNCATED";  // the stream ended inside a frame
inline constexpr const char* kTooLarge = "E_TOO_LARGE";        // it decodes to more than the bound
inline constexpr const char* kWindow = "E_ZSTD_WINDOW";        // its window is above the cap

// 2^23 = 8 MiB, the window `zstd -19` uses: what a whole file is published with. A frame asking for
// more is refused.
inline constexpr int kWholeFileWindowLog = 23;

class Decoder {
 public:
  using Sink = std::function<Status(const uint8_t* data, size_t size)>;
  // A decoder that writes what it decodes to `out`, at most `maxOutput` bytes in all; a frame whose
  // window is above 2^`maxWindowLog` (10 to 31) is refused with kWindow. Why the library cannot be
  // opened or the decoder cannot start (a cap out of range, no memory), else. With a `prefix`
  // (which must outlive the decoder), the stream's first frame is a patch made against it
  // (compress's prefix, or `zstd --patch-from`); the frames after it are read without.
  static Result<Decoder> begin(uint64_t maxOutput, int maxWindowLog, Sink out, std::string_view prefix = {});

  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  ~Decoder();

  // Decodes the next `size` bytes of the stream (any size, 0 too). kCorrupt for bytes that are not
  // zstd or are damaged (a frame that decodes to other than the content size it states too);
  // kWindow for a frame over the cap, on its header, before its window is allocated (a frame's
  // header is held until it is whole, so the answer does not depend on how the stream was cut);
  // kTooLarge when the output would pass the bound (the sink then has at most the bound); a sink's
  // error as it is. The first error stays: later calls, finish too, give it again. One or more
  // frames, one after another (skippable frames too), form the stream; the formats from before
  // zstd 1.0 are kCorrupt. A frame carries a checksum only when its writer added one (`zstd` does,
  // compress does not: a file's SHA-256 covers it); without one, a damaged byte may decode to other
  // bytes and only the caller's hash sees it. Before a damaged frame is refused the sink may have
  // had some of its bytes: a caller keeps nothing of a stream that did not finish.
  Status feed(const uint8_t* data, size_t size);
  // Ok when the stream ended at the end of a frame (and something was fed); kTruncated else.
  Status finish();
  // The bytes written to the sink so far.
  uint64_t decoded() const { return decoded_; }

 private:
  Decoder(const net::Library* library, net::Library::ZstdDecoder* state, uint64_t maxOutput, Sink out);
  const net::Library* library_;
  net::Library::ZstdDecoder* state_;   // the library's, null once moved from
  std::unique_ptr<uint8_t[]> buffer_;  // what one step decodes, before it goes to the sink
  uint64_t maxOutput_;
  Sink out_;
  uint64_t decoded_ = 0;
  // Decodes from `data` until it is used up or a frame ends there; how much of it was used.
  Result<size_t> decode(const uint8_t* data, size_t size);
  bool fed_ = false;
  bool atFrameStart_ = true;  // the next byte starts a frame: nothing or whole frames so far
  uint8_t header_[18];        // the next frame's header (at most 18 bytes), until it is whole
  size_t headerHeld_ = 0;
  size_t headerNeeded_ = 0;  // its size, once known
  int maxWindowLog_ = 0;
  uint64_t frameContentSize_ = UINT64_MAX;  // what the frame being decoded states, UINT64_MAX: nothing
  uint64_t frameDecoded_ = 0;               // what it gave so far
  Status error_;
};

// One frame of `input` at `level` (1 to 19), with the content size in its header and a window of at
// most 2^kWholeFileWindowLog: the whole file as a publisher writes it. Streams from `read` to
// `write`, so a file of any size takes bounded memory: `read` fills up to `size` bytes and answers
// how many (0 at the end), or an error.
using Reader = std::function<Result<size_t>(uint8_t* data, size_t size)>;
using Writer = std::function<Status(const uint8_t* data, size_t size)>;
// With a `prefix`, the frame is a patch against it: only what the prefix does not hold is written, and
// the decoder needs the same prefix (and a window as large as the prefix and the file).
Status compress(int level, std::optional<uint64_t> contentSize, const Reader& read, const Writer& write,
                std::string_view prefix = {}, int windowLog = kWholeFileWindowLog);
// The same, for bytes in memory.
Result<std::string> compress(std::string_view input, int level, std::string_view prefix = {},
                             int windowLog = kWholeFileWindowLog);
// The smallest window log, 10 at least, whose window holds `bytes` (a patch's: its prefix and its
// file together); nothing above `maxLog`.
std::optional<int> windowLogFor(uint64_t bytes, int maxLog);

}  // namespace zstd
