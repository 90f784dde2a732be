// Downloads killed at any moment: tavrel-device install-bundle URL (the same code as the script
// module) gets SIGKILL at a random moment while it fetches a bundle from python3's static server
// (with ranges, and a little slow, so that kills land mid-file). Each run resumes what the killed one
// before it kept. After every kill the name holds the whole published file or nothing, the current and
// the old bundle and the record are as they were; a download killed with bytes on disk is then resumed
// from them, and the next download leaves nothing of the killed ones.
//
// TAVREL_DOWNLOAD_KILLS sets the number of kills (default 24); TAVREL_DOWNLOAD_KILL_SEED the seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "tests/support/bundle_record.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

unsigned long setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoul(text) : fallback;
}

// python3's static file server with "Range: bytes=N-" (206, or 416 past the end), which prints
// "ranged N" for each, sending 64 KiB a millisecond.
constexpr const char* kRangeServer = R"(
import functools, http.server, os, re, shutil, sys, time
class Handler(http.server.SimpleHTTPRequestHandler):
    def send_head(self):
        asked = re.fullmatch(r'bytes=(\d+)-', self.headers.get('Range', ''))
        path = self.translate_path(self.path)
        if not asked or not os.path.isfile(path):
            return super().send_head()
        f = open(path, 'rb')
        size, start = os.fstat(f.fileno()).st_size, int(asked.group(1))
        print('ranged %d' % start, flush=True)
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
    def copyfile(self, source, out):
        while piece := source.read(65536):
            out.write(piece)
            time.sleep(0.001)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=sys.argv[1]))
print('Serving HTTP on port %d' % server.server_port, flush=True)
server.serve_forever()
)";

// The bytes a killed download left in the staging folder: the size of its file, 0 for none.
uintmax_t keptBytes(const std::string& work) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(work, error)) {
    uintmax_t size = fs::file_size(entry.path() / "content/index.ios.bundle", error);
    if (!error) return size;
  }
  return 0;
}

TEST(DownloadKill, ANameHoldsTheWholeFileOrNothingAndTheRecordStays) {
  ASSERT_GE(sodium_init(), 0);
  // The tool answers for the built package; a key put there (as the README shows) asks for signatures.
  if (std::filesystem::exists(std::string(std::getenv("TAVREL_APP_DIR")) + "/update-key.pub"))
    GTEST_SKIP() << "the built package holds update-key.pub; this test publishes unsigned bundles";
  TempContainer container;
  const std::string root = container.dataHome(), bundles = container.documents() + "/bundles";
  std::mt19937 random(unsigned(setting("TAVREL_DOWNLOAD_KILL_SEED", std::random_device{}())));
  std::string published(8 << 20, '\0');
  for (char& c : published) c = char('a' + random() % 26);
  TempContainer::writeFile(root + "/site/v2.jsbundle", published);
  TempContainer::writeFile(bundles + "/live/index.ios.bundle", "the current bundle");
  TempContainer::writeFile(bundles + "/before/index.ios.bundle", "the old bundle");
  const BundleRecord record = BundleRecord::installed("live", "before", 1);
  record.store();

  ShellProcess server(
      {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-u", "-c", kRangeServer, root + "/site"});
  ASSERT_TRUE(server.waitForLine("Serving HTTP")) << server.output();
  std::smatch port;
  std::string said = server.output();
  ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
  const std::vector<std::string> install = {
      TAVREL_DEVICE_TOOL, "install-bundle",    "--replace", "http://127.0.0.1:" + port[1].str() + "/v2.jsbundle", "v2",
      "--sha256",         Sha256Hex(published)};

  // Measured once, so that the kills spread over the whole run.
  auto began = std::chrono::steady_clock::now();
  std::string out;
  ASSERT_EQ(RunToEnd(install, &out), 0) << out;
  int runMs =
      int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  fs::remove_all(bundles + "/v2");

  const unsigned long kills = setting("TAVREL_DOWNLOAD_KILLS", 24);
  int whole = 0, none = 0;
  for (unsigned long k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ShellProcess tool(install);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (unsigned(runMs) * 1200 + 1)));
    tool.signal(SIGKILL);
    tool.wait();
    std::error_code error;
    if (fs::exists(fs::symlink_status(bundles + "/v2", error))) {
      ++whole;
      ASSERT_EQ(fs::file_size(bundles + "/v2/index.ios.bundle"), published.size());
      ASSERT_EQ(TempContainer::readFile(bundles + "/v2/index.ios.bundle"), published);
      if (random() % 2) fs::remove_all(bundles + "/v2");  // the next kill then meets a free name
    } else {
      ++none;
    }
    ASSERT_EQ(TempContainer::readFile(bundles + "/live/index.ios.bundle"), "the current bundle");
    ASSERT_EQ(TempContainer::readFile(bundles + "/before/index.ios.bundle"), "the old bundle");
    ASSERT_EQ(BundleRecord::stored(), record);
  }
  RecordProperty("whole", whole);
  RecordProperty("none", none);
  RecordProperty("resumed", int(server.linesWith("ranged ").size()));

  // A download killed once it has bytes on disk is resumed from them by the next, which leaves nothing of
  // the killed ones behind.
  const std::string work = container.container() + "/Library/Staging/work";
  fs::remove_all(bundles + "/v2");
  uintmax_t kept = 0;
  // Only a part counts: a file killed whole before its commit is downloaded again from the start.
  auto partial = [&](uintmax_t bytes) { return bytes > 0 && bytes < published.size(); };
  for (int attempt = 0; attempt < 20 && !partial(kept); ++attempt) {
    // What the campaign's kills kept (a file whole before its commit, say) must not pass for this run's.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error)) fs::remove_all(entry.path(), error);
    ShellProcess tool(install);
    while (tool.running() && keptBytes(work) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    tool.signal(SIGKILL);
    tool.wait();
    kept = keptBytes(work);
    fs::remove_all(bundles + "/v2");  // a run that ended before the kill: again
  }
  ASSERT_TRUE(partial(kept)) << "no download was killed with part of the file on disk (" << kept << " of "
                             << published.size() << " bytes)";
  size_t ranged = server.linesWith("ranged ").size();
  out.clear();
  ASSERT_EQ(RunToEnd(install, &out), 0) << out;
  EXPECT_NE(out.find(", resumed from byte "), std::string::npos) << out;
  EXPECT_GT(server.linesWith("ranged ").size(), ranged) << "the next download asked for the rest";
  EXPECT_EQ(TempContainer::readFile(bundles + "/v2/index.ios.bundle"), published);
  EXPECT_TRUE(fs::is_empty(container.container() + "/Library/Staging/work"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bundles)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"before", "live", "v2"})) << "the bundles folder holds bundles only";
  EXPECT_EQ(BundleRecord::stored(), record);
}

}  // namespace
