// zstd (platform/net/zstd.h) against the zstd command on real JavaScript files that Debian ships: the
// size of our level-19 frame against `zstd -19` of the same file (whose frame carries a 4-byte
// checksum that ours leaves to the release's SHA-256), and the time our decoder takes over the
// command's frame, from memory to a sink that drops the bytes, against `zstd -d -c FRAME > /dev/null`
// (a process of its own, the frame in the page cache) on the same frame, in turn, each side's
// figure the median of its rounds; for reference, the same against libzstd's one-shot decode of the
// frame into memory in this process (the library's own speed, no process, no streaming), timed in the
// same rounds. A file that is not installed is left out.
//
// compress_bench [--quick] [--rounds=N] [--table=FILE]   (--rounds: 15; --quick: 1 round, and the time
// rows have no verdict)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "platform/net/zstd.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The files, from the Debian packages libjs-three, libjs-d3, libjs-lodash, libjs-jquery,
// libjs-underscore and libjs-pdf.
const std::pair<const char*, const char*> kFiles[] = {
    {"three", "/usr/share/javascript/three/three.js"},
    {"three.min", "/usr/share/javascript/three/three.min.js"},
    {"d3", "/usr/share/javascript/d3/d3.js"},
    {"lodash", "/usr/share/javascript/lodash/lodash.js"},
    {"jquery", "/usr/share/javascript/jquery/jquery.js"},
    {"underscore", "/usr/share/javascript/underscore/underscore.js"},
    {"pdf", "/usr/share/javascript/pdf/build/pdf.js"},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The exit status of `argv`, its standard output to the file `out`: the program alone, no shell.
int runProcess(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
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

// Our decoding of `frame`, whole; the process ends when it fails or gives other than `size` bytes.
void decode(const std::string& frame, size_t size) {
  uint64_t received = 0;
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(size, zstd::kWholeFileWindowLog, [&](const uint8_t*, size_t n) {
    received += n;
    return Status::OK();
  });
  Status done =
      decoder.ok() ? decoder->feed(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()) : decoder.status();
  if (done.ok()) done = decoder->finish();
  if (!done.ok() || received != size) {
    std::fprintf(stderr, "compress_bench: our decoder fails: %s\n", done.message().c_str());
    std::exit(1);
  }
}

std::string kib(size_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f KiB", double(bytes) / 1024);
  return text;
}

std::string bytesOf(size_t bytes) { return std::to_string(bytes) + " B"; }

// Sizes differ by a few bytes in a hundred thousand: four places.
std::string fineRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4fx", ratio);
  return text;
}

std::pair<bool, int> parseArguments(int argc, char** argv) {
  bool quick = false;
  int rounds = 15;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0)
      quick = true;
    else if (std::strncmp(arg, "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(arg + 9));
  }
  return {quick, quick ? 1 : rounds};
}

}  // namespace

int main(int argc, char** argv) {
  const auto [quick, rounds] = parseArguments(argc, argv);
  bench::Container container("compress");
  std::vector<bench::Row> rows;
  for (const auto& [name, path] : kFiles) {
    if (!std::filesystem::is_regular_file(path)) {
      std::fprintf(stderr, "compress_bench: %s is not installed; left out\n", path);
      continue;
    }
    const std::string text = readFile(path);
    const std::string label =
        std::string(name) + " (" + std::filesystem::path(path).filename().string() + ", " + kib(text.size()) + ")";
    Result<std::string> ours = zstd::compress(text, 19);
    if (!ours.ok()) {
      std::fprintf(stderr, "compress_bench: %s\n", ours.status().message().c_str());
      return 1;
    }
    const std::string frameFile = container.dataHome() + "/" + name + ".zst";
    if (runProcess({"zstd", "-q", "-19", "-c", path}, frameFile) != 0) {
      std::fprintf(stderr, "compress_bench: zstd -19 fails on %s\n", path);
      return 1;
    }
    const std::string theirs = readFile(frameFile);
    const double sizeRatio = double(ours->size()) / double(theirs.size());
    rows.push_back({"zstd level 19, size, " + label, bytesOf(ours->size()), "zstd -19: " + bytesOf(theirs.size()),
                    fineRatio(sizeRatio), "<= 1.00x", std::optional<bool>(sizeRatio <= 1.0)});

    decode(theirs, text.size());  // the library opened, the page cache warm
    std::vector<double> ourTimes, theirTimes, oneShotTimes;
    std::string into(text.size(), '\0');
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      decode(theirs, text.size());
      ourTimes.push_back(msSince(start));
      start = Clock::now();
      if (runProcess({"zstd", "-q", "-d", "-c", frameFile}, "/dev/null") != 0) return 1;
      theirTimes.push_back(msSince(start));
      start = Clock::now();
      size_t made = ZSTD_decompress(into.data(), into.size(), theirs.data(), theirs.size());
      oneShotTimes.push_back(msSince(start));
      if (made != text.size()) return 1;
    }
    const double ourMs = bench::Median(ourTimes), theirMs = bench::Median(theirTimes);
    const double oneShotMs = bench::Median(oneShotTimes);
    rows.push_back({"zstd decode, time, " + label, bench::FormatMilliseconds(ourMs),
                    "zstd -d -c > /dev/null: " + bench::FormatMilliseconds(theirMs),
                    bench::FormatRatio(ourMs / theirMs), "<= 1.00x",
                    quick ? std::nullopt : std::optional<bool>(ourMs <= theirMs)});
    rows.push_back({"  ... against libzstd's one-shot decode in this process", bench::FormatMilliseconds(ourMs),
                    "ZSTD_decompress: " + bench::FormatMilliseconds(oneShotMs), bench::FormatRatio(ourMs / oneShotMs),
                    "(for reference)", std::nullopt});
  }
  for (const bench::Row& row : rows)
    std::printf("%-62s %-12s %-34s %s\n", row.figure.c_str(), row.project.c_str(), row.baseline.c_str(),
                row.ratio.c_str());
  bench::AppendRows(rows);
  return 0;
}
