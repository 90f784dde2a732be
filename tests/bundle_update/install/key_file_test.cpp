// The package's public key file update-key.pub when something other than a usable file is at its
// name, met by the real shell (the script module's signatureRequired() and a download) and by the
// real tavrel-device install-bundle URL: every download is refused at once with E_KEY_UNUSABLE and a
// message that says what is there. None of it reads as "no key" (which would let an unsigned or
// unchecked bundle in), waits on the file, or reads more than a key's few bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "tests/net/test_server.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

std::string base64(const unsigned char* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// What a row puts at the key file's name; `key` is the text of a good public key file.
using Placement = std::function<void(const std::string& path, const std::string& key)>;

struct Case {
  const char* name;
  Placement place;
  const char* words;  // what the refusal must say is there
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void Write(const std::string& path, const std::string& contents) { TempContainer::writeFile(path, contents); }

const Case kCases[] = {
    {"DanglingLink", [](const std::string& p, const std::string&) { fs::create_symlink(p + ".gone", p); },
     "symbolic link"},
    {"LinkToAGoodKey",
     [](const std::string& p, const std::string& key) {
       Write(p + ".real", key);
       fs::create_symlink(p + ".real", p);
     },
     "symbolic link"},
    {"LinkToDevZero", [](const std::string& p, const std::string&) { fs::create_symlink("/dev/zero", p); },
     "symbolic link"},
    {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO"},
    {"Folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }, "a folder"},
    // The key itself, then blank lines (which a key's reader skips) past the limit.
    {"Oversized", [](const std::string& p, const std::string& key) { Write(p, key + std::string(8192, '\n')); },
     "4096"},
};

class KeyFile : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    root_ = container_.dataHome();
    package_ = root_ + "/Tavrel.app";
    crypto_sign_keypair(pk_, sk_);
    bundle_ = "console.log('v2 runs');\n";
    unsigned char digest[crypto_hash_sha256_BYTES], signature[crypto_sign_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bundle_.data()), bundle_.size());
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk_);
    signature_ = base64(signature, sizeof signature);
    server_.serve("/v2.jsbundle", 200, bundle_);
  }

  std::string keyText() const { return base64(pk_, sizeof pk_) + "\n"; }
  std::string keyPath() const { return package_ + "/update-key.pub"; }
  bool installed() const { return fs::exists(fs::symlink_status(container_.documents() + "/bundles/v2")); }

  // The package with the shell, whose built-in bundle asks for a signed download of v2.
  std::unique_ptr<ShellProcess> launchShell() {
    fs::create_directories(package_);
    fs::copy_file(TavrelExecutable(), package_ + "/Tavrel");
    Write(package_ + "/main.jsbundle",
          "const offer = { url: \"" + server_.url("/v2.jsbundle") + "\", sha256: \"" + Sha256Hex(bundle_) +
              "\", signature: \"" + signature_ + "\" };\n" +
              TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/net/key_file.js"));
    return std::make_unique<ShellProcess>(std::vector<std::string>{package_ + "/Tavrel"});
  }
  // The line of the shell's output that holds `text`, once there; empty when the shell ended or the
  // timeout passed first. Turns the main loop meanwhile: the server is in this process.
  std::string awaitLine(ShellProcess& shell, const std::string& text) {
    std::vector<std::string> found;
    TurnMainLoopUntil([&] { return !(found = shell.linesWith(text)).empty() || !shell.running(); });
    found = shell.linesWith(text);
    return found.empty() ? "" : found.front();
  }

  // tavrel-device beside the package, so that it answers for this package; its exit status.
  int runTool(std::string& output) {
    fs::create_directories(package_);
    Write(package_ + "/main.jsbundle", "1;");
    fs::copy_file(TAVREL_DEVICE_TOOL, root_ + "/tavrel-device");
    ShellProcess tool({root_ + "/tavrel-device", "install-bundle", server_.url("/v2.jsbundle"), "v2", "--sha256",
                       Sha256Hex(bundle_), "--signature", signature_, "--allow-http"});
    bool ended = TurnMainLoopUntil([&] { return !tool.running(); });
    output = tool.output();
    return ended ? tool.wait() : -1;
  }

  TempContainer container_;
  TestServer server_;
  std::string root_, package_, bundle_, signature_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES], sk_[crypto_sign_SECRETKEYBYTES];
};

TEST_P(KeyFile, TheShellRequiresASignatureAndRefusesEveryDownload) {
  const Case& c = GetParam();
  fs::create_directories(package_);
  c.place(keyPath(), keyText());
  auto shell = launchShell();
  EXPECT_NE(awaitLine(*shell, "key: signatures required "), "") << shell->output();
  EXPECT_FALSE(shell->linesWith("key: signatures required true").empty()) << shell->output();
  std::string refused = awaitLine(*shell, "key: download ");
  EXPECT_NE(refused.find("key: download refused E_KEY_UNUSABLE "), std::string::npos) << shell->output();
  EXPECT_NE(refused.find("update-key.pub"), std::string::npos) << refused;
  EXPECT_NE(refused.find(c.words), std::string::npos) << refused;
  EXPECT_EQ(server_.hits("/v2.jsbundle"), 0);
  EXPECT_FALSE(installed());
  // The refusal held nothing up: the shell runs on and ends when asked.
  ASSERT_TRUE(shell->running()) << shell->output();
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
}

TEST_P(KeyFile, TheToolRefusesTheDownload) {
  const Case& c = GetParam();
  fs::create_directories(package_);
  c.place(keyPath(), keyText());
  std::string output;
  EXPECT_EQ(runTool(output), 65) << output;  // the file cannot be checked, as for a bad signature
  EXPECT_NE(output.find("E_KEY_UNUSABLE: "), std::string::npos) << output;
  EXPECT_NE(output.find("update-key.pub"), std::string::npos) << output;
  EXPECT_NE(output.find(c.words), std::string::npos) << output;
  EXPECT_NE(output.find("nothing installed"), std::string::npos) << output;
  EXPECT_EQ(server_.hits("/v2.jsbundle"), 0);
  EXPECT_FALSE(installed());
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The contrast: a key file that is a plain file is used, and a package without one asks for none.
TEST_F(KeyFile, AUsableKeyIsCheckedAndNoKeyAsksForNone) {
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "with a key" : "without a key");
    fs::remove_all(root_);
    fs::create_directories(package_);
    if (withKey) Write(keyPath(), keyText());
    const std::string checked = withKey ? "true" : "false";

    auto shell = launchShell();
    EXPECT_NE(awaitLine(*shell, "key: download installed, signature " + checked), "") << shell->output();
    EXPECT_FALSE(shell->linesWith("key: signatures required " + checked).empty()) << shell->output();
    shell->signal(SIGTERM);
    EXPECT_EQ(shell->wait(), 0) << shell->output();

    fs::remove_all(container_.documents() + "/bundles/v2");
    std::string output;
    EXPECT_EQ(runTool(output), 0) << output;
    EXPECT_EQ(output.find("signature verified") != std::string::npos, withKey) << output;
    EXPECT_TRUE(installed());
  }
}

// The publisher's secret key is read the same way: a FIFO at its name fails at once, not waits for
// a writer.
TEST(PublishKeyFile, ASecretKeyThatIsAFIFOFailsAtOnce) {
  TempContainer container;
  const std::string root = container.dataHome();
  Write(root + "/v2.js", "console.log('v2');\n");
  ASSERT_EQ(::mkfifo((root + "/update-key").c_str(), 0600), 0);
  ShellProcess publish(
      {TAVREL_DEVICE_TOOL, "publish", "--key", root + "/update-key", root + "/v2.js", "v2", root + "/site"});
  EXPECT_EQ(publish.wait(), 66) << publish.output();
  EXPECT_NE(publish.output().find("cannot read the secret key: " + root + "/update-key is a FIFO"), std::string::npos)
      << publish.output();
  EXPECT_FALSE(fs::exists(root + "/site/latest.json"));
}

}  // namespace
