// Downloads killed at any moment: tavrel-device install-bundle URL (the same code as the script
// module) gets SIGKILL at a random moment while it fetches a bundle from python3's static server.
// After every kill the name holds the whole published file or nothing, the current and the old
// bundle and the record are as they were, and the next download cleans up what the killed one left.
//
// TAVREL_DOWNLOAD_KILLS sets the number of kills (default 24); TAVREL_DOWNLOAD_KILL_SEED the seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <random>
#include <regex>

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

  ShellProcess server({fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-u", "-m", "http.server", "0",
                       "--bind", "127.0.0.1", "--directory", root + "/site"});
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

  // The next download runs as before and leaves nothing of the killed ones behind.
  out.clear();
  ASSERT_EQ(RunToEnd(install, &out), 0) << out;
  EXPECT_EQ(TempContainer::readFile(bundles + "/v2/index.ios.bundle"), published);
  EXPECT_TRUE(fs::is_empty(container.container() + "/Library/Staging/work"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bundles)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"before", "live", "v2"})) << "the bundles folder holds bundles only";
  EXPECT_EQ(BundleRecord::stored(), record);
}

}  // namespace
