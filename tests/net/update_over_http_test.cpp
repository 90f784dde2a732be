// The whole update cycle over HTTP with the real shell, the real tool and a stock static file
// server: an application publishes with tavrel-device make-key and publish, python3 -m http.server
// serves the folder, and the running application asks for latest.json, downloads, verifies,
// installs, reloads and confirms; then a broken update published the same way crashes twice and is
// rolled back.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

class UpdateOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = container_.dataHome();
    package_ = root_ + "/Tavrel.app";
    fs::create_directories(package_);
    fs::copy_file(TavrelExecutable(), package_ + "/Tavrel");
    TempContainer::writeFile(package_ + "/main.jsbundle", app("built-in"));
    std::string out;
    ASSERT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "make-key", root_ + "/keys"}, &out), 0) << out;
    EXPECT_EQ(out.find(TempContainer::readFile(root_ + "/keys/update-key")), std::string::npos) << "secret printed";
    EXPECT_EQ(fs::status(root_ + "/keys/update-key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(root_ + "/keys/update-key.pub", package_ + "/update-key.pub");
    fs::create_directories(root_ + "/site");
    server_ = std::make_unique<ShellProcess>(std::vector<std::string>{
        Python(), "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root_ + "/site"});
    ASSERT_TRUE(server_->waitForLine("Serving HTTP")) << server_->output();
    std::smatch port;
    std::string said = server_->output();
    ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
    base_ = "http://127.0.0.1:" + port[1].str() + "/";
  }

  static std::string app(const std::string& me) {
    return "const me = \"" + me + "\";\n" +
           TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/net/updater.js");
  }
  void publish(const std::string& name, const std::string& contents) {
    TempContainer::writeFile(root_ + "/" + name + ".js", contents);
    std::string out;
    ASSERT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "publish", "--key", root_ + "/keys/update-key", root_ + "/" + name + ".js",
                        name, root_ + "/site"},
                       &out),
              0)
        << out;
  }
  std::string link() const { return "tavrel://update?server=" + base_; }
  std::unique_ptr<ShellProcess> launch(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), package_ + "/Tavrel");
    return std::make_unique<ShellProcess>(arguments);
  }
  std::string location(const std::string& name) const {
    return "file://" + container_.documents() + "/bundles/" + name + "/index.ios.bundle";
  }

  TempContainer container_;
  std::string root_, package_, base_;
  std::unique_ptr<ShellProcess> server_;
};

TEST_F(UpdateOverHTTP, DownloadsVerifiesInstallsConfirmsThenRollsABrokenUpdateBack) {
  publish("good", app("good") + "// " + std::string(300000, 'p') + "\n");
  auto shell = launch({link()});
  ASSERT_TRUE(shell->waitForLine("updater good: confirmed")) << shell->output();
  EXPECT_FALSE(shell->linesWith("updater built-in: running, signatures required: true").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("updater built-in: manifest 200 ok=true").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("updater built-in: progress good 0 of").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("updater built-in: downloaded good").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith(", signature true").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: using=" + location("good")).empty()) << shell->output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("good", "default", -1));

  // A forged update: its right hash, but the signature of another file made with the same key.
  // Refused, nothing installed.
  publish("other", "other\n");
  std::string otherSignature = TempContainer::readFile(root_ + "/site/other.jsbundle.sig");
  publish("forged", "throw new Error('forged');\n");
  std::string manifest = TempContainer::readFile(root_ + "/site/latest.json");
  TempContainer::writeFile(root_ + "/site/latest.json",
                           std::regex_replace(manifest, std::regex("\"signature\": \"[^\"]*\""),
                                              "\"signature\": \"" + otherSignature.substr(0, 88) + "\""));
  std::string out;
  ASSERT_EQ(RunToEnd({package_ + "/Tavrel", link()}, &out), 0) << out;
  ASSERT_TRUE(shell->waitForLine("updater good: refused: E_SIGNATURE_INVALID")) << shell->output();
  EXPECT_FALSE(fs::exists(container_.documents() + "/bundles/forged"));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("good", "default", -1));

  // A broken update, published properly: it is installed, crashes at its first two starts, and the
  // shell rolls back to good.
  publish("broken", "throw new Error('broken on purpose');\n");
  ASSERT_EQ(RunToEnd({package_ + "/Tavrel", link()}, &out), 0) << out;
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  EXPECT_FALSE(shell->linesWith("updater good: downloaded broken").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("broken on purpose").empty()) << shell->output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("broken", "good", 1));

  shell = launch();
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("broken", "good", 2));

  shell = launch();
  ASSERT_TRUE(shell->waitForLine("updater good: confirmed")) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: currentFailed=1").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: using=" + location("good")).empty()) << shell->output();
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
  // Nothing half-done was left behind by any of it.
  EXPECT_TRUE(fs::is_empty(container_.container() + "/Library/Staging/work"));
  EXPECT_FALSE(fs::exists(container_.documents() + "/bundles/.partial"));
}

// A start that never uses the network maps none of its libraries; the first request loads them.
TEST_F(UpdateOverHTTP, TheNetworkLibrariesAreLoadedAtTheFirstRequestOnly) {
  publish("good", app("good"));
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine("updater built-in: confirmed")) << shell->output();
  for (const char* library : {"libsoup", "libsodium", "libtavrel-net"})
    EXPECT_EQ(MappedLibraries(shell->pid(), library), std::vector<std::string>{}) << library << " at the start";

  std::string out;
  ASSERT_EQ(RunToEnd({package_ + "/Tavrel", link()}, &out), 0) << out;
  ASSERT_TRUE(shell->waitForLine("updater good: confirmed")) << shell->output();
  for (const char* library : {"libsoup-3.0", "libsodium", "libtavrel-net"})
    EXPECT_EQ(MappedLibraries(shell->pid(), library).size(), 1u) << library << " after the download";
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
}

// A package whose network library is broken: the request fails with the reason, the application runs
// on, and nothing is installed.
TEST_F(UpdateOverHTTP, ABrokenNetworkLibraryFailsTheRequestWithItsReason) {
  publish("good", app("good"));
  TempContainer::writeFile(package_ + "/libtavrel-net.so", "not a library");
  auto shell = launch({link()});
  ASSERT_TRUE(
      shell->waitForLine("updater built-in: update failed: TypeError: fetch failed: the network library "
                         "cannot be opened: "))
      << shell->output();
  EXPECT_FALSE(shell->linesWith(package_ + "/libtavrel-net.so").empty()) << shell->output();
  EXPECT_FALSE(fs::exists(container_.documents() + "/bundles/good"));
  ASSERT_TRUE(shell->running()) << shell->output();
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
}

}  // namespace
