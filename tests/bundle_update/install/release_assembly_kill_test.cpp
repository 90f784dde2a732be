// Release assemblies killed at many points: a child process (this executable, running only the child
// test below) assembles a release of held and fetched files, most of them zstd forms served slowly by
// python3's static server with ranges, and gets SIGKILL while it copies, while a file arrives, while
// one decodes, just before the commit and just after it, and at random moments. After every kill the
// folder under the release's name is whole or absent, the installed current folder and the record are
// as they were, and the staging folder holds at most the one stage the killed run left; then a second
// run completes, fetching no more than what the killed one had not kept. A second campaign does the
// same to a release whose changed files come as patches from the installed release's files, killed
// while a patch arrives and while it is applied.
//
// TAVREL_ASSEMBLY_KILLS sets the number of kills at random moments (default 4);
// TAVREL_ASSEMBLY_KILL_SEED the seed.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/install/release_assembly.h"
#include "platform/net/zstd.h"
#include "tests/support/bundle_record.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPlanVariable = "TAVREL_ASSEMBLY_PLAN";

unsigned long setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : fallback;
}

// What the child assembles, one line each, its fields apart by tabs (a path may hold spaces): "url
// URL", "folder NAME", "file PATH SHA SIZE ZSTDSIZE|-", "patch FROM SIZE" (a patch to the file
// above it), "held SHA PATH".
release_assembly::Options readPlan(const std::string& path) {
  release_assembly::Options o;
  o.release.id = "r1";
  o.allowHTTP = true;
  o.timeout = std::chrono::milliseconds(10000);
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> field;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '\t');) field.push_back(part);
    if (field.size() == 2 && field[0] == "url") o.filesURL = field[1];
    if (field.size() == 2 && field[0] == "folder") o.folder = field[1];
    if (field.size() == 3 && field[0] == "held") o.held[field[1]].push_back(field[2]);
    if (field.size() == 5 && field[0] == "file") {
      release::File f;
      f.path = field[1];
      f.sha256 = field[2];
      f.size = std::stoull(field[3]);
      if (field[4] != "-") f.zstdSize = std::stoull(field[4]);
      o.release.files.push_back(f);
    }
    if (field.size() == 3 && field[0] == "patch" && !o.release.files.empty()) {
      release::Patch p;
      p.from = field[1];
      p.size = std::stoull(field[2]);
      o.release.files.back().patches.push_back(p);
    }
  }
  return o;
}

// The child: one assembly of the plan, to its end, which it prints.
TEST(AssemblyKillChild, DISABLED_Run) {
  const char* plan = std::getenv(kPlanVariable);
  ASSERT_TRUE(plan && *plan) << "run by AssemblyKill.AFolderIsWholeOrAbsentAfterEveryKill";
  std::optional<Result<release_state::Transfer>> result;
  auto assembly =
      release_assembly::start(readPlan(plan), nullptr, [&](const Result<release_state::Transfer>& r) { result = r; });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(result->ok()) << "failed " << result->status().code() << ": " << result->status().message();
  const release_state::Transfer& t = **result;
  std::printf("transfer wire=%llu resumed=%llu reused=%llu patchedFiles=%llu patchFallbacks=%llu\n",
              (unsigned long long)t.wire, (unsigned long long)t.resumed, (unsigned long long)t.reused,
              (unsigned long long)t.patchedFiles, (unsigned long long)t.patchFallbacks);
  std::fflush(stdout);
}

// python3's static file server with "Range: bytes=N-" (206, or 416 past the end), sending 4 KiB a
// millisecond. It prints "get PATH FROM SIZE" as it begins each answer and "end" once it is done.
constexpr const char* kRangeServer = R"(
import functools, http.server, os, re, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        path = self.translate_path(self.path)
        asked = re.fullmatch(r'bytes=(\d+)-', self.headers.get('Range', ''))
        size = os.path.getsize(path) if os.path.isfile(path) else 0
        start = int(asked.group(1)) if asked else 0
        print('get %s %d %d' % (self.path, start, size), flush=True)
        if not asked or not os.path.isfile(path):
            return super().send_head()
        f = open(path, 'rb')
        if start >= size:
            f.close()
            self.send_response(416)
            self.send_header('Content-Range', 'bytes */%d' % size)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return None
        f.seek(start)
        self.send_response(206)
        self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, size - 1, size))
        self.send_header('Content-Length', str(size - start))
        self.end_headers()
        return f
    def handle_one_request(self):
        try:
            super().handle_one_request()
        finally:
            print('end', flush=True)
    def copyfile(self, source, out):
        while piece := source.read(4096):
            out.write(piece)
            time.sleep(0.001)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
print('Serving HTTP on port %d' % server.server_port, flush=True)
server.serve_forever()
)";

// Text-like bytes that zstd shrinks to about half.
std::string bytesOf(size_t size, std::mt19937& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = char('a' + random() % 16);
  return bytes;
}

std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
    fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    tree[fs::relative(it->path(), folder).string()] =
        fs::is_regular_file(st) ? Sha256Hex(TempContainer::readFile(it->path())) : "<special>";
  }
  return tree;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

uintmax_t sizeOf(const std::string& path) {
  std::error_code error;
  uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

std::string selfPath() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).string();
}

// The patch that makes `file` from `base`, as a publisher makes it: level 19, with the smallest window
// that covers both.
std::string patchOf(const std::string& base, const std::string& file) {
  Result<std::string> patch =
      zstd::compress(file, 19, base, zstd::windowLogFor(base.size() + file.size(), 27).value_or(27));
  EXPECT_TRUE(patch.ok()) << patch.status().message();
  return patch.ok() ? *patch : std::string();
}

struct Published {
  std::string path, bytes;
  bool held = false;  // in the installed folder
  std::optional<uint64_t> zstdSize;
  // A file that comes as a patch: its base, which the installed folder holds, and the patch's size.
  std::string base = {};
  std::optional<uint64_t> patchSize = std::nullopt;
};

// Where a campaign kills: when the stage shows a point was reached (polled), or after a random time.
struct Point {
  std::string what;
  std::function<bool()> reached;
  std::chrono::microseconds after{0};  // without `reached`: this long after the run began
};

class AssemblyKill : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    seed_ = unsigned(setting("TAVREL_ASSEMBLY_KILL_SEED", std::random_device{}()));
    random_.seed(seed_);
    publishFiles(container_.dataHome() + "/site/files/");
    if (HasFatalFailure()) return;
    for (const Published& p : files_) want_[p.path] = Sha256Hex(p.bytes);

    // The installed current folder holds the held files and the bases of patches under other names,
    // made by the installer.
    auto staged = bundle_installer::stage("live", false);
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].held) TempContainer::writeFile((*staged)->path() + "/kept/" + std::to_string(i), files_[i].bytes);
      if (files_[i].patchSize)
        TempContainer::writeFile((*staged)->path() + "/old/" + std::to_string(i), files_[i].base);
    }
    TempContainer::writeFile((*staged)->path() + "/index.ios.bundle", "the current bundle");
    ASSERT_TRUE(bundle_installer::commit(std::move(*staged), bundle_installer::Origin::release,
                                         bundle_installer::Replace::never)
                    .ok());
    live_ = treeOf(bundles() + "/live");
    record_ = BundleRecord::installed("live", std::nullopt, 0);
    record_.store();

    server_ = std::make_unique<ShellProcess>(
        std::vector<std::string>{fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-u", "-c",
                                 kRangeServer, container_.dataHome() + "/site"});
    ASSERT_TRUE(server_->waitForLine("Serving HTTP")) << server_->output();
    std::smatch port;
    std::string said = server_->output();
    ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
    filesURL_ = "http://127.0.0.1:" + port[1].str() + "/files/";
  }

  // Fills files_ with the release and publishes them in `site`: six files the installed current folder
  // holds (copied), five zstd forms and one plain file to fetch.
  virtual void publishFiles(const std::string& site) {
    for (int i = 0; i < 6; ++i)
      files_.push_back({"assets/held/" + std::to_string(i) + ".png", bytesOf(200000, random_), true, std::nullopt});
    for (int i = 0; i < 5; ++i) {
      Published p{"assets/new/" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".bin",
                  bytesOf(100000 + size_t(i) * 20000, random_), false, std::nullopt};
      Result<std::string> compressed = zstd::compress(p.bytes, 19);
      ASSERT_TRUE(compressed.ok()) << compressed.status().message();
      p.zstdSize = compressed->size();
      TempContainer::writeFile(site + Sha256Hex(p.bytes) + ".zst", *compressed);
      files_.push_back(p);
    }
    files_.push_back({"index.ios.bundle", "the new bundle;\n" + bytesOf(60000, random_), false, std::nullopt});
    TempContainer::writeFile(site + Sha256Hex(files_.back().bytes), files_.back().bytes);
  }

  std::string bundles() const { return container_.documents() + "/bundles"; }
  std::string work() const { return container_.container() + "/Library/Staging/work"; }
  // The one stage in the staging folder, or "".
  std::string stage() const {
    std::vector<std::string> all = entries(work());
    return all.size() == 1 ? work() + "/" + all[0] : std::string();
  }
  std::string wirePath(const Published& p) const {
    if (p.patchSize) return stage() + "/scratch/" + release::patchName(Sha256Hex(p.bytes), Sha256Hex(p.base));
    return stage() + "/scratch/" + Sha256Hex(p.bytes) + (p.zstdSize ? ".zst" : ".out");
  }
  // What comes over the wire for the file: its patch, its zstd form or itself.
  static uint64_t wireOf(const Published& p) { return p.patchSize.value_or(p.zstdSize.value_or(p.bytes.size())); }

  // Writes the plan: the installed folder's files are held, and with `alsoHeld`, a folder's.
  std::string plan(const std::string& alsoHeld = "") {
    std::string path = container_.dataHome() + (alsoHeld.empty() ? "/plan" : "/plan-held");
    std::ostringstream out;
    out << "url\t" << filesURL_ << "\nfolder\trel\n";
    for (size_t i = 0; i < files_.size(); ++i) {
      const Published& p = files_[i];
      out << "file\t" << p.path << "\t" << Sha256Hex(p.bytes) << "\t" << p.bytes.size() << "\t"
          << (p.zstdSize ? std::to_string(*p.zstdSize) : "-") << "\n";
      if (p.held) out << "held\t" << Sha256Hex(p.bytes) << "\t" << bundles() << "/live/kept/" << i << "\n";
      if (p.patchSize) {
        out << "patch\t" << Sha256Hex(p.base) << "\t" << *p.patchSize << "\n";
        out << "held\t" << Sha256Hex(p.base) << "\t" << bundles() << "/live/old/" << i << "\n";
      }
      if (!alsoHeld.empty()) out << "held\t" << Sha256Hex(p.bytes) << "\t" << alsoHeld << "/" << p.path << "\n";
    }
    TempContainer::writeFile(path, out.str());
    return path;
  }
  static std::vector<std::string> child() {
    return {selfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=AssemblyKillChild.DISABLED_Run"};
  }
  std::map<std::string, std::string> childEnv(const std::string& planPath) const { return {{kPlanVariable, planPath}}; }

  // Waits until every answer the server began has ended, so that a request a killed run had sent is
  // never counted as the next run's.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      size_t gets = 0, ends = 0;
      for (const std::string& line : server_->lines()) {
        gets += line.rfind("get ", 0) == 0;
        ends += line == "end";
      }
      if (gets == ends) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The bytes the server began to send since line `from` of its output.
  uint64_t servedSince(size_t from) {
    settle();
    uint64_t bytes = 0;
    std::vector<std::string> lines = server_->lines();
    for (size_t l = from; l < lines.size(); ++l) {
      char path[512];
      unsigned long long start = 0, size = 0;
      if (std::sscanf(lines[l].c_str(), "get %511s %llu %llu", path, &start, &size) == 3 && start < size)
        bytes += size - start;
    }
    return bytes;
  }

  // The invariants that hold after every run, killed or not; whether the folder is there (whole).
  bool expectWholeOrAbsent() {
    EXPECT_EQ(treeOf(bundles() + "/live"), live_) << "the installed current folder";
    EXPECT_EQ(BundleRecord::stored(), record_);
    EXPECT_LE(entries(work()).size(), 1u) << "the staging folder holds at most the one kept stage";
    std::vector<std::string> names = entries(bundles());
    names.erase(std::remove(names.begin(), names.end(), "live"), names.end());
    if (names.empty()) return false;
    EXPECT_EQ(names, std::vector<std::string>{"rel"}) << "the bundles folder holds bundles only";
    EXPECT_EQ(treeOf(bundles() + "/rel"), want_) << "the folder under the name is whole";
    return true;
  }

  // What a run must still fetch, given what the stage holds: the wire bytes of the files it has not
  // placed, less those it kept of the file under way.
  uint64_t missingBytes() {
    std::string at = stage();
    uint64_t missing = 0;
    for (const Published& p : files_) {
      if (p.held) continue;
      if (!at.empty() && sizeOf(at + "/content/" + p.path) == p.bytes.size() &&
          Sha256Hex(TempContainer::readFile(at + "/content/" + p.path)) == want_[p.path])
        continue;
      uint64_t wire = wireOf(p);
      uint64_t kept = at.empty() ? 0 : sizeOf(wirePath(p));
      missing += wire - std::min<uint64_t>(kept, wire);
    }
    return missing;
  }

  // The files in the stage's content, counted without reading them: polled often.
  size_t placed() const {
    std::string at = stage();
    size_t count = 0;
    std::error_code error;
    if (at.empty()) return count;
    for (auto it = fs::recursive_directory_iterator(at + "/content", error); !error && it != fs::end(it);
         it.increment(error))
      count += it->is_regular_file(error);
    return count;
  }

  // The points of file i: its first bytes, half of what comes over the wire for it, and its decoding.
  std::vector<Point> filePoints(size_t i) {
    const std::string what = files_[i].path + (files_[i].patchSize ? ", its patch" : "");
    std::vector<Point> points = {
        {what + ": first bytes", [this, i] { return !stage().empty() && sizeOf(wirePath(files_[i])) > 0; }},
        {what + ": half",
         [this, i] { return !stage().empty() && sizeOf(wirePath(files_[i])) >= wireOf(files_[i]) / 2; }},
    };
    if (files_[i].zstdSize)
      points.push_back({what + ": decoding", [this, i] {
                          std::string at = stage();
                          return !at.empty() && sizeOf(at + "/scratch/" + Sha256Hex(files_[i].bytes) + ".out") >=
                                                    files_[i].bytes.size() / 3;
                        }});
    return points;
  }

  // A whole run, timed, then a kill at each point, at the commit and at random moments: after each,
  // the invariants, and a second run that completes fetching no more than what was missing.
  void campaign(std::vector<Point> points) {
    SCOPED_TRACE("TAVREL_ASSEMBLY_KILL_SEED=" + std::to_string(seed_));
    const std::string planPath = plan();
    auto run = [&](const std::string& thePlan, std::string* out) { return RunToEnd(child(), out, childEnv(thePlan)); };
    size_t patched = 0;
    for (const Published& p : files_) patched += p.patchSize.has_value();
    // How the files came, as the child prints it: every patch taken, none fallen back.
    auto expectPatchesTaken = [&](const std::string& out, bool all) {
      std::smatch figures;
      ASSERT_TRUE(std::regex_search(out, figures, std::regex("patchedFiles=([0-9]+) patchFallbacks=([0-9]+)"))) << out;
      if (all) {
        EXPECT_EQ(std::stoull(figures[1].str()), patched) << out;
      }
      EXPECT_EQ(figures[2].str(), "0") << "a patch fell back after a kill: " << out;
    };

    // One whole run, timed, so that the random kills spread over a run.
    auto began = std::chrono::steady_clock::now();
    std::string out;
    ASSERT_EQ(run(planPath, &out), 0) << out;
    const auto runTime = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(expectWholeOrAbsent()) << out;
    expectPatchesTaken(out, true);
    fs::remove_all(bundles() + "/rel");

    points.push_back({"all placed, before the commit", [this] { return placed() == files_.size(); }});
    points.push_back({"the commit", [this] { return fs::exists(fs::symlink_status(bundles() + "/rel")); }});
    const auto runMicros = std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();
    for (unsigned long k = 0, n = setting("TAVREL_ASSEMBLY_KILLS", 4); k < n; ++k)
      points.push_back({"a random moment", nullptr, std::chrono::microseconds(random_() % (runMicros + 1))});

    int killedMidFile = 0, killedWhole = 0, resumedRanges = 0;
    for (Point& point : points) {
      SCOPED_TRACE(point.what);
      fs::remove_all(bundles() + "/rel");
      for (const std::string& entry : entries(work())) fs::remove_all(work() + "/" + entry);

      const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
      const int failures = result.total_part_count();
      const auto began = std::chrono::steady_clock::now();
      ShellProcess killed(child(), childEnv(planPath));
      bool hit = false;
      while (killed.running()) {
        if (point.reached ? point.reached() : std::chrono::steady_clock::now() >= began + point.after) {
          killed.signal(SIGKILL);
          hit = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      killed.wait();
      bool whole = expectWholeOrAbsent();
      if (result.total_part_count() != failures) return;  // what the next runs meet is no longer known
      if (!hit) continue;                                 // the run ended first: nothing to resume
      killedWhole += whole;
      // The commit renames the folder into place, then records that the installer made it: a kill
      // between the two leaves a whole folder that no later assembly may replace.
      if (whole) {
        EXPECT_EQ(bundle_installer::madeBy("rel"), bundle_installer::Origin::release)
            << "a whole release folder whose origin was not recorded: the next assembly of the release fails";
      }
      uint64_t missing = whole ? 0 : missingBytes();
      for (const Published& p : files_)
        if (!whole && !stage().empty() && sizeOf(wirePath(p)) > 0) ++killedMidFile;

      // The next run completes, and fetches no more than what was missing. A whole folder is held.
      std::string second = whole ? plan(bundles() + "/rel") : planPath;
      settle();
      size_t from = server_->lines().size();
      out.clear();
      int status = run(second, &out);
      uint64_t served = servedSince(from);
      EXPECT_EQ(status, 0) << out;
      EXPECT_TRUE(expectWholeOrAbsent());
      EXPECT_TRUE(fs::exists(bundles() + "/rel"));
      EXPECT_EQ(entries(work()), std::vector<std::string>{}) << "nothing of the killed run stays";
      EXPECT_LE(served, missing) << "the server sent more than the killed run left to fetch";
      std::smatch wire;
      if (std::regex_search(out, wire, std::regex("transfer wire=([0-9]+)"))) {
        EXPECT_LE(std::stoull(wire[1].str()), missing) << out;
      }
      if (status == 0) expectPatchesTaken(out, false);
      std::vector<std::string> lines = server_->lines();
      for (size_t l = from; l < lines.size(); ++l)
        if (lines[l].rfind("get ", 0) == 0 && lines[l].find(" 0 ") == std::string::npos) {
          ++resumedRanges;
          resumedPatches_ += lines[l].find(".from-") != std::string::npos;
        }
    }
    RecordProperty("killedMidFile", killedMidFile);
    RecordProperty("killedWhole", killedWhole);
    RecordProperty("resumedRanges", resumedRanges);
    RecordProperty("resumedPatches", resumedPatches_);
    EXPECT_GT(killedMidFile, 0) << "no kill left part of a file to resume";
    EXPECT_GT(resumedRanges, 0) << "no second run asked for the rest of a file";
  }

  int resumedPatches_ = 0;  // of the second runs' requests with a range, those for patches
  TempContainer container_;
  unsigned seed_ = 0;
  std::mt19937 random_;
  std::vector<Published> files_;
  std::map<std::string, std::string> want_;  // path to SHA-256
  std::map<std::string, std::string> live_;
  BundleRecord record_;
  std::unique_ptr<ShellProcess> server_;
  std::string filesURL_;
};

// Twenty-odd kills: the copies, three zstd forms as they arrive and decode, the plain file.
TEST_F(AssemblyKill, AFolderIsWholeOrAbsentAfterEveryKill) {
  std::vector<Point> points;
  for (size_t k = 1; k <= 5; ++k)
    points.push_back({"copies: " + std::to_string(k) + " placed", [this, k] { return placed() >= k; }});
  for (size_t i : {6u, 8u, 10u})
    for (Point& point : filePoints(i)) points.push_back(std::move(point));
  points.push_back({"the plain file: half", [&] {
                      return !stage().empty() && sizeOf(wirePath(files_.back())) >= files_.back().bytes.size() / 2;
                    }});
  campaign(std::move(points));
}

// A release that changes four files of the installed one, each published as a patch from the installed
// file (and its zstd form beside it), adds one whole file and keeps two: killed while each patch
// arrives and while it is applied, and around the commit. Every run takes the patches (none falls
// back), and a second run asks only for the rest of a cut patch.
class PatchedAssemblyKill : public AssemblyKill {
 protected:
  void publishFiles(const std::string& site) override {
    for (int i = 0; i < 2; ++i)
      files_.push_back({"assets/same/" + std::to_string(i) + ".png", bytesOf(150000, random_), true, std::nullopt});
    for (int i = 0; i < 4; ++i) {
      Published p{"assets/changed/f" + std::to_string(i) + ".bin", "", false, std::nullopt};
      p.base = bytesOf(150000 + size_t(i) * 30000, random_);
      // The new version: the old one with new runs spliced in, so that its patch has tens of kB to send.
      p.bytes = p.base;
      for (size_t at = 5000; at < p.bytes.size(); at += 19000) p.bytes.insert(at, bytesOf(4000, random_));
      Result<std::string> compressed = zstd::compress(p.bytes, 19);
      ASSERT_TRUE(compressed.ok()) << compressed.status().message();
      p.zstdSize = compressed->size();
      TempContainer::writeFile(site + Sha256Hex(p.bytes) + ".zst", *compressed);
      std::string patch = patchOf(p.base, p.bytes);
      ASSERT_LT(patch.size(), *p.zstdSize);
      p.patchSize = patch.size();
      TempContainer::writeFile(site + release::patchName(Sha256Hex(p.bytes), Sha256Hex(p.base)), patch);
      files_.push_back(p);
    }
    Published whole{"index.ios.bundle", "the new bundle;\n" + bytesOf(120000, random_), false, std::nullopt};
    Result<std::string> compressed = zstd::compress(whole.bytes, 19);
    ASSERT_TRUE(compressed.ok()) << compressed.status().message();
    whole.zstdSize = compressed->size();
    TempContainer::writeFile(site + Sha256Hex(whole.bytes) + ".zst", *compressed);
    files_.push_back(whole);
  }
};

TEST_F(PatchedAssemblyKill, AFolderIsWholeOrAbsentAfterEveryKill) {
  std::vector<Point> points = {{"copies: 1 placed", [this] { return placed() >= 1; }}};
  for (size_t i = 2; i < files_.size(); ++i)
    for (Point& point : filePoints(i)) points.push_back(std::move(point));
  campaign(std::move(points));
  EXPECT_GT(resumedPatches_, 0) << "no second run asked for the rest of a patch";
}

}  // namespace
