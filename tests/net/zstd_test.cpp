// zstd through the network library (platform/net/zstd.h) against the real zstd command: each side
// decodes what the other writes, fed whole and in pieces; streams of several frames; the patch form
// against `zstd --patch-from`; and the streams a host may send that must be refused, each with its
// code, with the bound, the window cap and the first error holding.
#include "platform/net/zstd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// JavaScript-like text that compresses as a bundle does: repeated shapes with names and numbers
// that change, `bytes` long, the same for the same `seed`.
std::string ScriptText(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  const char* words[] = {"function", "return", "const", "this.value", "module.exports", "if (", "else", "=>"};
  std::string text;
  while (text.size() < bytes) {
    text += words[random() % 8];
    text += " name" + std::to_string(random() % 500) + " = " + std::to_string(random() % 100000) + ";\n";
  }
  text.resize(bytes);
  return text;
}

// Bytes that do not compress: zstd stores them in raw blocks.
std::string RandomBytes(size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = char(random());
  return data;
}

// A folder of the test's own for the files the zstd command reads and writes.
class ZstdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = TempPattern("zstd-test");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  void write(const std::string& name, const std::string& data) const {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `argv` with standard input from the file `in` and standard output to the file `out`
  // (in the folder; none: /dev/null); its exit status.
  int run(const std::vector<std::string>& argv, const std::string& in, const std::string& out) const {
    pid_t pid = fork();
    if (pid == 0) {
      int input = ::open(in.empty() ? "/dev/null" : path(in).c_str(), O_RDONLY);
      int output = ::open(out.empty() ? "/dev/null" : path(out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  // `data` through the zstd command with `options`, reading it from a pipe when `piped` (so that the
  // command does not know its size); the command's output.
  std::string zstdOf(const std::string& data, std::vector<std::string> options, bool piped = false) const {
    write("cli-in", data);
    int status = 0;
    if (piped) {
      status = run({"sh", "-c", "cat \"$0\" | exec zstd -q -c " + join(options), path("cli-in")}, "", "cli-out");
    } else {
      std::vector<std::string> argv{"zstd", "-q", "-c"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(path("cli-in"));
      status = run(argv, "", "cli-out");
    }
    EXPECT_EQ(status, 0) << "zstd " << join(options);
    return read("cli-out");
  }

 private:
  static std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
  }
  std::string folder_;
};

// What a decoder gave: its feeds' first error, its finish, and the bytes its sink received.
struct Decoded {
  Status fed, finished;
  std::string output;
  uint64_t decoded = 0;
};

// Decodes `stream` fed in pieces of `piece` bytes (0: whole), stopping at the first feed that fails.
Decoded Decode(std::string_view stream, size_t piece, uint64_t maxOutput = UINT64_MAX,
               int maxWindowLog = zstd::kWholeFileWindowLog, std::string_view prefix = {}) {
  Decoded result;
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(
      maxOutput, maxWindowLog,
      [&](const uint8_t* data, size_t size) {
        result.output.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      },
      prefix);
  if (!decoder.ok()) {
    result.fed = decoder.status();
    return result;
  }
  if (piece == 0) piece = std::max<size_t>(stream.size(), 1);
  for (size_t at = 0; at < stream.size() && result.fed.ok(); at += piece)
    result.fed =
        decoder->feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, std::min(piece, stream.size() - at));
  result.finished = decoder->finish();
  result.decoded = decoder->decoded();
  return result;
}

// Our frame of `input` against `prefix` at `level`, as a publisher writes a patch.
std::string CompressWithPrefix(const std::string& input, std::string_view prefix, int windowLog) {
  std::string output;
  size_t at = 0;
  Status done = zstd::compress(
      19, input.size(),
      [&](uint8_t* data, size_t size) -> Result<size_t> {
        size_t n = std::min(size, input.size() - at);
        std::copy_n(input.data() + at, n, data);
        at += n;
        return n;
      },
      [&](const uint8_t* data, size_t size) {
        output.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      },
      prefix, windowLog);
  EXPECT_TRUE(done.ok()) << done.message();
  return output;
}

// The piece sizes every round trip is fed in: single bytes, odd sizes across the decoder's 128 KiB
// steps, and the whole stream at once.
const size_t kPieces[] = {1, 7, 4093, 131073, 0};

struct Input {
  const char* name;
  std::string data;
};

std::vector<Input> Inputs() {
  return {{"empty", ""},
          {"one byte", "x"},
          {"script 300 KB", ScriptText(300000, 1)},
          {"random 400 KB", RandomBytes(400000, 2)}};
}

TEST_F(ZstdTest, OurFramesDecodeWithTheZstdCommand) {
  for (const Input& input : Inputs()) {
    Result<std::string> frame = zstd::compress(input.data, 19);
    ASSERT_TRUE(frame.ok()) << input.name << ": " << frame.status().message();
    write("ours.zst", *frame);
    ASSERT_EQ(run({"zstd", "-q", "-d", "-c", path("ours.zst")}, "", "decoded"), 0) << input.name;
    EXPECT_TRUE(read("decoded") == input.data) << input.name;
    // And back through ours, which reads what it writes.
    Decoded back = Decode(*frame, 0);
    EXPECT_TRUE(back.fed.ok() && back.finished.ok()) << input.name << ": " << back.finished.message();
    EXPECT_TRUE(back.output == input.data) << input.name;
  }
}

TEST_F(ZstdTest, TheZstdCommandsFramesDecodeInAnyPieces) {
  for (const Input& input : Inputs()) {
    const std::string frame = zstdOf(input.data, {"-19"});
    for (size_t piece : kPieces) {
      Decoded got = Decode(frame, piece);
      ASSERT_TRUE(got.fed.ok()) << input.name << " in pieces of " << piece << ": " << got.fed.message();
      EXPECT_TRUE(got.finished.ok()) << input.name << " in pieces of " << piece << ": " << got.finished.message();
      EXPECT_TRUE(got.output == input.data) << input.name << " in pieces of " << piece;
      EXPECT_EQ(got.decoded, input.data.size()) << input.name << " in pieces of " << piece;
    }
  }
}

// Frames back to back form one stream: the command's, ours, an empty one, a skippable one between,
// and the same frame twice; a frame's end inside a piece and on a piece's edge.
TEST_F(ZstdTest, FramesBackToBackDecodeAsOneStream) {
  const std::string a = ScriptText(200000, 3), b = RandomBytes(150000, 4);
  Result<std::string> ours = zstd::compress(b, 3), empty = zstd::compress("", 19);
  ASSERT_TRUE(ours.ok() && empty.ok());
  const std::string theirs = zstdOf(a, {"-19"});
  // A skippable frame: its magic, a 4-byte little-endian length, then that many bytes.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00", 8) + "abc";
  const std::string stream = theirs + *empty + skippable + *ours + theirs;
  for (size_t piece : {size_t(1), size_t(4093), theirs.size(), size_t(0)}) {
    Decoded got = Decode(stream, piece);
    ASSERT_TRUE(got.fed.ok()) << "pieces of " << piece << ": " << got.fed.message();
    EXPECT_TRUE(got.finished.ok()) << "pieces of " << piece << ": " << got.finished.message();
    EXPECT_TRUE(got.output == a + b + a) << "pieces of " << piece;
  }
}

// A stream is finished only at a frame's end: no feed, or only empty feeds, is a stream that never
// began; empty feeds after a frame's end change nothing.
TEST_F(ZstdTest, FinishNeedsAFrameEndAndEmptyFeedsChangeNothing) {
  Decoded nothing = Decode("", 0);
  EXPECT_EQ(nothing.finished.code(), zstd::kTruncated);

  Result<std::string> frame = zstd::compress(ScriptText(1000, 5), 19);
  ASSERT_TRUE(frame.ok());
  Result<zstd::Decoder> decoder =
      zstd::Decoder::begin(1 << 20, zstd::kWholeFileWindowLog, [](const uint8_t*, size_t) { return Status::OK(); });
  ASSERT_TRUE(decoder.ok());
  ASSERT_TRUE(decoder->feed(nullptr, 0).ok());
  ASSERT_TRUE(decoder->feed(reinterpret_cast<const uint8_t*>(frame->data()), frame->size()).ok());
  ASSERT_TRUE(decoder->feed(nullptr, 0).ok());
  // Moved, it goes on where it was.
  zstd::Decoder moved = std::move(decoder).value();
  EXPECT_TRUE(moved.finish().ok()) << moved.finish().message();
  EXPECT_EQ(moved.decoded(), 1000u);
}

// What a host may send in place of a good stream, each refused with its code: on a feed, or at the
// finish when the bytes so far were good but the stream stopped.
TEST_F(ZstdTest, BadStreamsAreRefusedWithTheirCodes) {
  const std::string text = ScriptText(300000, 6);
  const std::string theirs = zstdOf(text, {"-19"});  // with the command's XXH64 checksum
  const std::string wide = zstdOf(text, {"--zstd=wlog=27"}, /*piped=*/true);
  std::string flipped = theirs;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string lastFlipped = theirs;  // the checksum itself
  lastFlipped.back() ^= 0x01;
  std::string reserved = theirs;  // the frame header's reserved bit
  reserved[4] |= 0x08;

  struct Case {
    const char* name;
    std::string stream;
    const char* fedCode;     // nullptr: the feeds succeed
    const char* finishCode;  // nullptr: finish succeeds
    bool damaged = false;    // bytes inside the frame changed
  } cases[] = {
      {"not zstd", "this is plain text, not a zstd frame", zstd::kCorrupt, zstd::kCorrupt},
      {"zstd's magic alone", theirs.substr(0, 4), nullptr, zstd::kTruncated},
      {"the frame header alone", theirs.substr(0, 6), nullptr, zstd::kTruncated},
      {"cut in the middle", theirs.substr(0, theirs.size() / 2), nullptr, zstd::kTruncated},
      {"its last byte missing", theirs.substr(0, theirs.size() - 1), nullptr, zstd::kTruncated},
      {"a byte flipped inside", flipped, zstd::kCorrupt, zstd::kCorrupt, true},
      {"its checksum flipped", lastFlipped, zstd::kCorrupt, zstd::kCorrupt, true},
      {"a reserved header bit", reserved, zstd::kCorrupt, zstd::kCorrupt},
      {"bytes after the frame", theirs + "garbage!", zstd::kCorrupt, zstd::kCorrupt},
      {"a window of 2^27", wide, zstd::kWindow, zstd::kWindow},
      {"a second frame cut", theirs + theirs.substr(0, 100), nullptr, zstd::kTruncated},
      // States 8 bytes of content, holds an empty last block: libzstd's streaming decoder alone
      // lets it through.
      {"a content size it does not hold", std::string("\x28\xb5\x2f\xfd\x24\x08\x01\x00\x00\x99\xe9\xd8\x51", 13),
       zstd::kCorrupt, zstd::kCorrupt},
      // The format of zstd 0.7, which libzstd would read only when its magic came in one piece.
      {"a format before 1.0", std::string("\x27\xb5\x2f\xfd\x00\x2a\x00\x24\x00\x24\xe0\x21", 12), zstd::kCorrupt,
       zstd::kCorrupt},
      {"a format before 1.0 after a frame", theirs + std::string("\x25\xb5\x2f\xfd\x04\x88", 6), zstd::kCorrupt,
       zstd::kCorrupt},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(1), size_t(4093), size_t(0)}) {
      Decoded got = Decode(c.stream, piece);
      EXPECT_EQ(got.fed.code(), c.fedCode ? c.fedCode : "")
          << c.name << " in pieces of " << piece << ": " << got.fed.message();
      EXPECT_EQ(got.finished.code(), c.finishCode ? c.finishCode : "")
          << c.name << " in pieces of " << piece << ": " << got.finished.message();
      EXPECT_LE(got.output.size(), text.size()) << c.name;
      // A damaged block may reach the sink before the checksum at the frame's end refuses it.
      if (!c.damaged) {
        EXPECT_TRUE(got.output == text.substr(0, got.output.size())) << c.name << ": not the text's start";
      }
    }
  }
}

// Our frames carry no checksum (a release's SHA-256 covers the file): a flipped byte inside a raw
// block decodes, to other bytes, and only the caller's hash can see it. In the command's frame (with
// its checksum) the same flip is kCorrupt.
TEST_F(ZstdTest, AFlippedByteWithoutAChecksumIsLeftToTheCallersHash) {
  const std::string data = RandomBytes(100000, 7);
  Result<std::string> ours = zstd::compress(data, 19);
  ASSERT_TRUE(ours.ok());
  std::string flipped = *ours;
  flipped[flipped.size() / 2] ^= 0x01;
  Decoded got = Decode(flipped, 0);
  EXPECT_TRUE(got.fed.ok() && got.finished.ok()) << got.finished.message();
  EXPECT_EQ(got.output.size(), data.size());
  EXPECT_FALSE(got.output == data);

  std::string theirs = zstdOf(data, {"-19"});
  theirs[theirs.size() / 2] ^= 0x01;
  EXPECT_EQ(Decode(theirs, 0).finished.code(), zstd::kCorrupt);
}

// The sink never holds more than the bound, whatever the bound against the decoder's steps; the
// bound itself is allowed.
TEST_F(ZstdTest, OutputOverTheBoundIsRefusedAndNeverReachesTheSink) {
  const std::string text = ScriptText(300000, 8);
  const std::string theirs = zstdOf(text, {"-19"});
  for (uint64_t bound :
       {uint64_t(0), uint64_t(1), uint64_t(131071), uint64_t(131072), uint64_t(131073), uint64_t(text.size() - 1)}) {
    for (size_t piece : {size_t(1), size_t(0)}) {
      Decoded got = Decode(theirs, piece, bound);
      EXPECT_EQ(got.fed.code(), zstd::kTooLarge) << "bound " << bound << ", pieces of " << piece;
      EXPECT_EQ(got.finished.code(), zstd::kTooLarge) << "bound " << bound;
      EXPECT_LE(got.output.size(), bound) << "bound " << bound << ", pieces of " << piece;
      EXPECT_EQ(got.decoded, got.output.size());
      EXPECT_TRUE(got.output == text.substr(0, got.output.size())) << "bound " << bound;
    }
  }
  Decoded exact = Decode(theirs, 0, text.size());
  EXPECT_TRUE(exact.finished.ok()) << exact.finished.message();
  EXPECT_EQ(exact.output.size(), text.size());
}

// A frame whose header states a window of 2^27 (128 MiB) is refused on its header's bytes alone,
// before the window is allocated: the heap grows by less than a MiB. A decoder whose cap allows
// the window reads the same frames, so the refusal is the cap's.
TEST_F(ZstdTest, AWindowOverTheCapIsRefusedBeforeItIsAllocated) {
  const std::string text = ScriptText(100000, 9);
  const std::string wide = zstdOf(text, {"--zstd=wlog=27"}, /*piped=*/true);

  Decoded header = Decode(wide.substr(0, 6), 0);
  EXPECT_EQ(header.fed.code(), zstd::kWindow) << header.fed.message();

  auto heap = [] {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  size_t before = heap(), peak = 0;
  {
    Result<zstd::Decoder> decoder = zstd::Decoder::begin(UINT64_MAX, zstd::kWholeFileWindowLog,
                                                         [](const uint8_t*, size_t) { return Status::OK(); });
    ASSERT_TRUE(decoder.ok());
    Status fed = decoder->feed(reinterpret_cast<const uint8_t*>(wide.data()), wide.size());
    EXPECT_EQ(fed.code(), zstd::kWindow) << fed.message();
    peak = heap();
  }
  EXPECT_LT(peak - std::min(peak, before), size_t(1) << 20);

  // A frame that states its content size, held whole, is read by libzstd in one pass that never
  // looks at the window: the cap holds for it too, in any pieces. Written by hand: a 2^27 window, a
  // content size of 5 in four bytes, one raw block.
  const std::string small("\x28\xb5\x2f\xfd\x80\x88\x05\x00\x00\x00\x29\x00\x00hello", 18);
  write("small.zst", small);
  ASSERT_EQ(run({"zstd", "-q", "-d", "-c", path("small.zst")}, "", "small"), 0);
  ASSERT_EQ(read("small"), "hello");
  for (size_t piece : {size_t(1), size_t(0)}) {
    EXPECT_EQ(Decode(small, piece).fed.code(), zstd::kWindow) << "pieces of " << piece;
    EXPECT_EQ(Decode(small, piece, UINT64_MAX, 27).output, "hello") << "pieces of " << piece;
  }

  Decoded allowed = Decode(wide, 4093, UINT64_MAX, 27);
  EXPECT_TRUE(allowed.finished.ok()) << allowed.finished.message();
  EXPECT_TRUE(allowed.output == text);
}

// The sink's error comes back as it is, and the first error of any kind stays for every later call.
TEST_F(ZstdTest, TheFirstErrorStaysAndASinksErrorPassesUnchanged) {
  const std::string text = ScriptText(300000, 10);
  const std::string theirs = zstdOf(text, {"-19"});
  int calls = 0;
  Result<zstd::Decoder> decoder =
      zstd::Decoder::begin(UINT64_MAX, zstd::kWholeFileWindowLog, [&](const uint8_t*, size_t) {
        return ++calls == 2 ? Status::Coded("E_DISK_FULL", "no room for the bundle") : Status::OK();
      });
  ASSERT_TRUE(decoder.ok());
  Status fed = decoder->feed(reinterpret_cast<const uint8_t*>(theirs.data()), theirs.size());
  EXPECT_EQ(fed.code(), "E_DISK_FULL");
  EXPECT_EQ(fed.message(), "no room for the bundle");
  const uint64_t decoded = decoder->decoded();
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, text.size());
  // A good frame afterwards is not read: the same error, nothing more to the sink.
  Result<std::string> good = zstd::compress("more", 1);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(decoder->feed(reinterpret_cast<const uint8_t*>(good->data()), good->size()).code(), "E_DISK_FULL");
  EXPECT_EQ(decoder->finish().code(), "E_DISK_FULL");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(decoder->decoded(), decoded);

  // The same for the stream's own error.
  Result<zstd::Decoder> other =
      zstd::Decoder::begin(UINT64_MAX, zstd::kWholeFileWindowLog, [](const uint8_t*, size_t) { return Status::OK(); });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->feed(reinterpret_cast<const uint8_t*>("not zstd"), 8).code(), zstd::kCorrupt);
  EXPECT_EQ(other->feed(reinterpret_cast<const uint8_t*>(good->data()), good->size()).code(), zstd::kCorrupt);
  EXPECT_EQ(other->finish().code(), zstd::kCorrupt);
}

// The patch form: a new version against the old one as the prefix, ours and `zstd --patch-from`
// both ways; the right prefix gives the new version back, a wrong one or none does not.
TEST_F(ZstdTest, PatchesDecodeAgainstTheirPrefixOnly) {
  const std::string base = ScriptText(400000, 11);
  std::string target = base;
  target.insert(100000, "function added() { return 42; }\n");
  target.replace(250000, 5000, ScriptText(5000, 12));
  const std::string other = ScriptText(400000, 13);
  const int windowLog = 20;  // covers the prefix and the new version

  const std::string ours = CompressWithPrefix(target, base, windowLog);
  Result<std::string> plain = zstd::compress(target, 19);
  ASSERT_TRUE(plain.ok());
  EXPECT_LT(ours.size() * 10, plain->size()) << "the patch does not use its prefix";

  write("base.js", base);
  write("target.js", target);
  ASSERT_EQ(run({"zstd", "-q", "-19", "-c", "--patch-from=" + path("base.js"), path("target.js")}, "", "theirs.zst"),
            0);
  const std::string theirs = read("theirs.zst");
  write("ours.zst", ours);
  ASSERT_EQ(run({"zstd", "-q", "-d", "-c", "--patch-from=" + path("base.js"), path("ours.zst")}, "", "decoded"), 0);
  EXPECT_TRUE(read("decoded") == target) << "the zstd command cannot apply our patch";

  for (const auto& [name, patch] : {std::pair<const char*, std::string>{"ours", ours}, {"theirs", theirs}}) {
    for (size_t piece : {size_t(1), size_t(4093), size_t(0)}) {
      Decoded got = Decode(patch, piece, UINT64_MAX, windowLog, base);
      EXPECT_TRUE(got.fed.ok() && got.finished.ok())
          << name << " in pieces of " << piece << ": " << got.fed.message() << got.finished.message();
      EXPECT_TRUE(got.output == target) << name << " in pieces of " << piece;
    }
    // The prefix serves the first frame only.
    Decoded twice = Decode(patch + patch, 0, UINT64_MAX, windowLog, base);
    EXPECT_EQ(twice.fed.code(), zstd::kCorrupt) << name << " twice";
    EXPECT_TRUE(twice.output.substr(0, target.size()) == target) << name << " twice";
    Decoded none = Decode(patch, 0, UINT64_MAX, windowLog);
    EXPECT_EQ(none.fed.code(), zstd::kCorrupt) << name << " with no prefix";
    // The command's patch has a checksum: the wrong prefix is kCorrupt. Ours has none: it decodes
    // to other bytes, which the caller's hash refuses.
    Decoded wrong = Decode(patch, 0, UINT64_MAX, windowLog, other);
    EXPECT_FALSE(wrong.finished.ok() && wrong.output == target) << name << " with the wrong prefix";
    if (std::string(name) == "theirs") {
      EXPECT_EQ(wrong.finished.code(), zstd::kCorrupt);
    }
  }
}

}  // namespace
