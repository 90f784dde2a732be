// Assembling a release's bundle folder (release_assembly) against a real HTTP server on the loopback
// address: what the device holds is copied and only the rest fetched, as its zstd form or as it is;
// every bad file, bad path, full disk and cut connection has its own code, leaves nothing under the
// folder's name and no other folder changed; a cut fetch is resumed from the bytes it kept.
#include "bundle_update/install/release_assembly.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include "bundle_update/install/bundle_installer.h"
#include "platform/net/zstd.h"
#include "tests/net/test_server.h"
#include "tests/support/bundle_record.h"
#include "tests/support/package_test.h"
#include "tests/support/sha256_hex.h"

namespace {

namespace fs = std::filesystem;
using release_state::Transfer;

// Text-like bytes that zstd shrinks to about half: letters from a small alphabet, by seed.
std::string bytesOf(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char('a' + random() % 16);
  return bytes;
}

std::string zstdOf(const std::string& bytes) {
  Result<std::string> compressed = zstd::compress(bytes, 19);
  EXPECT_TRUE(compressed.ok()) << compressed.status().message();
  return compressed.ok() ? *compressed : std::string();
}

release::File fileOf(const std::string& path, const std::string& bytes, std::optional<uint64_t> zstdSize = {}) {
  release::File f;
  f.path = path;
  f.sha256 = Sha256Hex(bytes);
  f.size = bytes.size();
  f.zstdSize = zstdSize;
  return f;
}

// Every regular file under `folder`, by its path there; a link or a special file as "<special>".
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
    fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    std::string relative = fs::relative(it->path(), folder).string();
    tree[relative] = fs::is_regular_file(st) ? TempContainer::readFile(it->path()) : "<special>";
  }
  return tree;
}

// The bit flipped of the byte at `at` of the file `path`, in place.
void flipByte(const std::string& path, size_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  file.seekg(std::streamoff(at));
  char c = 0;
  file.get(c);
  file.seekp(std::streamoff(at));
  file.put(char(c ^ 0x01));
}

// A file size limit stands in for a full disk: write(2) fails the same way, with SIGXFSZ ignored.
class FileLimit {
 public:
  explicit FileLimit(std::optional<rlim_t> limit) : on_(limit.has_value()) {
    if (!on_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previousAction_);
    getrlimit(RLIMIT_FSIZE, &previous_);
    struct rlimit small = previous_;
    small.rlim_cur = *limit;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileLimit() {
    if (!on_) return;
    setrlimit(RLIMIT_FSIZE, &previous_);
    sigaction(SIGXFSZ, &previousAction_, nullptr);
  }

 private:
  bool on_;
  struct rlimit previous_ {};
  struct sigaction previousAction_ {};
};

class ReleaseAssembly : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    ASSERT_GE(sodium_init(), 0);
    // The installed current folder, made by the installer as a release, and the record naming it.
    live_ = {{"index.ios.bundle", "the current bundle;\n" + bytesOf(30000, 1)},
             {"assets/logo.png", bytesOf(5000, 2)},
             {"assets/fonts/body.ttf", bytesOf(12000, 3)}};
    auto staged = bundle_installer::stage("live", false);
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    for (const auto& [path, bytes] : live_) TempContainer::writeFile((*staged)->path() + "/" + path, bytes);
    ASSERT_TRUE(bundle_installer::commit(std::move(*staged), bundle_installer::Origin::release,
                                         bundle_installer::Replace::never)
                    .ok());
    record_ = BundleRecord::installed("live", std::nullopt, 0);
    record_.store();
    builtIn_ = "the built-in bundle;\n" + bytesOf(20000, 4);
    TempContainer::writeFile(package_ + "/main.jsbundle", builtIn_);
  }

  // Serves `bytes` at files/<sha256>, and its zstd form at files/<sha256>.zst; the zstd form's size.
  uint64_t publish(const std::string& bytes) {
    std::string compressed = zstdOf(bytes);
    server_.file(plainPath(bytes), bytes);
    server_.file(plainPath(bytes) + ".zst", compressed);
    return compressed.size();
  }
  static std::string plainPath(const std::string& bytes) { return "/files/" + Sha256Hex(bytes); }

  release_assembly::Options options(std::vector<release::File> files) {
    release_assembly::Options o;
    o.filesURL = server_.url("/files/");
    o.folder = "rel";
    o.release.id = "r1";
    o.release.files = std::move(files);
    o.allowHTTP = true;
    o.timeout = std::chrono::milliseconds(3000);
    return o;
  }
  // What the device holds: the live folder's files and the built-in bundle.
  std::map<std::string, std::vector<std::string>> held() const {
    std::map<std::string, std::vector<std::string>> h;
    for (const auto& [path, bytes] : live_) h[Sha256Hex(bytes)].push_back(bundles() + "/live/" + path);
    h[Sha256Hex(builtIn_)].push_back(package_ + "/main.jsbundle");
    return h;
  }

  Result<Transfer> run(release_assembly::Options o, std::shared_ptr<release_assembly::Assembly>* handle = nullptr) {
    std::optional<Result<Transfer>> result;
    progress_.clear();
    auto assembly = release_assembly::start(
        std::move(o), [this](const bundle_install::Progress& p) { progress_.push_back(p); },
        [&result](const Result<Transfer>& r) { result = r; });
    if (handle) *handle = assembly;
    EXPECT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
    return result.value_or(Status::Coded("none", "no result"));
  }

  std::string bundles() const { return container_.documents() + "/bundles"; }
  std::string work() const { return container_.container() + "/Library/Staging/work"; }
  std::vector<std::string> entries(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The one piece of work a cut assembly kept.
  std::string keptWork() const {
    std::vector<std::string> kept = entries(work());
    EXPECT_EQ(kept.size(), 1u);
    return kept.empty() ? std::string() : work() + "/" + kept[0];
  }
  // What must never change: the installed folder, the built-in bundle, the record.
  void expectOthersUnchanged() {
    std::map<std::string, std::string> expected(live_.begin(), live_.end());
    EXPECT_EQ(treeOf(bundles() + "/live"), expected) << "the installed folder";
    EXPECT_EQ(TempContainer::readFile(package_ + "/main.jsbundle"), builtIn_);
    EXPECT_EQ(BundleRecord::stored(), record_);
    EXPECT_EQ(bundle_installer::madeBy("live"), bundle_installer::Origin::release);
  }
  void expectNothingLeft(bool kept = false) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundles() + "/rel"))) << "nothing under the folder's name";
    EXPECT_EQ(entries(bundles()), std::vector<std::string>{"live"});
    EXPECT_EQ(entries(work()).size(), kept ? 1u : 0u) << "the staging folder";
    expectOthersUnchanged();
  }
  // The folder under the name holds exactly these files.
  void expectFolder(const std::map<std::string, std::string>& files) {
    EXPECT_EQ(treeOf(bundles() + "/rel"), files);
    EXPECT_EQ(bundle_installer::madeBy("rel"), bundle_installer::Origin::release);
    EXPECT_EQ(entries(work()), std::vector<std::string>{}) << "nothing of the work stays";
    expectOthersUnchanged();
  }

  TestServer server_;
  std::map<std::string, std::string> live_;
  std::string builtIn_;
  BundleRecord record_;
  std::vector<bundle_install::Progress> progress_;
};

// Twenty files in nested folders, all but one held: in the installed folder under other paths, the
// built-in bundle, or already in the release folder's own earlier files. Only the missing one is
// fetched, once, as its zstd form.
TEST_F(ReleaseAssembly, CopiesWhatTheDeviceHoldsAndFetchesOnlyTheRest) {
  std::map<std::string, std::string> want;  // path to bytes
  std::vector<release::File> files;
  std::map<std::string, std::vector<std::string>> h = held();
  auto add = [&](const std::string& path, const std::string& bytes) {
    want[path] = bytes;
    files.push_back(fileOf(path, bytes, publish(bytes)));
  };
  add("index.ios.bundle", builtIn_);
  add("assets/logo.png", live_["assets/logo.png"]);
  add("assets/deep/er/still/font.ttf", live_["assets/fonts/body.ttf"]);
  // Sixteen more held files, in a folder the device keeps elsewhere (another release's, say).
  for (int i = 0; i < 16; ++i) {
    std::string bytes = bytesOf(1000 + size_t(i) * 700, 100 + unsigned(i));
    std::string source = container_.dataHome() + "/other/" + std::to_string(i);
    TempContainer::writeFile(source, bytes);
    h[Sha256Hex(bytes)].push_back(source);
    add("assets/img/" + std::to_string(i % 4) + "/pic" + std::to_string(i) + ".png", bytes);
  }
  const std::string missing = bytesOf(150000, 7);
  add("assets/new/data.bin", missing);
  ASSERT_EQ(files.size(), 20u);

  release_assembly::Options o = options(files);
  o.held = h;
  EXPECT_EQ(release_assembly::wireBytes(o.release, o.held), files.back().zstdSize.value());
  Result<Transfer> result = run(o);
  ASSERT_TRUE(result.ok()) << result.status().message();
  expectFolder(want);

  for (const release::File& f : files) {
    bool fetched = f.sha256 == Sha256Hex(missing);
    EXPECT_EQ(server_.hits("/files/" + f.sha256 + ".zst"), fetched ? 1 : 0) << f.path;
    EXPECT_EQ(server_.hits("/files/" + f.sha256), 0) << f.path << ": the zstd form is fetched, not the file";
  }
  const Transfer& t = *result;
  uint64_t total = 0;
  for (const auto& [path, bytes] : want) total += bytes.size();
  EXPECT_EQ(t.files, 20u);
  EXPECT_EQ(t.bytes, total);
  EXPECT_EQ(t.wire, *files.back().zstdSize);
  EXPECT_EQ(t.compressed, *files.back().zstdSize);
  EXPECT_EQ(t.compressedFiles, 1u);
  EXPECT_EQ(t.decoded, missing.size());
  EXPECT_EQ(t.reused, total - missing.size());
  EXPECT_EQ(t.reusedFiles, 19u);
  EXPECT_EQ(t.resumed, 0u);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().bytes, t.wire);
  EXPECT_EQ(progress_.back().total, std::optional<uint64_t>(t.wire));
}

// A held path that is not the file it claims is passed over, never followed or waited on, and the file
// fetched; the next path for the same hash is tried first.
TEST_F(ReleaseAssembly, AHeldFileThatIsNotRightIsPassedOverAndFetched) {
  const std::string bytes = bytesOf(40000, 9);
  const uint64_t zstdSize = publish(bytes);
  std::string damaged = bytes;
  damaged[20000] ^= 0x20;
  const std::string place = container_.dataHome() + "/held/file";
  const std::string right = container_.dataHome() + "/right";
  TempContainer::writeFile(right, bytes);
  struct Case {
    const char* what;
    std::function<void()> make;  // what is at `place`
    bool alsoRight;              // `right` is held after it
  } cases[] = {
      {"same size, other bytes", [&] { TempContainer::writeFile(place, damaged); }, false},
      {"shorter", [&] { TempContainer::writeFile(place, bytes.substr(0, 100)); }, false},
      {"a link to the right file", [&] { fs::create_symlink(right, place); }, false},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(place.c_str(), 0600), 0); }, false},
      {"a folder", [&] { fs::create_directory(place); }, false},
      {"nothing", [] {}, false},
      {"damaged, then the right file", [&] { TempContainer::writeFile(place, damaged); }, true},
  };
  int hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundles() + "/rel");
    fs::remove_all(fs::path(place).parent_path());
    fs::create_directories(fs::path(place).parent_path());
    c.make();
    release_assembly::Options o = options({fileOf("a/b/file.bin", bytes, zstdSize)});
    o.held[Sha256Hex(bytes)].push_back(place);
    if (c.alsoRight) o.held[Sha256Hex(bytes)].push_back(right);
    Result<Transfer> result = run(o);
    ASSERT_TRUE(result.ok()) << result.status().message();
    expectFolder({{"a/b/file.bin", bytes}});
    if (c.alsoRight) {
      EXPECT_EQ(server_.hits(plainPath(bytes) + ".zst"), hits) << "copied from the second path";
      EXPECT_EQ(result->reusedFiles, 1u);
      EXPECT_EQ(result->wire, 0u);
    } else {
      EXPECT_EQ(server_.hits(plainPath(bytes) + ".zst"), ++hits);
      EXPECT_EQ(result->reusedFiles, 0u);
      EXPECT_EQ(result->wire, zstdSize);
    }
    EXPECT_EQ(TempContainer::readFile(right), bytes) << "a held file is only read";
  }
}

// Two paths with one SHA-256: the file is fetched once and the second copied from the first.
TEST_F(ReleaseAssembly, TwoPathsOfOneFileFetchItOnce) {
  const std::string bytes = bytesOf(60000, 11);
  publish(bytes);
  release_assembly::Options o =
      options({fileOf("a/x.js", bytes), fileOf("b/c/x.js", bytes), fileOf("index.ios.bundle", bytes)});
  EXPECT_EQ(release_assembly::wireBytes(o.release, o.held), bytes.size());
  Result<Transfer> result = run(o);
  ASSERT_TRUE(result.ok()) << result.status().message();
  expectFolder({{"a/x.js", bytes}, {"b/c/x.js", bytes}, {"index.ios.bundle", bytes}});
  EXPECT_EQ(server_.hits(plainPath(bytes)), 1);
  EXPECT_EQ(server_.hits(plainPath(bytes) + ".zst"), 0) << "no zstd form in the manifest: none fetched";
  EXPECT_EQ(result->wire, bytes.size());
  EXPECT_EQ(result->compressed, 0u);
  EXPECT_EQ(result->files, 3u);
  EXPECT_EQ(result->bytes, 3 * bytes.size());
}

// Each bad file, path or disk fails the whole assembly with its own code, after other files were
// placed: nothing under the name, nothing in the staging folder (but what a cut fetch keeps), the
// installed folder as it was.
TEST_F(ReleaseAssembly, EachBadFileFailsWithItsCodeAndLeavesNothing) {
  // Placed before the bad file: one copied, one fetched.
  const std::string fetchedFirst = bytesOf(20000, 21);
  publish(fetchedFirst);
  const std::vector<release::File> before = {fileOf("index.ios.bundle", live_["index.ios.bundle"]),
                                             fileOf("assets/first.bin", fetchedFirst)};

  const std::string good = bytesOf(300000, 22), goodZstd = zstdOf(good);
  // A stream that decodes to four times the size the manifest gives (and is far smaller than it).
  const std::string big = std::string(200000 * 4, 'x'), bigZstd = zstdOf(big);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";

  struct Case {
    const char* what;
    std::function<std::vector<release::File>()> files;  // after `before`
    const char* code;
    std::optional<rlim_t> fileLimit = std::nullopt;
    bool kept = false;       // a cut fetch keeps its stage
    bool fetchesAny = true;  // false: refused before anything was fetched
  };
  // The file assets/bad.bin of `size` bytes and hash `sha`, whose zstd form of `zstdSize` bytes the
  // server answers with `body` (as a static file) unless the case sets its own answer.
  auto badFile = [&](uint64_t size, const std::string& sha, uint64_t zstdSize,
                     std::optional<std::string> body = std::nullopt) {
    if (body) server_.file("/files/" + sha + ".zst", *body);
    release::File f;
    f.path = "assets/bad.bin";
    f.sha256 = sha;
    f.size = size;
    f.zstdSize = zstdSize;
    return std::vector<release::File>{f};
  };
  std::string other = good;
  other[1000] = 'z';
  const std::string otherZstd = zstdOf(other), goodSha = Sha256Hex(good);
  const std::vector<Case> cases = {
      {"a corrupt zstd stream",
       [&] { return badFile(good.size(), goodSha, 32, std::string("this is not a zstd stream at all")); },
       zstd::kCorrupt},
      {"a truncated zstd stream of the manifest's length",
       [&] {
         std::string body = goodZstd.substr(0, goodZstd.size() / 2);
         return badFile(good.size(), goodSha, body.size(), body);
       },
       zstd::kTruncated},
      // The decoded file may never pass its size: a write past the limit would fail as E_NO_SPACE.
      {"a stream that decodes to more than the size",
       [&] { return badFile(200000, Sha256Hex(big.substr(0, 200000)), bigZstd.size(), bigZstd); }, zstd::kTooLarge,
       rlim_t(200000)},
      {"a zstd form of other bytes", [&] { return badFile(good.size(), goodSha, otherZstd.size(), otherZstd); },
       bundle_install::kHashMismatch},
      {"a file of other bytes, no zstd form",
       [&] {
         server_.file("/files/" + goodSha, other);
         return std::vector<release::File>{fileOf("assets/bad.bin", good)};
       },
       bundle_install::kHashMismatch},
      {"more than zstdSize, announced",
       [&] {
         server_.raw("/files/" + goodSha + ".zst", head + std::to_string(goodZstd.size()) + "\r\n\r\n" + goodZstd);
         return badFile(good.size(), goodSha, goodZstd.size() - 10);
       },
       bundle_install::kTooLarge},
      {"more than zstdSize, unannounced",
       [&] {
         server_.chunked("/files/" + goodSha + ".zst", goodZstd);
         return badFile(good.size(), goodSha, goodZstd.size() - 10);
       },
       bundle_install::kTooLarge},
      {"a 404", [&] { return badFile(good.size(), std::string(64, 'c'), goodZstd.size()); },
       bundle_install::kHTTPStatus},
      {"paths that differ in case only",
       [&] {
         return std::vector<release::File>{fileOf("assets/A.png", good), fileOf("assets/a.png", good)};
       },
       release_assembly::kAssetPath, std::nullopt, false, false},
      {"a file where a folder must be",
       [&] {
         return std::vector<release::File>{fileOf("assets/img", good), fileOf("assets/img/a.png", good)};
       },
       release_assembly::kAssetPath, std::nullopt, false, false},
      {"a path out of the folder", [&] { return std::vector<release::File>{fileOf("../up.png", good)}; },
       release_assembly::kAssetPath, std::nullopt, false, false},
      {"a full disk while fetching", [&] { return badFile(good.size(), goodSha, goodZstd.size(), goodZstd); },
       bundle_install::kNoSpace, rlim_t(100000)},
      {"a full disk while copying",
       [&] {
         std::string copied = bytesOf(300000, 24);
         TempContainer::writeFile(container_.dataHome() + "/big-held", copied);
         return std::vector<release::File>{fileOf("assets/copied.bin", copied)};
       },
       bundle_install::kNoSpace, rlim_t(100000)},
      {"a cut connection",
       [&] {
         server_.file("/files/" + goodSha + ".zst", goodZstd, true, goodZstd.size() / 3);
         return badFile(good.size(), goodSha, goodZstd.size());
       },
       bundle_install::kLost, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<release::File> files = before;
    for (release::File& f : c.files()) files.push_back(f);
    release_assembly::Options o = options(files);
    o.held = held();
    o.held[Sha256Hex(bytesOf(300000, 24))].push_back(container_.dataHome() + "/big-held");
    int hits = server_.hits(plainPath(fetchedFirst));
    std::optional<Result<Transfer>> ended;
    {
      FileLimit limit(c.fileLimit);
      ended = run(o);
    }
    const Result<Transfer>& result = *ended;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), c.code) << result.status().message();
    EXPECT_EQ(server_.hits(plainPath(fetchedFirst)), hits + (c.fetchesAny ? 1 : 0));
    expectNothingLeft(c.kept);
    if (c.kept) fs::remove_all(keptWork());
  }
}

// A cut fetch keeps its stage; the next assembly of the same checks what was placed again, asks for
// the rest of the file under way ("Range: bytes=N-") and appends it when the server answers with that
// range. Kept bytes that do not decode, or a server that sends the whole file, start that file again
// from byte 0; the assembly still completes.
TEST_F(ReleaseAssembly, ACutFetchIsResumedFromTheBytesItKept) {
  const std::string copied = live_["assets/logo.png"], plain = bytesOf(30000, 31), big = bytesOf(400000, 32);
  publish(plain);
  const std::string bigZstd = zstdOf(big);
  const std::string zstPath = plainPath(big) + ".zst";
  const size_t half = bigZstd.size() / 2;
  const std::vector<release::File> files = {fileOf("assets/logo.png", copied), fileOf("a/plain.bin", plain),
                                            fileOf("a/b/big.bin", big, bigZstd.size())};
  const std::map<std::string, std::string> want = {
      {"assets/logo.png", copied}, {"a/plain.bin", plain}, {"a/b/big.bin", big}};
  struct Case {
    const char* what;
    size_t cut;                             // the first request for big.bin's zstd form ends after it
    bool honoursRanges;                     // the server, at the second assembly
    std::function<void(std::string)> hurt;  // done to the kept stage (its path) before it
    std::vector<std::string> asked;         // the Range header of each request of the second assembly
    uint64_t resumed;                       // the bytes kept and used
    int plainFetches;                       // requests for a/plain.bin in the second assembly
  };
  const std::string keptZstd = "/scratch/" + Sha256Hex(big) + ".zst";
  const std::vector<Case> cases = {
      {"resumed",
       half,
       true,
       [](std::string) {},
       {"bytes=" + std::to_string(half) + "-"},
       copied.size() + plain.size() + half,
       0},
      {"a kept partial whose first byte was flipped",
       half,
       true,
       [&](std::string stage) { flipByte(stage + keptZstd, 0); },
       {""},
       copied.size() + plain.size(),
       0},
      {"a server that ignores ranges (200)",
       half,
       false,
       [](std::string) {},
       {"bytes=" + std::to_string(half) + "-"},
       copied.size() + plain.size(),
       0},
      {"cut before the file's first byte", 0, true, [](std::string) {}, {""}, copied.size() + plain.size(), 0},
      {"a placed file damaged since",
       0,
       true,
       [&](std::string stage) { flipByte(stage + "/content/a/plain.bin", 100); },
       {""},
       copied.size(),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundles() + "/rel");
    server_.file(zstPath, bigZstd, true, c.cut);
    release_assembly::Options o = options(files);
    o.held = held();
    Result<Transfer> first = run(o);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.status().code(), bundle_install::kLost) << first.status().message();
    expectNothingLeft(true);
    std::string stage = keptWork();
    std::error_code error;
    EXPECT_EQ(fs::file_size(stage + keptZstd, error), c.cut) << "the bytes received are kept";
    EXPECT_EQ(treeOf(stage + "/content"),
              (std::map<std::string, std::string>{{"assets/logo.png", copied}, {"a/plain.bin", plain}}))
        << "the files placed are kept";
    c.hurt(stage);

    server_.file(zstPath, bigZstd, c.honoursRanges);
    size_t earlier = server_.headerOfEach(zstPath, "range").size();
    int plainHits = server_.hits(plainPath(plain));
    Result<Transfer> second = run(o);
    std::vector<std::string> ranges = server_.headerOfEach(zstPath, "range");
    ranges.erase(ranges.begin(), ranges.begin() + ptrdiff_t(earlier));
    EXPECT_EQ(ranges, c.asked);
    if (!second.ok()) {
      ADD_FAILURE() << "the second assembly failed: " << second.status().code() << " " << second.status().message();
      fs::remove_all(work());
      continue;
    }
    expectFolder(want);
    EXPECT_EQ(server_.hits(plainPath(plain)) - plainHits, c.plainFetches);
    EXPECT_EQ(second->resumed, c.resumed);
    uint64_t zstdWire = c.asked.front().empty() || !c.honoursRanges ? bigZstd.size() : bigZstd.size() - c.cut;
    EXPECT_EQ(second->wire, zstdWire + uint64_t(c.plainFetches) * plain.size());
    EXPECT_EQ(second->compressed, zstdWire);
    for (const bundle_install::Progress& p : progress_) EXPECT_LE(p.bytes, p.total.value_or(0));
  }
}

// A cancel while a file arrives ends the assembly with E_CANCELLED and keeps nothing; so does one
// before anything was fetched.
TEST_F(ReleaseAssembly, ACancelEndsItAndKeepsNothing) {
  const std::string big = bytesOf(200000, 41), bigZstd = zstdOf(big);
  server_.raw(
      plainPath(big) + ".zst",
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bigZstd.size()) + "\r\n\r\n" + bigZstd.substr(0, 5000),
      true);
  release_assembly::Options o =
      options({fileOf("index.ios.bundle", live_["index.ios.bundle"]), fileOf("a/big.bin", big, bigZstd.size())});
  o.held = held();
  std::optional<Result<Transfer>> result;
  auto assembly = release_assembly::start(o, nullptr, [&](const Result<Transfer>& r) { result = r; });
  ASSERT_TRUE(TurnMainLoopUntil([&] { return server_.hits(plainPath(big) + ".zst") == 1; }));
  // The first bytes are in before the cancel.
  ASSERT_TRUE(TurnMainLoopUntil([&] {
    std::vector<std::string> kept = entries(work());
    std::error_code error;
    return kept.size() == 1 &&
           fs::file_size(work() + "/" + kept[0] + "/scratch/" + Sha256Hex(big) + ".zst", error) == 5000;
  }));
  EXPECT_FALSE(result.has_value());
  assembly->cancel();
  ASSERT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->status().code(), bundle_install::kCancelled) << result->status().message();
  expectNothingLeft();

  result.reset();
  assembly = release_assembly::start(o, nullptr, [&](const Result<Transfer>& r) { result = r; });
  assembly->cancel();
  ASSERT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->status().code(), bundle_install::kCancelled) << result->status().message();
  EXPECT_EQ(server_.hits(plainPath(big) + ".zst"), 1) << "nothing more was asked";
  expectNothingLeft();
}

}  // namespace
