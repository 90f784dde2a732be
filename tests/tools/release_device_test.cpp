// What tavrel-device check-release tells a developer about this container's device, against a real
// static server and a package of the test's own (the tool finds the package beside itself), and the
// rollout override that puts the device into a release.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

class CheckRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = container_.dataHome();
    // A copy of the tool with a package of its own beside it: the keys it trusts are the test's.
    fs::create_directories(root_ + "/bin/Tavrel.app");
    fs::copy_file(TAVREL_DEVICE_TOOL, tool_ = root_ + "/bin/tavrel-device");
    TempContainer::writeFile(root_ + "/bin/Tavrel.app/main.jsbundle", "1;\n");
    ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "make-release-key", root_ + "/keys"}), 0) << out_;
    ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "make-release-key", root_ + "/other"}), 0) << out_;
    fs::copy_file(root_ + "/keys/release.pub", root_ + "/bin/Tavrel.app/release-keys.pub");
    TempContainer::writeFile(root_ + "/v1.js", "console.log('v1');\n");
    fs::create_directories(root_ + "/site");
    server_ = std::make_unique<ShellProcess>(
        std::vector<std::string>{fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", "-u", "-m",
                                 "http.server", "0", "--bind", "127.0.0.1", "--directory", root_ + "/site"});
    ASSERT_TRUE(server_->waitForLine("Serving HTTP")) << server_->output();
    std::smatch port;
    std::string said = server_->output();
    ASSERT_TRUE(std::regex_search(said, port, std::regex("port ([0-9]+)"))) << said;
    url_ = "http://127.0.0.1:" + port[1].str() + "/";
  }

  int run(const std::vector<std::string>& argv) {
    out_.clear();
    return RunToEnd(argv, &out_);
  }
  int publish(const std::vector<std::string>& more) {
    std::vector<std::string> argv{
        TAVREL_DEVICE_TOOL, "publish", root_ + "/v1.js",           "v1", root_ + "/site", "--channel",
        "production",       "--key",   root_ + "/keys/release.key"};
    argv.insert(argv.end(), more.begin(), more.end());
    return run(argv);
  }
  // check-release's reason, as its --json answer gives it.
  std::string reason() {
    EXPECT_EQ(run({tool_, "check-release", url_, "--channel", "production", "--allow-http", "--json"}), 0) << out_;
    std::smatch m;
    return std::regex_search(out_, m, std::regex("\"reason\": \"([a-z-]+)\"")) ? m[1].str() : "none: " + out_;
  }

  TempContainer container_;
  std::string root_, tool_, url_, out_;
  std::unique_ptr<ShellProcess> server_;
};

TEST_F(CheckRelease, SaysWhatTheDeviceWouldTakeAndWhy) {
  EXPECT_EQ(reason(), "no-manifest");
  ASSERT_EQ(publish({"--rollout", "0"}), 0) << out_;
  EXPECT_EQ(reason(), "outside-rollout");
  EXPECT_NE(out_.find("\"bytes\": 0"), std::string::npos) << out_;

  ASSERT_EQ(run({tool_, "release-override", "v1"}), 0) << out_;
  EXPECT_EQ(reason(), "offered");
  EXPECT_NE(out_.find("\"bytes\": 19"), std::string::npos) << "what a sync would fetch: " << out_;
  ASSERT_EQ(run({tool_, "release-override", "--clear"}), 0) << out_;
  EXPECT_EQ(reason(), "outside-rollout");

  // Without --json, a sentence with the figures.
  ASSERT_EQ(run({tool_, "check-release", url_, "--channel", "production", "--allow-http"}), 0) << out_;
  EXPECT_NE(out_.find("v1 is at 0% and this device is at"), std::string::npos) << out_;

  // The channel re-signed by a key the package does not trust, deployed later: refused.
  std::string signedByOther = root_ + "/elsewhere/channels/production.signed";
  ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "publish", root_ + "/v1.js", "v1", root_ + "/elsewhere", "--channel", "production",
                 "--key", root_ + "/other/release.key"}),
            0)
      << out_;
  fs::last_write_time(signedByOther, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  fs::rename(signedByOther, root_ + "/site/channels/production.signed");
  EXPECT_EQ(reason(), "untrusted");
  EXPECT_NE(out_.find("\"code\": \"E_MANIFEST_KEY\""), std::string::npos) << out_;
}

// A package that trusts only a root key takes the release keys of the key list the root key signs,
// and refuses a key the list revokes.
TEST_F(CheckRelease, ReleaseKeysComeFromTheKeyListTheRootKeySigns) {
  fs::remove(root_ + "/bin/Tavrel.app/release-keys.pub");
  ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "make-release-key", "--root", root_ + "/root"}), 0) << out_;
  fs::copy_file(root_ + "/root/root.pub", root_ + "/bin/Tavrel.app/root-keys.pub");
  ASSERT_EQ(publish({}), 0) << out_;
  EXPECT_EQ(reason(), "untrusted") << "no list yet: the release key is not trusted";
  ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "keys", root_ + "/site", "--root-key", root_ + "/root/root.key", "--add",
                 root_ + "/keys/release.pub"}),
            0)
      << out_;
  EXPECT_EQ(reason(), "offered");
  // The id minisign shows, from the public key file's comment.
  std::smatch id;
  std::string pub = TempContainer::readFile(root_ + "/keys/release.pub");
  ASSERT_TRUE(std::regex_search(pub, id, std::regex("public key ([0-9A-F]{1,16})\n"))) << pub;
  ASSERT_EQ(run({TAVREL_DEVICE_TOOL, "keys", root_ + "/site", "--root-key", root_ + "/root/root.key", "--revoke",
                 id[1].str()}),
            0)
      << out_;
  EXPECT_EQ(reason(), "untrusted");
  EXPECT_NE(out_.find("revokes"), std::string::npos) << out_;
}

TEST_F(CheckRelease, RefusesWhatItCannotAsk) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } rows[] = {
      {"no channel", {"check-release", "URL"}, 64, "--channel"},
      {"a channel that is a path", {"check-release", "URL", "--channel", "../x"}, 64, "channel"},
      {"http: without --allow-http", {"check-release", "URL", "--channel", "production"}, 69, "E_INSECURE_URL"},
      {"an override and --clear", {"release-override", "v1", "--clear"}, 64, "RELEASE"},
      {"an override that is no release id", {"release-override", "../v1"}, 64, "identifier"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv{tool_};
    for (const std::string& a : row.arguments) argv.push_back(a == "URL" ? url_ : a);
    EXPECT_EQ(run(argv), row.status) << out_;
    EXPECT_NE(out_.find(row.says), std::string::npos) << out_;
  }
  // A package that trusts no key cannot take releases at all.
  fs::remove(root_ + "/bin/Tavrel.app/release-keys.pub");
  EXPECT_EQ(run({tool_, "check-release", url_, "--channel", "production", "--allow-http"}), 66) << out_;
  EXPECT_NE(out_.find("E_NO_RELEASE_KEYS"), std::string::npos) << out_;
}

}  // namespace
