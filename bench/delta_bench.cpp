// Patches between real releases of npm libraries (platform/net/zstd.h: a level-19 frame made with the
// previous release's file as its prefix, as a publisher writes it) against bsdiff, the reference for
// binary patches. The releases are fetched with npm (`npm pack NAME@VERSION` into a private folder
// of this run, removed at its end) and the library's main distributed file taken out of each tarball
// with tar. For each pair of releases, consecutive patch releases and a minor one per library:
//
// - bytes: the whole new file by `gzip -9 -n` and by `zstd -19`, `bsdiff OLD NEW PATCH` and our
//   patch, made with compress(level 19, the file's size, prefix = the old file, a window of the
//   smallest power of two that covers both files, 2^10 to 2^27);
// - the time to apply: our decoder in this process (Decoder::begin with maxOutput = the file's size,
//   maxWindowLog = 27 and the old file as its prefix, into memory), against `bspatch OLD OUT PATCH`
//   as a process; and our apply as a process too (this program's --apply mode, the same decoder
//   writing a file as bspatch does), so that one comparison is process against process; for
//   reference, our patch applied by `zstd -d --patch-from=OLD` (the format, without the network
//   library that our process opens). The processes run in turn in each round, the in-process decode
//   before them; each figure is the median of its rounds;
// - the peak memory to apply: each child's ru_maxrss (wait4), ours as a process against bspatch.
//
// Every patch is checked to give the new file's bytes (ours by our decoder, in this process and as a
// process, and by zstd -d; bsdiff's by bspatch): a pair that does not is an error and the run fails.
//
// The table gets the median and the worst of ours over bsdiff, the median of ours over gzip -9 (the
// goals), and the apply time and memory ratios (no goals: see docs/benchmarks.md); stdout gets a
// table of every pair; a data file (--plot=FILE; without it delta_sizes.dat beside this program,
// unless --quick) gets every pair's sizes for scripts/delta_sizes.gnuplot. When the npm registry
// cannot be reached (or npm is not installed) the run says so and ends with status 0 and no rows, so
// that the quick run passes offline.
//
// delta_bench [--quick] [--rounds=N] [--plot=FILE] [--table=FILE]   (--rounds: 15; --quick: one
//   library, one pair, one round)
// delta_bench --apply BASE PATCH OUT [SIZE]   (applies our PATCH made against BASE into OUT, at most
//   SIZE bytes, no bound without it; status 0 when it did)
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "platform/net/zstd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The decoder's cap on a patch's window, as a device sets it, and the bounds of the window a
// publisher gives a patch.
constexpr int kMaxWindowLog = 27;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- The libraries and their releases

struct Pair {
  const char* from;
  const char* to;
};

struct Library {
  const char* name;
  const char* member;  // the main distributed file, inside the tarball's package/ folder
  std::vector<Pair> pairs;
};

// Consecutive patch releases (x.y.z to x.y.z+1) and one minor release (the last x.y to the first
// x.y+1) of each library whose main distributed file is one large script, unminified or minified. The
// first pair is the quick run's.
const std::vector<Library>& libraries() {
  static const std::vector<Library> all = {
      {"jquery", "dist/jquery.js", {{"3.7.0", "3.7.1"}, {"3.6.3", "3.6.4"}, {"3.6.4", "3.7.0"}}},
      {"vue", "dist/vue.global.js", {{"3.4.37", "3.4.38"}, {"3.5.12", "3.5.13"}, {"3.4.38", "3.5.0"}}},
      {"react-dom",
       "umd/react-dom.production.min.js",
       {{"17.0.1", "17.0.2"}, {"18.3.0", "18.3.1"}, {"18.2.0", "18.3.0"}}},
      {"three", "build/three.module.js", {{"0.160.0", "0.160.1"}, {"0.160.1", "0.161.0"}}},
      {"lodash", "lodash.js", {{"4.17.20", "4.17.21"}, {"4.16.6", "4.17.0"}}},
      {"moment", "moment.js", {{"2.29.3", "2.29.4"}, {"2.30.0", "2.30.1"}, {"2.29.4", "2.30.0"}}},
      {"d3", "dist/d3.js", {{"7.8.4", "7.8.5"}, {"7.8.5", "7.9.0"}}},
      {"axios", "dist/axios.js", {{"1.6.7", "1.6.8"}, {"1.6.8", "1.7.0"}}},
  };
  return all;
}

// "patch" when both versions share major.minor, "minor" else.
std::string kindOf(const Pair& pair) {
  auto majorMinor = [](const std::string& version) { return version.substr(0, version.rfind('.')); };
  return majorMinor(pair.from) == majorMinor(pair.to) ? "patch" : "minor";
}

// --- Files and processes

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t fileSize(const std::string& path) { return static_cast<size_t>(fs::file_size(path)); }

struct Child {
  int status = -1;  // the exit status; -1 when it did not exit, 127 when it could not be started
  double ms = 0;    // from the spawn to the end of wait4
  double maxRssKiB = 0;
};

struct Io {
  std::string cwd;                // empty: this process's
  std::string out = "/dev/null";  // the child's standard output
  std::string err = "/dev/null";  // and its standard error
};

// Starts `argv` (looked up on PATH) with no standard input, and waits for it.
Child spawnAndWait(const std::vector<std::string>& argv, const Io& io) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!io.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, io.cwd.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  pid_t pid = 0;
  auto start = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    child.status = 127;
  } else {
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    child.ms = msSince(start);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child.maxRssKiB = static_cast<double>(usage.ru_maxrss);
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// The children are started by a small process forked at the start of main, not by this one: a child's
// ru_maxrss is at least what the process that started it held (fork copies the counters of its
// memory, and exec keeps the peak of the memory it replaces, the parent's own under vfork), so a
// child of this process, which holds the releases, would report this process's peak rather than its
// own. The spawner's own memory is a few hundred KiB, below that of any program.
class Spawner {
 public:
  Spawner() {
    int requests[2], answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make the spawner's pipes");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork the spawner");
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
      _exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
  }
  ~Spawner() {
    ::close(requests_);
    ::close(answers_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  Child run(const std::vector<std::string>& argv, const Io& io) {
    std::vector<std::string> message = {io.cwd, io.out, io.err};
    message.insert(message.end(), argv.begin(), argv.end());
    std::string bytes;
    for (const std::string& part : message) bytes += part + '\0';
    uint64_t size = bytes.size();
    Child child;
    if (!writeAll(requests_, &size, sizeof size) || !writeAll(requests_, bytes.data(), bytes.size()) ||
        !readAll(answers_, &child, sizeof child))
      throw std::runtime_error("the spawner has gone");
    return child;
  }

 private:
  static bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool readAll(int fd, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      ssize_t n = ::read(fd, at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // The spawner's loop: a request is its size, then cwd, out, err and the arguments, each ending in
  // NUL; the answer is the Child.
  static void serve(int requests, int answers) {
    for (;;) {
      uint64_t size = 0;
      if (!readAll(requests, &size, sizeof size)) return;
      std::string bytes(size, '\0');
      if (!readAll(requests, bytes.data(), bytes.size())) return;
      std::vector<std::string> parts;
      for (size_t at = 0; at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        parts.push_back(bytes.substr(at, end - at));
        at = end + 1;
      }
      if (parts.size() < 4) return;
      Io io{parts[0], parts[1], parts[2]};
      Child child = spawnAndWait(std::vector<std::string>(parts.begin() + 3, parts.end()), io);
      if (!writeAll(answers, &child, sizeof child)) return;
    }
  }
  pid_t pid_ = -1;
  int requests_ = -1, answers_ = -1;
};

Spawner* spawner = nullptr;  // main's, made before anything else

// Runs `argv` (looked up on PATH) with no standard input and waits for it, through the spawner.
Child run(const std::vector<std::string>& argv, const Io& io = {}) { return spawner->run(argv, io); }

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= folders.size()) {
    size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(at, end - at);
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The last line of a child's standard error, for a message.
std::string lastLine(const std::string& path) {
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    return "";
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// What npm's standard error says went wrong: the line that gives the reason (npm's last line only
// names its log), else its first.
std::string npmReason(const std::string& path) {
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    return "";
  }
  std::string first;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first.empty()) first = line;
    if (line.find("reason") != std::string::npos || line.find("404") != std::string::npos) return line;
  }
  return first;
}

// --- Our patch

// The smallest power of two that covers the base and the file, from 2^10 to 2^27.
std::string makePatch(const std::string& base, const std::string& file) {
  Result<std::string> patch = zstd::compress(
      file, 19, base, zstd::windowLogFor(uint64_t(base.size()) + file.size(), kMaxWindowLog).value_or(kMaxWindowLog));
  if (!patch.ok()) throw std::runtime_error("our patch cannot be made: " + patch.status().message());
  return *patch;
}

// Applies `patch` against `base`, each piece of the file to `sink`, at most `maxOutput` bytes.
Status applyPatch(std::string_view base, std::string_view patch, uint64_t maxOutput, zstd::Decoder::Sink sink) {
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(maxOutput, kMaxWindowLog, std::move(sink), base);
  if (!decoder.ok()) return decoder.status();
  Status fed = decoder->feed(reinterpret_cast<const uint8_t*>(patch.data()), patch.size());
  if (!fed.ok()) return fed;
  return decoder->finish();
}

// A file mapped read-only for the life of the object, as a device holds the base it patches.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) throw std::runtime_error("cannot open " + path);
    size_ = static_cast<size_t>(info.st_size);
    if (size_ > 0) {
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error("cannot map " + path);
      }
      data_ = static_cast<const char*>(at);
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// `delta_bench --apply BASE PATCH OUT [SIZE]`: what a device does with a patch, as a process.
int applyMain(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s --apply BASE PATCH OUT [SIZE]\n", argv[0]);
    return 64;
  }
  try {
    Mapped base(argv[2]), patch(argv[3]);
    uint64_t maxOutput = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : UINT64_MAX;
    int fd = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::string("cannot write ") + argv[4]);
    Status done = applyPatch(base.view(), patch.view(), maxOutput, [fd](const uint8_t* data, size_t size) {
      while (size > 0) {
        ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return Status::Error(std::string("cannot write the file: ") + std::strerror(errno));
        data += wrote;
        size -= static_cast<size_t>(wrote);
      }
      return Status::OK();
    });
    if (::close(fd) != 0 && done.ok()) done = Status::Error("cannot close the file");
    if (!done.ok()) {
      std::fprintf(stderr, "delta_bench --apply: %s\n", done.message().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delta_bench --apply: %s\n", e.what());
    return 1;
  }
  return 0;
}

// --- Fetching releases

class Releases {
 public:
  explicit Releases(std::string folder) : folder_(std::move(folder)) { fs::create_directories(folder_ + "/tarballs"); }

  // Whether the registry answers; the reason when it does not.
  std::optional<std::string> unreachable() {
    if (!onPath("npm")) return "npm is not installed (it comes with Node.js)";
    std::string err = folder_ + "/npm-view.err";
    Child child = run(npmCommand({"view", "jquery@3.7.1", "version", "--fetch-retries=0", "--fetch-timeout=30000"}),
                      {folder_, folder_ + "/npm-view.out", err});
    if (child.status == 0) return std::nullopt;
    return "`npm view jquery@3.7.1 version` failed: " + npmReason(err);
  }

  // The text of `member` in the tarball of `name`@`version`.
  std::string file(const std::string& name, const std::string& version, const std::string& member) {
    const std::string key = name + "@" + version;
    if (auto held = files_.find(key); held != files_.end()) return held->second;
    const std::string err = folder_ + "/npm-pack.err";
    Child packed = run(npmCommand({"pack", key, "--pack-destination", folder_ + "/tarballs", "--silent"}),
                       {folder_, "/dev/null", err});
    const std::string tarball = folder_ + "/tarballs/" + name + "-" + version + ".tgz";
    if (packed.status != 0 || !fs::is_regular_file(tarball))
      throw std::runtime_error("npm pack " + key + " failed: " + npmReason(err));
    const std::string into = folder_ + "/files/" + name + "-" + version;
    fs::create_directories(into);
    Child extracted = run({"tar", "-xzf", tarball, "-C", into, "package/" + member}, {"", "/dev/null", err});
    if (extracted.status != 0)
      throw std::runtime_error("tar cannot take package/" + member + " out of " + key + ": " + lastLine(err));
    fs::remove(tarball);
    return files_[key] = readFile(into + "/package/" + member);
  }

 private:
  // npm's cache goes in the private folder too: nothing is written outside it.
  std::vector<std::string> npmCommand(std::vector<std::string> args) const {
    args.insert(args.begin(), "npm");
    for (const char* quiet : {"--no-update-notifier", "--no-fund", "--no-audit"}) args.push_back(quiet);
    args.push_back("--cache=" + folder_ + "/npm-cache");
    return args;
  }
  std::string folder_;
  std::map<std::string, std::string> files_;
};

// --- Measuring a pair

struct Measured {
  std::string library, from, to, kind, member;
  size_t oldBytes = 0, newBytes = 0, gzip = 0, zstd19 = 0, bsdiff = 0, ours = 0;
  int windowLog = 0;
  double oursMakeMs = 0, bsdiffMakeMs = 0;
  double oursInProcessMs = 0, oursProcessMs = 0, bspatchMs = 0, zstdMs = 0;
  double oursRssKiB = 0, bspatchRssKiB = 0, zstdRssKiB = 0;
  std::string label() const { return library + " " + from + "-" + to; }
};

void require(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

Measured measure(const std::string& self, const std::string& folder, const Library& library, const Pair& pair,
                 const std::string& oldText, const std::string& newText, int rounds) {
  Measured m;
  m.library = library.name;
  m.from = pair.from;
  m.to = pair.to;
  m.kind = kindOf(pair);
  m.member = library.member;
  m.oldBytes = oldText.size();
  m.newBytes = newText.size();
  const std::string stem = folder + "/" + library.name + "-" + pair.from + "-" + pair.to;
  const std::string oldPath = stem + ".old", newPath = stem + ".new";
  bench::WriteFile(oldPath, oldText);
  bench::WriteFile(newPath, newText);
  const std::string err = stem + ".err";

  require(run({"gzip", "-9", "-n", "-c", newPath}, {"", stem + ".gz", err}).status == 0,
          "gzip -9 fails on " + m.label() + ": " + lastLine(err));
  m.gzip = fileSize(stem + ".gz");
  require(run({"zstd", "-q", "-19", "-c", newPath}, {"", stem + ".zst", err}).status == 0,
          "zstd -19 fails on " + m.label() + ": " + lastLine(err));
  m.zstd19 = fileSize(stem + ".zst");

  auto start = Clock::now();
  const std::string ours = makePatch(oldText, newText);
  m.oursMakeMs = msSince(start);
  m.ours = ours.size();
  m.windowLog = zstd::windowLogFor(uint64_t(oldText.size()) + newText.size(), kMaxWindowLog).value_or(kMaxWindowLog);
  const std::string oursPath = stem + ".ours";
  bench::WriteFile(oursPath, ours);
  const std::string bsdiffPath = stem + ".bsdiff";
  Child made = run({"bsdiff", oldPath, newPath, bsdiffPath}, {"", "/dev/null", err});
  require(made.status == 0, "bsdiff fails on " + m.label() + ": " + lastLine(err));
  m.bsdiffMakeMs = made.ms;
  m.bsdiff = fileSize(bsdiffPath);

  // Every patch gives the new file, by every way it is applied here.
  std::string applied;
  applied.reserve(newText.size());
  auto inProcess = [&] {
    applied.clear();
    Status done = applyPatch(oldText, ours, newText.size(), [&](const uint8_t* data, size_t size) {
      applied.append(reinterpret_cast<const char*>(data), size);
      return Status::OK();
    });
    require(done.ok() && applied == newText, "our patch of " + m.label() + " does not give the new file" +
                                                 (done.ok() ? std::string() : ": " + done.message()));
  };
  const std::string oursOut = stem + ".ours.out", bspatchOut = stem + ".bspatch.out";
  auto oursProcess = [&] {
    Child child =
        run({self, "--apply", oldPath, oursPath, oursOut, std::to_string(newText.size())}, {"", "/dev/null", err});
    require(child.status == 0 && readFile(oursOut) == newText,
            "our patch of " + m.label() + " applied by --apply does not give the new file: " + lastLine(err));
    fs::remove(oursOut);
    return child;
  };
  auto bspatch = [&] {
    Child child = run({"bspatch", oldPath, bspatchOut, bsdiffPath}, {"", "/dev/null", err});
    require(child.status == 0 && readFile(bspatchOut) == newText,
            "bsdiff's patch of " + m.label() + " applied by bspatch does not give the new file: " + lastLine(err));
    fs::remove(bspatchOut);
    return child;
  };
  // For reference, our patch applied by the zstd command: the same format, by a program that does not
  // open the network library (all of which our process maps, for the decoder in it).
  const std::string zstdOut = stem + ".zstd.out";
  auto zstdProcess = [&] {
    Child child =
        run({"zstd", "-q", "-d", "-f", "--patch-from=" + oldPath, oursPath, "-o", zstdOut}, {"", "/dev/null", err});
    require(child.status == 0 && readFile(zstdOut) == newText,
            "our patch of " + m.label() + " applied by zstd -d does not give the new file: " + lastLine(err));
    fs::remove(zstdOut);
    return child;
  };
  inProcess();  // the library opened, the files in the page cache
  oursProcess();
  bspatch();
  zstdProcess();

  // The processes in turn, each round starting with the next one.
  const std::function<Child()> sides[] = {oursProcess, bspatch, zstdProcess};
  std::vector<double> inProcessMs, ms[3], rss[3];
  for (int round = 0; round < rounds; ++round) {
    start = Clock::now();
    inProcess();
    inProcessMs.push_back(msSince(start));
    for (int turn = 0; turn < 3; ++turn) {
      int side = (round + turn) % 3;
      Child child = sides[side]();
      ms[side].push_back(child.ms);
      rss[side].push_back(child.maxRssKiB);
    }
  }
  m.oursInProcessMs = bench::Median(inProcessMs);
  m.oursProcessMs = bench::Median(ms[0]);
  m.bspatchMs = bench::Median(ms[1]);
  m.zstdMs = bench::Median(ms[2]);
  m.oursRssKiB = bench::Median(rss[0]);
  m.bspatchRssKiB = bench::Median(rss[1]);
  m.zstdRssKiB = bench::Median(rss[2]);
  for (const char* suffix : {".old", ".new", ".gz", ".zst", ".ours", ".bsdiff", ".err"}) fs::remove(stem + suffix);
  return m;
}

// --- Reporting

std::string fixed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void printPairs(const std::vector<Measured>& pairs) {
  std::printf("%-26s %-5s %8s %8s %8s %7s %7s %7s %7s %8s %8s %8s %8s %8s %8s %8s\n", "pair", "kind", "new", "gzip -9",
              "zstd -19", "bsdiff", "ours", "/bsdiff", "/gzip", "ours in", "ours out", "bspatch", "zstd -d", "rss ours",
              "rss bsp", "rss zstd");
  for (const Measured& m : pairs)
    std::printf("%-26s %-5s %8zu %8zu %8zu %7zu %7zu %7.3f %7.4f %8s %8s %8s %8s %8s %8s %8s\n", m.label().c_str(),
                m.kind.c_str(), m.newBytes, m.gzip, m.zstd19, m.bsdiff, m.ours, double(m.ours) / double(m.bsdiff),
                double(m.ours) / double(m.gzip), bench::FormatMilliseconds(m.oursInProcessMs).c_str(),
                bench::FormatMilliseconds(m.oursProcessMs).c_str(), bench::FormatMilliseconds(m.bspatchMs).c_str(),
                bench::FormatMilliseconds(m.zstdMs).c_str(), bench::FormatMebibytes(m.oursRssKiB / 1024).c_str(),
                bench::FormatMebibytes(m.bspatchRssKiB / 1024).c_str(),
                bench::FormatMebibytes(m.zstdRssKiB / 1024).c_str());
  std::printf(
      "(bytes: the new file, whole by gzip -9 -n and zstd -19, the patches of bsdiff and ours; ours over bsdiff and "
      "over gzip -9;\n apply time, median: ours in this process, ours as a process (--apply), bspatch, and our patch "
      "by zstd -d --patch-from; peak memory of those processes)\n");
}

void writePlotData(const std::string& path, const std::vector<Measured>& pairs) {
  std::string text = "# pair kind new_bytes gzip9 zstd19 bsdiff ours (scripts/delta_sizes.gnuplot draws it)\n";
  for (const Measured& m : pairs)
    text += m.library + ":" + m.from + "-" + m.to + " " + m.kind + " " + std::to_string(m.newBytes) + " " +
            std::to_string(m.gzip) + " " + std::to_string(m.zstd19) + " " + std::to_string(m.bsdiff) + " " +
            std::to_string(m.ours) + "\n";
  bench::WriteFile(path, text);
}

struct Extreme {
  double ratio;
  std::string label;
};

template <typename Of>
Extreme worst(const std::vector<Measured>& pairs, Of of) {
  Extreme found{-1, ""};
  for (const Measured& m : pairs)
    if (of(m) > found.ratio) found = {of(m), m.label()};
  return found;
}

template <typename Of>
std::vector<double> each(const std::vector<Measured>& pairs, Of of) {
  std::vector<double> values;
  for (const Measured& m : pairs) values.push_back(of(m));
  return values;
}

std::vector<bench::Row> rowsOf(const std::vector<Measured>& pairs) {
  const std::string over = " (" + std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair)" : " pairs)");
  auto oursOverBsdiff = [](const Measured& m) { return double(m.ours) / double(m.bsdiff); };
  auto oursOverGzip = [](const Measured& m) { return double(m.ours) / double(m.gzip); };
  auto oursOverZstd = [](const Measured& m) { return double(m.ours) / double(m.zstd19); };
  auto inOverBspatch = [](const Measured& m) { return m.oursInProcessMs / m.bspatchMs; };
  auto outOverBspatch = [](const Measured& m) { return m.oursProcessMs / m.bspatchMs; };
  auto rssOverBspatch = [](const Measured& m) { return m.oursRssKiB / m.bspatchRssKiB; };
  auto zstdOverBspatch = [](const Measured& m) { return m.zstdMs / m.bspatchMs; };
  auto zstdRssOverBspatch = [](const Measured& m) { return m.zstdRssKiB / m.bspatchRssKiB; };
  auto medianBytes = [&](size_t Measured::*field) {
    return fixed(bench::Median(each(pairs, [field](const Measured& m) { return double(m.*field); })), "%.0f B");
  };
  auto medianMs = [&](double Measured::*field) {
    return bench::FormatMilliseconds(bench::Median(each(pairs, [field](const Measured& m) { return m.*field; })));
  };
  auto medianMiB = [&](double Measured::*field) {
    return bench::FormatMebibytes(bench::Median(each(pairs, [field](const Measured& m) { return m.*field; })) / 1024);
  };

  std::vector<bench::Row> rows;
  const double sizeMedian = bench::Median(each(pairs, oursOverBsdiff));
  rows.push_back({"patch between releases, size, median of ours/bsdiff" + over, medianBytes(&Measured::ours),
                  "bsdiff: " + medianBytes(&Measured::bsdiff), fixed(sizeMedian, "%.3fx"), "<= 1.00x",
                  sizeMedian <= 1.0});
  const Extreme sizeWorst = worst(pairs, oursOverBsdiff);
  rows.push_back({"patch between releases, size, worst of ours/bsdiff (" + sizeWorst.label + ")", "", "",
                  fixed(sizeWorst.ratio, "%.3fx"), "<= 1.50x", sizeWorst.ratio <= 1.5});
  const double gzipMedian = bench::Median(each(pairs, oursOverGzip));
  rows.push_back({"patch between releases, size, median of ours/gzip -9 of the new file" + over,
                  medianBytes(&Measured::ours), "gzip -9: " + medianBytes(&Measured::gzip), fixed(gzipMedian, "%.4fx"),
                  "<= 0.08x", gzipMedian <= 0.08});
  rows.push_back({"  ... median of ours/zstd -19 of the new file", medianBytes(&Measured::ours),
                  "zstd -19: " + medianBytes(&Measured::zstd19),
                  fixed(bench::Median(each(pairs, oursOverZstd)), "%.4fx"), "(for reference)", std::nullopt});
  rows.push_back({"patch apply, time, median of ours in the process/bspatch" + over,
                  medianMs(&Measured::oursInProcessMs), "bspatch: " + medianMs(&Measured::bspatchMs),
                  bench::FormatRatio(bench::Median(each(pairs, inOverBspatch))), "(no goal)", std::nullopt});
  const double processMedian = bench::Median(each(pairs, outOverBspatch));
  rows.push_back({"patch apply, time, median of ours as a process/bspatch" + over, medianMs(&Measured::oursProcessMs),
                  "bspatch: " + medianMs(&Measured::bspatchMs), bench::FormatRatio(processMedian), "(no goal)",
                  std::nullopt});
  rows.push_back({"  ... our patch by zstd -d --patch-from/bspatch", medianMs(&Measured::zstdMs),
                  "bspatch: " + medianMs(&Measured::bspatchMs),
                  bench::FormatRatio(bench::Median(each(pairs, zstdOverBspatch))), "(for reference)", std::nullopt});
  const double rssMedian = bench::Median(each(pairs, rssOverBspatch));
  rows.push_back({"patch apply, peak memory, median of ours as a process/bspatch" + over,
                  medianMiB(&Measured::oursRssKiB), "bspatch: " + medianMiB(&Measured::bspatchRssKiB),
                  bench::FormatRatio(rssMedian), "(no goal)", std::nullopt});
  const Extreme rssWorst = worst(pairs, rssOverBspatch);
  rows.push_back({"  ... worst of ours/bspatch (" + rssWorst.label + ")", "", "", bench::FormatRatio(rssWorst.ratio),
                  "(no goal)", std::nullopt});
  rows.push_back({"  ... our patch by zstd -d --patch-from/bspatch", medianMiB(&Measured::zstdRssKiB),
                  "bspatch: " + medianMiB(&Measured::bspatchRssKiB),
                  bench::FormatRatio(bench::Median(each(pairs, zstdRssOverBspatch))), "(for reference)", std::nullopt});
  return rows;
}

struct Options {
  bool quick = false;
  int rounds = 15;
  std::string plot;  // empty: none
};

Options parseArguments(int argc, char** argv) {
  Options options;
  bool plotGiven = false;
  for (char* arg : bench::TakeTableArgument(argc, argv)) {
    if (std::strcmp(arg, "--quick") == 0) {
      options.quick = true;
    } else if (std::strncmp(arg, "--rounds=", 9) == 0) {
      options.rounds = std::max(1, std::atoi(arg + 9));
    } else if (std::strncmp(arg, "--plot=", 7) == 0) {
      options.plot = arg + 7;
      plotGiven = true;
    } else if (arg != argv[0]) {
      std::fprintf(stderr, "usage: %s [--quick] [--rounds=N] [--plot=FILE] [--table=FILE]\n", argv[0]);
      std::exit(64);
    }
  }
  if (options.quick) options.rounds = 1;
  if (!plotGiven && !options.quick) options.plot = bench::ExecutableFolder() + "/delta_sizes.dat";
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--apply") == 0) return applyMain(argc, argv);
  const Options options = parseArguments(argc, argv);
  try {
    Spawner children;
    spawner = &children;
    for (const char* tool : {"bsdiff", "bspatch", "gzip", "zstd", "tar"})
      require(onPath(tool), std::string(tool) + " is not installed (scripts/install-deps.sh installs it)");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    bench::Container container("delta");
    Releases releases(container.dataHome() + "/releases");
    if (std::optional<std::string> why = releases.unreachable()) {
      std::printf(
          "delta_bench: the npm registry cannot be reached, so no release is fetched and no row is "
          "written (%s)\n",
          why->c_str());
      if (!options.plot.empty()) writePlotData(options.plot, {});  // nothing to draw, not the last run's pairs
      return 0;
    }
    std::vector<Measured> pairs;
    for (const Library& library : libraries()) {
      for (const Pair& pair : library.pairs) {
        std::fprintf(stderr, "delta_bench: %s %s to %s ...\n", library.name, pair.from, pair.to);
        const std::string oldText = releases.file(library.name, pair.from, library.member);
        const std::string newText = releases.file(library.name, pair.to, library.member);
        pairs.push_back(measure(self, container.dataHome(), library, pair, oldText, newText, options.rounds));
        if (options.quick) break;
      }
      if (options.quick) break;
    }
    printPairs(pairs);
    const Child idle = run({"true"});
    std::printf("(the peak memory of a process that does nothing, /bin/true, started the same way: %s)\n",
                bench::FormatMebibytes(idle.maxRssKiB / 1024).c_str());
    std::printf("\n");
    std::vector<bench::Row> rows = rowsOf(pairs);
    for (const bench::Row& row : rows)
      std::printf("%-78s %-12s %-22s %s\n", row.figure.c_str(), row.project.c_str(), row.baseline.c_str(),
                  row.ratio.c_str());
    if (!options.plot.empty()) writePlotData(options.plot, pairs);
    bench::AppendRows(rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "delta_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
