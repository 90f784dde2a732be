// Assembling a release's bundle folder (release_assembly) against a real HTTP server on the loopback
// address: what the device holds is copied and only the rest fetched, as its zstd form or as it is;
// every bad file, bad path, full disk and cut connection has its own code, leaves nothing under the
// folder's name and no other folder changed; a cut fetch is resumed from the bytes it kept. A file with
// a patch from a base the device holds comes as that patch alone, and a patch that cannot be had or
// applied gives way to the file's zstd form.
#include "bundle_update/install/release_assembly.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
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

// `base` edited as a new release edits a file: `edits` runs of 32 bytes rewritten and a line inserted
// near the start, by seed. A patch from `base` carries little more than the edits.
std::string editOf(const std::string& base, unsigned seed, size_t edits = 3) {
  std::mt19937 random(seed);
  std::string edited = base;
  for (size_t e = 0; e < edits; ++e) {
    size_t at = random() % (edited.size() - 32);
    for (size_t k = 0; k < 32; ++k) edited[at + k] = char('A' + random() % 26);
  }
  return edited.insert(std::min<size_t>(100, edited.size()), "// edited " + std::to_string(seed) + "\n");
}

// The patch that makes `file` from `base`, as a publisher makes it: level 19, with the smallest window
// (1 KiB at least) that covers both.
std::string patchOf(const std::string& base, const std::string& file) {
  Result<std::string> patch =
      zstd::compress(file, 19, base, zstd::windowLogFor(base.size() + file.size(), 27).value_or(27));
  EXPECT_TRUE(patch.ok()) << patch.status().message();
  return patch.ok() ? *patch : std::string();
}

// What `patch` decodes to with `base` as its prefix and a window cap of 2^`windowLog`, or the error.
Result<std::string> applied(const std::string& base, const std::string& patch, uint64_t maxOutput, int windowLog) {
  std::string out;
  Result<zstd::Decoder> decoder = zstd::Decoder::begin(
      maxOutput, windowLog,
      [&](const uint8_t* data, size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
        return Status::OK();
      },
      base);
  if (!decoder.ok()) return decoder.status();
  if (Status fed = decoder->feed(reinterpret_cast<const uint8_t*>(patch.data()), patch.size()); !fed.ok()) return fed;
  if (Status ended = decoder->finish(); !ended.ok()) return ended;
  return out;
}

// The decoded bytes, or the error's code in angle brackets.
std::string textOf(const Result<std::string>& r) { return r.ok() ? *r : "<" + r.status().code() + ">"; }

// The same frame stating a window of 2^28 in its header: the single-segment flag cleared and a window
// descriptor (exponent 28 - 10, no mantissa) put before the content size. The blocks are unchanged, so
// it decodes to the same bytes wherever such a window is allowed. Its content size field must keep its
// width: 4 bytes (a file of 65792 bytes or more).
std::string withWindow28(const std::string& frame) {
  const uint8_t descriptor = uint8_t(frame[4]);
  EXPECT_EQ(descriptor & 0x20, 0x20) << "a single-segment frame";
  EXPECT_EQ(descriptor >> 6, 2) << "a 4-byte content size";
  EXPECT_EQ(descriptor & 0x03, 0) << "no dictionary id";
  std::string wide = frame.substr(0, 4);
  wide += char(descriptor & ~0x20);
  wide += char((28 - 10) << 3);
  return wide + frame.substr(5);
}

// A patch as the manifest lists it.
release::Patch patchEntry(const std::string& base, uint64_t size) {
  release::Patch p;
  p.from = Sha256Hex(base);
  p.size = size;
  return p;
}

// A patched file's figures in one line, to compare.
std::string patchedText(const Transfer::Patched& p) {
  return p.path + " from " + p.from + " at " + p.base + ", " + std::to_string(p.bytes) + " bytes";
}
std::vector<std::string> patchedTexts(const Transfer& t) {
  std::vector<std::string> texts;
  for (const Transfer::Patched& p : t.patches) texts.push_back(patchedText(p));
  return texts;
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
  // Where the patch to `file` from `base` is published.
  static std::string patchPath(const std::string& file, const std::string& base) {
    return "/files/" + release::patchName(Sha256Hex(file), Sha256Hex(base));
  }
  // Publishes `file` (and its zstd form) with the patch to it from `base`: its entry in the manifest.
  release::File publishPatched(const std::string& path, const std::string& file, const std::string& base) {
    release::File f = fileOf(path, file, publish(file));
    std::string patch = patchOf(base, file);
    server_.file(patchPath(file, base), patch);
    f.patches.push_back(patchEntry(base, patch.size()));
    EXPECT_LT(patch.size(), *f.zstdSize) << "a patch is only listed when it is smaller than the zstd form";
    return f;
  }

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
      // Not seen while the kept bytes decode (the frame has no checksum): the file's hash is wrong at
      // the end, and the file is fetched once more from its first byte.
      {"a kept partial with a byte flipped in its middle",
       half,
       true,
       [&](std::string stage) { flipByte(stage + keptZstd, half / 2); },
       {"bytes=" + std::to_string(half) + "-", ""},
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
    uint64_t zstdWire = 0;  // each request's answer: the whole form, or the rest after the cut
    for (const std::string& range : c.asked)
      zstdWire += range.empty() || !c.honoursRanges ? bigZstd.size() : bigZstd.size() - c.cut;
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

// Files with patches from bases the device holds come as their patches alone, applied to the base
// wherever it is: the built-in bundle, the installed folder, a file this release placed already. Of two
// patches whose bases are both held the smaller is taken, whatever the manifest's order; a patch
// whose base the device does not hold is never asked for, and the file's zstd form comes instead.
TEST_F(ReleaseAssembly, APatchFromAHeldBaseIsFetchedAloneAndTheSmallestTaken) {
  const std::string logo = live_["assets/logo.png"], font = live_["assets/fonts/body.ttf"];
  const std::string bundle = editOf(builtIn_, 1), newLogo = editOf(logo, 2);
  const std::string fresh = bytesOf(40000, 50), derived = editOf(fresh, 3);
  const std::string newFont = editOf(font, 4);
  // A held file further from the new font than the installed one: its patch is larger.
  const std::string farther = editOf(font, 5, 60);
  const std::string fartherPath = container_.dataHome() + "/other/font";
  TempContainer::writeFile(fartherPath, farther);
  const std::string unheldBase = bytesOf(30000, 51), lone = editOf(unheldBase, 6);

  std::vector<release::File> files = {
      publishPatched("index.ios.bundle", bundle, builtIn_),   publishPatched("assets/logo.png", newLogo, logo),
      fileOf("assets/new.bin", fresh, publish(fresh)),        publishPatched("assets/derived.bin", derived, fresh),
      publishPatched("assets/fonts/body.ttf", newFont, font), publishPatched("assets/lone.bin", lone, unheldBase),
  };
  // The larger patch of the font goes first in the manifest.
  release::File& fontFile = files[4];
  const std::string fartherPatch = patchOf(farther, newFont);
  server_.file(patchPath(newFont, farther), fartherPatch);
  ASSERT_GT(fartherPatch.size(), fontFile.patches[0].size);
  ASSERT_LT(fartherPatch.size(), *fontFile.zstdSize);
  fontFile.patches.insert(fontFile.patches.begin(), patchEntry(farther, fartherPatch.size()));

  release_assembly::Options o = options(files);
  o.held = held();
  o.held[Sha256Hex(farther)].push_back(fartherPath);
  Result<Transfer> result = run(o);
  ASSERT_TRUE(result.ok()) << result.status().message();
  expectFolder({{"index.ios.bundle", bundle},
                {"assets/logo.png", newLogo},
                {"assets/new.bin", fresh},
                {"assets/derived.bin", derived},
                {"assets/fonts/body.ttf", newFont},
                {"assets/lone.bin", lone}});

  // What the server saw: each patched file's patch alone, the others' zstd forms.
  const std::pair<const std::string*, const std::string*> patched[] = {
      {&bundle, &builtIn_}, {&newLogo, &logo}, {&derived, &fresh}, {&newFont, &font}};
  for (const auto& [file, base] : patched) {
    SCOPED_TRACE(Sha256Hex(*file));
    EXPECT_EQ(server_.hits(patchPath(*file, *base)), 1);
    EXPECT_EQ(server_.hits(plainPath(*file) + ".zst"), 0);
    EXPECT_EQ(server_.hits(plainPath(*file)), 0);
  }
  EXPECT_EQ(server_.hits(patchPath(newFont, farther)), 0) << "the larger patch";
  EXPECT_EQ(server_.hits(patchPath(lone, unheldBase)), 0) << "a patch whose base is not held";
  for (const std::string* whole : {&fresh, &lone}) {
    EXPECT_EQ(server_.hits(plainPath(*whole) + ".zst"), 1);
    EXPECT_EQ(server_.hits(plainPath(*whole)), 0);
  }

  const Transfer& t = *result;
  const uint64_t patchBytes =
      files[0].patches[0].size + files[1].patches[0].size + files[3].patches[0].size + fontFile.patches[1].size;
  const uint64_t zstdBytes = *files[2].zstdSize + *files[5].zstdSize;
  EXPECT_EQ(t.files, 6u);
  EXPECT_EQ(t.wire, patchBytes + zstdBytes);
  EXPECT_EQ(t.patched, patchBytes);
  EXPECT_EQ(t.patchedFiles, 4u);
  EXPECT_EQ(t.patchFallbacks, 0u);
  EXPECT_EQ(t.compressed, zstdBytes);
  EXPECT_EQ(t.compressedFiles, 2u);
  EXPECT_EQ(t.decoded, fresh.size() + lone.size());
  EXPECT_EQ(t.reusedFiles, 0u);
  EXPECT_EQ(t.resumed, 0u);
  EXPECT_EQ(patchedTexts(t),
            (std::vector<std::string>{
                patchedText({"index.ios.bundle", Sha256Hex(builtIn_), "the built-in bundle", files[0].patches[0].size}),
                patchedText({"assets/logo.png", Sha256Hex(logo), "live/assets/logo.png", files[1].patches[0].size}),
                patchedText({"assets/derived.bin", Sha256Hex(fresh), "assets/new.bin", files[3].patches[0].size}),
                patchedText(
                    {"assets/fonts/body.ttf", Sha256Hex(font), "live/assets/fonts/body.ttf", fontFile.patches[1].size}),
            }));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().bytes, t.wire);
  for (const bundle_install::Progress& p : progress_) EXPECT_LE(p.bytes, p.total.value_or(0));
}

// One file with one patch from a base the device holds, large enough that the file's frame header has
// a 4-byte content size; each case hurts the patch or its base. Whatever fails, the file's zstd form
// comes instead: the folder is right, the failure is counted, and the zstd form is fetched once. When
// the zstd form then fails too, the assembly fails with the zstd form's code and leaves nothing.
class PatchFallback : public ReleaseAssembly {
 protected:
  void SetUp() override {
    ReleaseAssembly::SetUp();
    TempContainer::writeFile(basePath_, base_);
    ASSERT_EQ(textOf(applied(base_, patch_, file_.size(), release::kPatchWindowLog)), file_);
  }

  struct Prepared {
    release::File entry;
    std::map<std::string, std::vector<std::string>> held;
  };
  // The file published as the manifest lists it, with one patch of `size` bytes served as `served`
  // (nothing: a 404), and the base held at its path.
  Prepared prepare(std::optional<std::string> served, uint64_t size) {
    Prepared p{fileOf("assets/file.bin", file_, publish(file_)), held()};
    if (served)
      server_.file(patchPath(file_, base_), *served);
    else
      server_.serve(patchPath(file_, base_), 404, "not here");
    p.entry.patches.push_back(patchEntry(base_, size));
    p.held[Sha256Hex(base_)].push_back(basePath_);
    return p;
  }

  struct Case {
    const char* what;
    std::function<Prepared()> prepare;
    bool asksPatch;  // false: the device sees the patch cannot apply before it asks for it
  };
  void expectFallbacks(const std::vector<Case>& cases) {
    // How the zstd form fails after the patch: a corrupt stream of its length, a 404.
    const std::pair<const char*, const char*> wholeFailures[] = {{"corrupt", zstd::kCorrupt},
                                                                 {"404", bundle_install::kHTTPStatus}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(bundles() + "/rel");
      Prepared p = c.prepare();
      const std::string patchAt = "/files/" + release::patchName(p.entry.sha256, p.entry.patches[0].from);
      const std::string zstdAt = plainPath(file_) + ".zst";
      int patchHits = server_.hits(patchAt), zstdHits = server_.hits(zstdAt);
      release_assembly::Options o = options({p.entry});
      o.held = p.held;
      Result<Transfer> result = run(o);
      ASSERT_TRUE(result.ok()) << result.status().code() << " " << result.status().message();
      expectFolder({{"assets/file.bin", file_}});
      EXPECT_EQ(server_.hits(patchAt) - patchHits, c.asksPatch ? 1 : 0);
      EXPECT_EQ(server_.hits(zstdAt) - zstdHits, 1) << "the zstd form, once";
      EXPECT_EQ(server_.hits(plainPath(file_)), 0);
      const Transfer& t = *result;
      EXPECT_EQ(t.patchFallbacks, 1u) << "the file's patch failed and it was fetched whole";
      EXPECT_EQ(t.patchedFiles, 0u);
      EXPECT_EQ(patchedTexts(t), std::vector<std::string>{});
      EXPECT_EQ(t.compressedFiles, 1u);
      EXPECT_EQ(t.compressed, *p.entry.zstdSize);
      EXPECT_LE(t.patched, p.entry.patches[0].size);
      if (!c.asksPatch) {
        EXPECT_EQ(t.patched, 0u);
      }
      EXPECT_EQ(t.wire, t.compressed + t.patched);

      for (const auto& [how, code] : wholeFailures) {
        SCOPED_TRACE(std::string("the zstd form then fails: ") + how);
        fs::remove_all(bundles() + "/rel");
        if (std::string(how) == "404")
          server_.serve(zstdAt, 404, "gone");
        else
          server_.file(zstdAt, std::string(*p.entry.zstdSize, 'x'));
        patchHits = server_.hits(patchAt);
        Result<Transfer> failed = run(o);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.status().code(), code) << failed.status().message();
        EXPECT_EQ(server_.hits(patchAt) - patchHits, c.asksPatch ? 1 : 0);
        expectNothingLeft();
      }
    }
  }

  const std::string base_ = bytesOf(100000, 60), file_ = editOf(base_, 7);
  const std::string basePath_ = container_.dataHome() + "/held/base";
  const std::string patch_ = patchOf(base_, file_);
};

// A patch that is asked for and cannot be had or applied.
TEST_F(PatchFallback, APatchThatCannotBeHadOrAppliedGivesWayToTheWholeFile) {
  expectFallbacks({
      {"a corrupt patch",
       [&] {
         std::string junk = "this is no zstd frame, whatever the name says";
         return prepare(junk, junk.size());
       },
       true},
      {"a truncated patch of the manifest's length",
       [&] { return prepare(patch_.substr(0, patch_.size() / 2), patch_.size() / 2); }, true},
      // Against the base shifted by a byte: every match lands one byte off in the real base.
      {"a patch made against another base",
       [&] {
         std::string wrong = patchOf(base_.substr(1) + "x", file_);
         EXPECT_NE(textOf(applied(base_, wrong, file_.size(), release::kPatchWindowLog)), file_);
         return prepare(wrong, wrong.size());
       },
       true},
      {"a patch of more bytes than its size", [&] { return prepare(patch_, patch_.size() - 3); }, true},
      {"a 404 for the patch", [&] { return prepare(std::nullopt, patch_.size()); }, true},
      {"a patch whose frame states a window of 2^28",
       [&] {
         std::string wide = withWindow28(patch_);
         EXPECT_EQ(textOf(applied(base_, wide, file_.size(), 28)), file_) << "the frame is right but for its window";
         EXPECT_EQ(textOf(applied(base_, wide, file_.size(), release::kPatchWindowLog)),
                   "<" + std::string(zstd::kWindow) + ">");
         return prepare(wide, wide.size());
       },
       true},
  });
}

// A patch the device sees cannot apply before it asks for it: no request for the patch, the zstd form
// instead, and (as for any patch that fails) the fallback counted.
TEST_F(PatchFallback, APatchThatCannotApplyToTheHeldBaseCountsAFallback) {
  expectFallbacks({
      // A patch whose base is not what the manifest says: the held path has other bytes under the
      // hash, which the device sees as it maps the base, so no patch is even asked for.
      {"the base held under its hash with other bytes",
       [&] {
         Prepared p = prepare(patch_, patch_.size());
         std::string other = base_;
         other[50000] ^= 0x01;
         TempContainer::writeFile(container_.dataHome() + "/held/other", other);
         p.held[Sha256Hex(base_)] = {container_.dataHome() + "/held/other"};
         return p;
       },
       false},
      // A base and file that together pass 2^27: the base's size is seen before anything is asked.
      // The base is sparse, so that it takes no room; its hash is right.
      {"a base and file above the window cap",
       [&] {
         const uint64_t bigSize = (uint64_t(1) << release::kPatchWindowLog) - file_.size() + 1;
         const std::string bigPath = container_.dataHome() + "/held/big";
         TempContainer::writeFile(bigPath, "");
         fs::resize_file(bigPath, bigSize);
         const std::string bigSha = Sha256Hex(std::string(bigSize, '\0'));
         Prepared p{fileOf("assets/file.bin", file_, publish(file_)), held()};
         server_.file("/files/" + release::patchName(Sha256Hex(file_), bigSha), "a patch the device never asks for");
         release::Patch entry;
         entry.from = bigSha;
         entry.size = 33;
         p.entry.patches.push_back(entry);
         p.held[bigSha].push_back(bigPath);
         return p;
       },
       false},
  });
}

// The progress of an assembly whose patch fails counts the whole form it fetches instead: its bytes
// never pass its total, and the last report is the whole of what came.
TEST_F(PatchFallback, ProgressAfterAFallbackStaysWithinItsTotal) {
  Prepared p = prepare(std::nullopt, patch_.size());
  release_assembly::Options o = options({p.entry});
  o.held = p.held;
  Result<Transfer> result = run(o);
  ASSERT_TRUE(result.ok()) << result.status().code() << " " << result.status().message();
  EXPECT_EQ(result->patchFallbacks, 1u);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().bytes, result->wire);
  EXPECT_EQ(progress_.back().total, std::optional<uint64_t>(result->wire));
  for (const bundle_install::Progress& q : progress_) EXPECT_LE(q.bytes, q.total.value_or(0));
}

// A base that another process changes in place while its patch arrives, after the device checked it
// (rewritten with other bytes of its size, or truncated): the patch applies to the copy of the base
// the device checked, so the folder is right with no fallback, and the process lives on (a mapping of
// the held file itself would decode wrong bytes, or lose its pages and die of SIGBUS). Each runs in a
// child of its own (a death test), so that a base read past its end kills only the child.
TEST_F(PatchFallback, ABaseChangedWhileItsPatchArrivesChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<bool()>> changes[] = {
      {"rewritten in place",
       [&] {
         std::string other = base_;
         for (char& c : other) c = char(c ^ 0x01);
         std::fstream f(basePath_, std::ios::in | std::ios::out | std::ios::binary);
         return bool(f.write(other.data(), std::streamsize(other.size())).flush());
       }},
      {"truncated", [&] { return truncate(basePath_.c_str(), 0) == 0; }},
  };
  for (const auto& entry : changes) {
    // Named, not bound: clang 14 does not capture structured bindings in a lambda.
    const char* what = entry.first;
    const std::function<bool()>& change = entry.second;
    SCOPED_TRACE(what);
    auto assemble = [&] {
      Prepared p = prepare(std::nullopt, patch_.size());
      // The patch comes slowly, so that the base changes while the decoder holds it.
      server_.trickle(patchPath(file_, base_), patch_, 16, std::chrono::milliseconds(20));
      release_assembly::Options o = options({p.entry});
      o.held = p.held;
      std::optional<Result<Transfer>> result;
      auto assembly = release_assembly::start(o, nullptr, [&](const Result<Transfer>& r) { result = r; });
      if (!TurnMainLoopUntil([&] { return server_.hits(patchPath(file_, base_)) == 1; })) std::exit(2);
      if (!change()) std::exit(3);
      if (!TurnMainLoopUntil([&] { return result.has_value(); })) std::exit(4);
      if (!result->ok()) {
        std::fprintf(stderr, "failed %s: %s\n", result->status().code().c_str(), result->status().message().c_str());
        std::exit(5);
      }
      bool right = treeOf(bundles() + "/rel") == std::map<std::string, std::string>{{"assets/file.bin", file_}};
      std::fprintf(stderr, "assembled: folder %s, %llu fallbacks\n", right ? "right" : "wrong",
                   (unsigned long long)(*result)->patchFallbacks);
      std::exit(right && (*result)->patchFallbacks == 0 ? 0 : 6);
    };
    EXPECT_EXIT(assemble(), testing::ExitedWithCode(0), "assembled: folder right, 0 fallbacks");
  }
}

// A cut patch keeps its stage; the next assembly chooses the same patch, asks for the rest of it from
// the bytes it kept and applies the whole: the patch's bytes come once in all.
TEST_F(ReleaseAssembly, ACutPatchIsResumedFromTheBytesItKept) {
  const std::string logo = live_["assets/logo.png"];
  const std::string base = live_["index.ios.bundle"], file = editOf(base, 8, 200);
  release::File entry = publishPatched("index.ios.bundle", file, base);
  const uint64_t size = entry.patches[0].size;
  ASSERT_GT(size, 1000u);
  const size_t cut = size_t(size / 2);
  server_.file(patchPath(file, base), patchOf(base, file), true, cut);
  release_assembly::Options o = options({fileOf("assets/logo.png", logo), entry});
  o.held = held();

  Result<Transfer> first = run(o);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.status().code(), bundle_install::kLost) << first.status().message();
  expectNothingLeft(true);
  const std::string kept = keptWork() + "/scratch/" + release::patchName(entry.sha256, entry.patches[0].from);
  std::error_code error;
  EXPECT_EQ(fs::file_size(kept, error), cut) << "the patch's bytes received are kept";

  Result<Transfer> second = run(o);
  ASSERT_TRUE(second.ok()) << second.status().code() << " " << second.status().message();
  expectFolder({{"assets/logo.png", logo}, {"index.ios.bundle", file}});
  EXPECT_EQ(server_.headerOfEach(patchPath(file, base), "range"),
            (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
  EXPECT_EQ(server_.hits(plainPath(file) + ".zst"), 0);
  EXPECT_EQ(server_.hits(plainPath(file)), 0);
  const Transfer& t = *second;
  EXPECT_EQ(t.resumed, logo.size() + cut);
  EXPECT_EQ(t.wire, size - cut);
  EXPECT_EQ(t.patched, size - cut);
  EXPECT_EQ(t.patchedFiles, 1u);
  EXPECT_EQ(t.patchFallbacks, 0u);
  EXPECT_EQ(patchedTexts(t), std::vector<std::string>{
                                 patchedText({"index.ios.bundle", Sha256Hex(base), "live/index.ios.bundle", size})});
}

}  // namespace
