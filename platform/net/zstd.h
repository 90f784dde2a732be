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
  // Writes what it decodes to `out`, at most `maxOutput` bytes in all; frames with a window above
  // 2^`maxWindowLog` are refused. Why the library cannot be opened, else.
  using Sink = std::function<Status(const uint8_t* data, size_t size)>;
  // With a `prefix` (which must outlive the decoder), the stream is a patch made against it
  // (compress's prefix).
  static Result<Decoder> begin(uint64_t maxOutput, int maxWindowLog, Sink out, std::string_view prefix = {});

  Decoder(Decoder&& other) noexcept;
  Decoder& operator=(Decoder&& other) noexcept;
  ~Decoder();

  // Decodes the next `size` bytes of the stream; the first error stays (a sink's error is passed on
  // as it is). One or more frames, one after another, form the stream.
  Status feed(const uint8_t* data, size_t size);
  // Ok when the stream ended at the end of a frame (and something was fed); kTruncated else.
  Status finish();
  // The bytes written to the sink so far.
  uint64_t decoded() const { return decoded_; }

 private:
  Decoder(const net::Library* library, net::Library::ZstdDecoder* state, uint64_t maxOutput, Sink out)
      : library_(library), state_(state), maxOutput_(maxOutput), out_(std::move(out)) {}
  const net::Library* library_;
  net::Library::ZstdDecoder* state_;  // the library's, null once moved from
  uint64_t maxOutput_;
  Sink out_;
  uint64_t decoded_ = 0;
  bool fed_ = false;
  bool atFrameEnd_ = true;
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
Result<std::string> compress(std::string_view input, int level);

}  // namespace zstd
