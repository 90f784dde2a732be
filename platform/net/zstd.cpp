// zstd through the network library's table.
#include "platform/net/zstd.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zstd {

namespace {

constexpr size_t kBuffer = 128 * 1024;
// The magic number of a zstd 1.0 frame, and the oldest of the formats before it (0.1 to 0.7).
constexpr uint32_t kMagic = 0xFD2FB528, kOldestMagic = 0xFD2FB51E;
constexpr size_t kMagicBytes = 4;

// A decoding error of libzstd's `error` kind: the stream's fault has its code; memory and the
// library's own faults are plain errors, since the same bytes may decode another time.
Status failure(net::Library::ZstdError error, const char* message, const char* what) {
  std::string words = std::string(what) + ": " + (message ? message : "unknown error");
  switch (error) {
    case net::Library::zstdTooLargeWindow:
      return Status::Coded(kWindow, words);
    case net::Library::zstdCorrupt:
      return Status::Coded(kCorrupt, words);
    default:
      return Status::Error(words);
  }
}

}  // namespace

Result<Decoder> Decoder::begin(uint64_t maxOutput, int maxWindowLog, Sink out, std::string_view prefix) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return opened.status();
  net::Library::ZstdDecoder* state = (*opened)->zstdDecoderBegin(maxWindowLog, prefix.data(), prefix.size());
  if (!state) return Status::Error("the zstd decoder cannot start (out of memory, or a window cap out of range)");
  Decoder decoder(*opened, state, maxOutput, std::move(out));
  decoder.maxWindowLog_ = maxWindowLog;
  return decoder;
}

Decoder::Decoder(const net::Library* library, net::Library::ZstdDecoder* state, uint64_t maxOutput, Sink out)
    : library_(library), state_(state), buffer_(new uint8_t[kBuffer]), maxOutput_(maxOutput), out_(std::move(out)) {}

Decoder::Decoder(Decoder&& other) noexcept
    : library_(other.library_),
      state_(std::exchange(other.state_, nullptr)),
      buffer_(std::move(other.buffer_)),
      maxOutput_(other.maxOutput_),
      out_(std::move(other.out_)),
      decoded_(other.decoded_),
      fed_(other.fed_),
      atFrameStart_(other.atFrameStart_),
      headerHeld_(other.headerHeld_),
      headerNeeded_(other.headerNeeded_),
      maxWindowLog_(other.maxWindowLog_),
      frameContentSize_(other.frameContentSize_),
      frameDecoded_(other.frameDecoded_),
      error_(std::move(other.error_)) {
  std::copy_n(other.header_, sizeof header_, header_);
}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    if (state_) library_->zstdDecoderEnd(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
    buffer_ = std::move(other.buffer_);
    maxOutput_ = other.maxOutput_;
    out_ = std::move(other.out_);
    decoded_ = other.decoded_;
    fed_ = other.fed_;
    atFrameStart_ = other.atFrameStart_;
    std::copy_n(other.header_, sizeof header_, header_);
    headerHeld_ = other.headerHeld_;
    headerNeeded_ = other.headerNeeded_;
    maxWindowLog_ = other.maxWindowLog_;
    frameContentSize_ = other.frameContentSize_;
    frameDecoded_ = other.frameDecoded_;
    error_ = std::move(other.error_);
  }
  return *this;
}

Decoder::~Decoder() {
  if (state_) library_->zstdDecoderEnd(state_);
}

Status Decoder::feed(const uint8_t* data, size_t size) {
  if (!error_.ok()) return error_;
  if (size > 0) fed_ = true;
  size_t at = 0;
  while (at < size) {
    if (!atFrameStart_) {
      Result<size_t> used = decode(data + at, size - at);
      if (!used.ok()) return used.status();
      at += *used;
      continue;
    }
    // A frame's header is held until it is whole, and only then given to libzstd, once its window
    // and its content size are known (net_library.h says why they are checked here). libzstd
    // recognises the formats from before 1.0 only when their magic number comes in one piece, so
    // what it answered would depend on how the stream was cut. Those formats are refused outright:
    // nothing we publish writes them.
    size_t want = std::max(headerNeeded_, kMagicBytes);
    size_t take = std::min(size - at, want - headerHeld_);
    std::copy_n(data + at, take, header_ + headerHeld_);
    headerHeld_ += take;
    at += take;
    if (headerHeld_ < want) return Status::OK();
    uint32_t magic =
        uint32_t(header_[0]) | uint32_t(header_[1]) << 8 | uint32_t(header_[2]) << 16 | uint32_t(header_[3]) << 24;
    if (magic >= kOldestMagic && magic < kMagic)
      return error_ = Status::Coded(kCorrupt, "the zstd stream holds a frame of a format from before zstd 1.0");
    uint64_t window = 0;
    size_t needed = library_->zstdFrameHeader(header_, headerHeld_, &window, &frameContentSize_);
    if (needed == SIZE_MAX) return error_ = Status::Coded(kCorrupt, "the zstd stream holds no zstd frame here");
    if (needed > sizeof header_)
      return error_ = Status::Coded(kCorrupt, "the zstd stream holds a frame header of an unknown size");
    if (needed > 0) {
      headerNeeded_ = needed;
      continue;
    }
    if (window > (uint64_t(1) << maxWindowLog_))
      return error_ = Status::Coded(kWindow, "the zstd stream holds a frame with a window of " +
                                                 std::to_string(window) + " bytes, above the " +
                                                 std::to_string(uint64_t(1) << maxWindowLog_) + " allowed");
    atFrameStart_ = false;
    frameDecoded_ = 0;
    size_t held = std::exchange(headerHeld_, 0);
    headerNeeded_ = 0;
    Result<size_t> used = decode(header_, held);
    if (!used.ok()) return used.status();
    if (*used < held)  // no frame is as short as its header
      return error_ = Status::Coded(kCorrupt, "the zstd stream holds a frame shorter than its header");
  }
  return Status::OK();
}

Result<size_t> Decoder::decode(const uint8_t* data, size_t size) {
  uint8_t* buffer = buffer_.get();
  size_t at = 0;
  // Until the input is used up and the decoder holds nothing more to write for it (a full buffer
  // may leave output inside the decoder), or a frame ends.
  for (;;) {
    size_t used = 0, wrote = 0, left = 0;
    net::Library::ZstdError kind = net::Library::zstdNone;
    const char* message = nullptr;
    if (!library_->zstdDecode(state_, data + at, size - at, &used, buffer, kBuffer, &wrote, &left, &kind, &message))
      return error_ = failure(kind, message, "the zstd stream cannot be decoded");
    at += used;
    if (wrote > 0) {
      if (wrote > maxOutput_ - decoded_)
        return error_ = Status::Coded(kTooLarge, "the zstd stream decodes to more than the " +
                                                     std::to_string(maxOutput_) + " bytes expected");
      if (Status written = out_(buffer, wrote); !written.ok()) return error_ = written;
      decoded_ += wrote;
      frameDecoded_ += wrote;
    }
    // A step that moved nothing says nothing of where the stream is: libzstd asks for the next
    // frame's header even right after a frame's end.
    if ((used > 0 || wrote > 0) && left == 0) {
      if (frameContentSize_ != UINT64_MAX && frameDecoded_ != frameContentSize_)
        return error_ = Status::Coded(kCorrupt, "the zstd stream holds a frame that states " +
                                                    std::to_string(frameContentSize_) + " bytes and decodes to " +
                                                    std::to_string(frameDecoded_));
      atFrameStart_ = true;
      return at;
    }
    if (at == size && wrote < kBuffer) return at;
  }
}

Status Decoder::finish() {
  if (!error_.ok()) return error_;
  if (!fed_ || !atFrameStart_ || headerHeld_ > 0)
    return error_ = Status::Coded(
               kTruncated, "the zstd stream ends inside a frame, after " + std::to_string(decoded_) + " decoded bytes");
  return Status::OK();
}

Status compress(int level, std::optional<uint64_t> contentSize, const Reader& read, const Writer& write,
                std::string_view prefix, int windowLog) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return opened.status();
  const net::Library* library = *opened;
  net::Library::ZstdEncoder* state =
      library->zstdEncoderBegin(level, windowLog, contentSize.value_or(UINT64_MAX), prefix.data(), prefix.size());
  if (!state) return Status::Error("the zstd encoder cannot start with level " + std::to_string(level));
  struct End {
    const net::Library* library;
    net::Library::ZstdEncoder* state;
    ~End() { library->zstdEncoderEnd(state); }
  } end{library, state};
  std::vector<uint8_t> in(kBuffer), out(kBuffer);
  for (;;) {
    Result<size_t> got = read(in.data(), in.size());
    if (!got.ok()) return got.status();
    bool last = *got == 0;
    size_t at = 0;
    for (;;) {
      size_t used = 0, wrote = 0, left = 0;
      net::Library::ZstdError kind = net::Library::zstdNone;
      const char* message = nullptr;
      if (!library->zstdEncode(state, in.data() + at, *got - at, &used, out.data(), out.size(), &wrote, last, &left,
                               &kind, &message))
        return Status::Error(std::string("zstd cannot compress: ") + (message ? message : "unknown error"));
      at += used;
      if (wrote > 0)
        if (Status written = write(out.data(), wrote); !written.ok()) return written;
      if (last ? left == 0 : at == *got) break;
    }
    if (last) return Status::OK();
  }
}

std::optional<int> windowLogFor(uint64_t bytes, int maxLog) {
  for (int log = 10; log <= maxLog; ++log)
    if (bytes <= (uint64_t{1} << log)) return log;
  return std::nullopt;
}

Result<std::string> compress(std::string_view input, int level, std::string_view prefix, int windowLog) {
  std::string output;
  size_t at = 0;
  Status done = compress(
      level, input.size(),
      [&](uint8_t* data, size_t size) -> Result<size_t> {
        size_t n = std::min(size, input.size() - at);
        std::copy(input.data() + at, input.data() + at + n, data);
        at += n;
        return n;
      },
      [&](const uint8_t* data, size_t size) {
        output.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      },
      prefix, windowLog);
  if (!done.ok()) return done;
  return output;
}

}  // namespace zstd
