// zstd through the network library's table.
#include "platform/net/zstd.h"

#include <utility>
#include <vector>

namespace zstd {

namespace {

constexpr size_t kBuffer = 128 * 1024;

Status failure(net::Library::ZstdError error, const char* message, const char* what) {
  std::string words = std::string(what) + ": " + (message ? message : "unknown error");
  switch (error) {
    case net::Library::zstdTooLargeWindow:
      return Status::Coded(kWindow, words);
    case net::Library::zstdCorrupt:
      return Status::Coded(kCorrupt, words);
    default:
      return Status::Coded(kCorrupt, words);
  }
}

}  // namespace

Result<Decoder> Decoder::begin(uint64_t maxOutput, int maxWindowLog, Sink out, std::string_view prefix) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return opened.status();
  net::Library::ZstdDecoder* state = (*opened)->zstdDecoderBegin(maxWindowLog, prefix.data(), prefix.size());
  if (!state) return Status::Error("the zstd decoder cannot start (out of memory, or a window cap out of range)");
  return Decoder(*opened, state, maxOutput, std::move(out));
}

Decoder::Decoder(Decoder&& other) noexcept
    : library_(other.library_),
      state_(std::exchange(other.state_, nullptr)),
      maxOutput_(other.maxOutput_),
      out_(std::move(other.out_)),
      decoded_(other.decoded_),
      fed_(other.fed_),
      atFrameEnd_(other.atFrameEnd_),
      error_(std::move(other.error_)) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
  if (this != &other) {
    if (state_) library_->zstdDecoderEnd(state_);
    library_ = other.library_;
    state_ = std::exchange(other.state_, nullptr);
    maxOutput_ = other.maxOutput_;
    out_ = std::move(other.out_);
    decoded_ = other.decoded_;
    fed_ = other.fed_;
    atFrameEnd_ = other.atFrameEnd_;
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
  uint8_t buffer[kBuffer];
  size_t at = 0;
  // Until the input is used up and the decoder holds nothing more to write for it: a full buffer
  // may leave output inside the decoder.
  for (;;) {
    size_t used = 0, wrote = 0, left = 0;
    net::Library::ZstdError kind = net::Library::zstdNone;
    const char* message = nullptr;
    if (!library_->zstdDecode(state_, data + at, size - at, &used, buffer, sizeof buffer, &wrote, &left, &kind,
                              &message))
      return error_ = failure(kind, message, "the zstd stream cannot be decoded");
    at += used;
    if (wrote > 0) {
      if (wrote > maxOutput_ - decoded_)
        return error_ = Status::Coded(kTooLarge, "the zstd stream decodes to more than the " +
                                                     std::to_string(maxOutput_) + " bytes expected");
      if (Status written = out_(buffer, wrote); !written.ok()) return error_ = written;
      decoded_ += wrote;
    }
    atFrameEnd_ = left == 0;
    if (at == size && wrote < sizeof buffer) return Status::OK();
  }
}

Status Decoder::finish() {
  if (!error_.ok()) return error_;
  if (!fed_ || !atFrameEnd_)
    return error_ = Status::Coded(kTruncated, "the zstd stream ends inside a frame, after " +
                                                  std::to_string(decoded_) + " decoded bytes");
  return Status::OK();
}

Status compress(int level, std::optional<uint64_t> contentSize, const Reader& read, const Writer& write,
                std::string_view prefix, int windowLog) {
  Result<const net::Library*> opened = net::library();
  if (!opened.ok()) return opened.status();
  const net::Library* library = *opened;
  net::Library::ZstdEncoder* state = library->zstdEncoderBegin(level, windowLog, contentSize.value_or(UINT64_MAX),
                                                               prefix.data(), prefix.size());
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

Result<std::string> compress(std::string_view input, int level) {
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
      });
  if (!done.ok()) return done;
  return output;
}

}  // namespace zstd
