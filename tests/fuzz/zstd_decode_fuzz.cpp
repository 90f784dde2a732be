// The zstd decoder (platform/net/zstd.h) on any bytes a host may send. An input is four bytes of
// settings, then the stream: the output bound (two bytes, little-endian, in 16-byte steps), the size
// of the pieces it is fed in (1 to 255; 0: whole), and the window cap (10 to 23) with, in its top
// bit, whether the stream is a patch against a fixed prefix. Checked: the sink never gets more than
// the bound; every refusal has one of the decoder's codes; the whole stream and the same stream in
// pieces agree; the decoder accepts a stream only when its frames tile it exactly and
// libzstd's one-shot decoder gives the same bytes; and it accepts every stream that libzstd's
// streaming decoder, given it whole, reads within the bound and the cap, but for the formats from
// before zstd 1.0 (and that its one-shot decoder reads too: the streaming one lets a frame through
// whose last block is empty without comparing the content size its header states).

// The frame header reader is in libzstd's advanced section, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/zstd.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The prefix the patch seeds (patch_*) were made against with `zstd --patch-from`.
constexpr std::string_view kPrefix =
    "export function bundle(name) {\n  const value = { name, version: 1, files: [] };\n  return value;\n}\n";

struct Outcome {
  Status status;  // the first feed's error, else the finish
  std::string output;
  uint64_t decoded = 0;
};

Outcome Decode(std::string_view stream, size_t piece, uint64_t bound, int cap, std::string_view prefix) {
  Outcome outcome;
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(
      bound, cap,
      [&](const uint8_t* data, size_t size) {
        outcome.output.append(reinterpret_cast<const char*>(data), size);
        FUZZ_CHECK(outcome.output.size() <= bound, "the sink got " + std::to_string(outcome.output.size()) +
                                                       " bytes over a bound of " + std::to_string(bound));
        return Status::OK();
      },
      prefix);
  FUZZ_CHECK(decoder.ok(), decoder.status().message());
  if (piece == 0) piece = std::max<size_t>(stream.size(), 1);
  for (size_t at = 0; at < stream.size() && outcome.status.ok(); at += piece)
    outcome.status =
        decoder->feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, std::min(piece, stream.size() - at));
  if (outcome.status.ok()) outcome.status = decoder->finish();
  outcome.decoded = decoder->decoded();
  return outcome;
}

// Whether `stream` is whole frames, one after another, as libzstd walks them; the largest window
// a frame states, when every header can be read and no frame is of a format before zstd 1.0 (which
// libzstd reads and the decoder refuses).
bool TiledByFrames(std::string_view stream, uint64_t* largestWindow, bool* headersRead) {
  *largestWindow = 0;
  *headersRead = true;
  size_t at = 0;
  while (at < stream.size()) {
    size_t size = ZSTD_findFrameCompressedSize(stream.data() + at, stream.size() - at);
    if (ZSTD_isError(size) || size == 0) return false;
    ZSTD_frameHeader header;
    const auto* start = reinterpret_cast<const uint8_t*>(stream.data() + at);
    const uint32_t magic =
        uint32_t(start[0]) | uint32_t(start[1]) << 8 | uint32_t(start[2]) << 16 | uint32_t(start[3]) << 24;
    if (magic < ZSTD_MAGICNUMBER && magic >= 0xFD2FB51E)
      *headersRead = false;
    else if (ZSTD_getFrameHeader(&header, stream.data() + at, stream.size() - at) != 0)
      *headersRead = false;
    else if (header.frameType == ZSTD_frame)
      *largestWindow = std::max<uint64_t>(*largestWindow, header.windowSize);
    at += size;
  }
  return !stream.empty();
}

// libzstd's one-shot decoding of `stream` into at most `bound` bytes, frame by frame, the first
// against `prefix` (a prefix serves one frame); false when it refuses.
bool OneShot(std::string_view stream, uint64_t bound, std::string_view prefix, std::string* output) {
  output->assign(size_t(bound) + 1, '\0');
  size_t made = 0;
  for (size_t at = 0; at < stream.size();) {
    size_t size = ZSTD_findFrameCompressedSize(stream.data() + at, stream.size() - at);
    if (ZSTD_isError(size) || size == 0) return false;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    FUZZ_CHECK(context != nullptr, "no memory for libzstd");
    if (at == 0 && !prefix.empty()) ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
    size_t got = ZSTD_decompressDCtx(context, output->data() + made, output->size() - made, stream.data() + at, size);
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(got)) return false;
    made += got;
    at += size;
  }
  if (made > bound) return false;
  output->resize(made);
  return true;
}

// libzstd's streaming decoder, given the whole stream at once with the cap, into at most `bound`
// bytes: whether it ends at a frame's end without an error. It is stricter than the one-shot decoder
// (a block may not be larger than its frame's window), as the decoder under test is.
bool Streamed(std::string_view stream, uint64_t bound, int cap, std::string_view prefix) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  FUZZ_CHECK(context != nullptr, "no memory for libzstd");
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, cap);
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
  std::string output(size_t(bound) + 1, '\0');
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  size_t left = 1;
  while (!ZSTD_isError(left) && out.pos <= bound && (in.pos < in.size || (left != 0 && out.pos < out.size))) {
    size_t before = in.pos + out.pos;
    left = ZSTD_decompressStream(context, &out, &in);
    if (!ZSTD_isError(left) && in.pos + out.pos == before) break;
  }
  ZSTD_freeDCtx(context);
  return !ZSTD_isError(left) && left == 0 && in.pos == in.size && out.pos <= bound && !stream.empty();
}

bool IsDecoderCode(const std::string& code) {
  return code == zstd::kCorrupt || code == zstd::kTruncated || code == zstd::kTooLarge || code == zstd::kWindow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t bound = (uint64_t(data[0]) | uint64_t(data[1]) << 8) * 16;
  const size_t piece = data[2];
  const int cap = 10 + (data[3] & 0x7f) % 14;
  const std::string_view prefix = (data[3] & 0x80) ? kPrefix : std::string_view();
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  Outcome whole = Decode(stream, 0, bound, cap, prefix);
  Outcome pieces = Decode(stream, piece, bound, cap, prefix);
  for (const Outcome* o : {&whole, &pieces}) {
    FUZZ_CHECK(o->decoded == o->output.size(), "decoded() is not what the sink got");
    FUZZ_CHECK(o->status.ok() || IsDecoderCode(o->status.code()),
               "a refusal without the decoder's code: " + o->status.code() + " " + o->status.message());
  }
  // The whole stream and its pieces agree on whether it is good and on a window over the cap (stated
  // in a header). A damaged frame may be kTruncated in pieces and kCorrupt whole: libzstd's streaming
  // decoder reads a frame it has whole in one pass, and in pieces waits for bytes that would fix it.
  FUZZ_CHECK(
      whole.status.ok() == pieces.status.ok() &&
          (whole.status.code() == zstd::kWindow) == (pieces.status.code() == zstd::kWindow),
      "whole: " + whole.status.message() + "; in pieces of " + std::to_string(piece) + ": " + pieces.status.message());
  // Both stop at the same place; the pieces may have passed on more before it.
  const std::string& shorter = whole.output.size() <= pieces.output.size() ? whole.output : pieces.output;
  const std::string& longer = whole.output.size() <= pieces.output.size() ? pieces.output : whole.output;
  FUZZ_CHECK(longer.compare(0, shorter.size(), shorter) == 0, "the whole stream and its pieces decode differently");

  uint64_t largestWindow = 0;
  bool headersRead = false;
  const bool tiled = TiledByFrames(stream, &largestWindow, &headersRead);
  std::string expected;
  const bool oneShot = OneShot(stream, bound, prefix, &expected);
  if (whole.status.ok()) {
    FUZZ_CHECK(tiled, "a stream accepted that does not end at a frame's end");
    FUZZ_CHECK(whole.output == pieces.output, "accepted, the whole stream and its pieces decode differently");
    FUZZ_CHECK(oneShot, "a stream accepted that libzstd's one-shot decoder refuses");
    FUZZ_CHECK(whole.output == expected, "accepted, other bytes than libzstd's one-shot decoder gives");
  } else if (oneShot && tiled && headersRead && largestWindow <= (uint64_t(1) << cap) &&
             Streamed(stream, bound, cap, prefix)) {
    fuzz::Fail("refused with " + whole.status.message() +
               ", though libzstd's streaming decoder reads it within the bound and the cap");
  }
  return 0;
}
