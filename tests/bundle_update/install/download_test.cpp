// Downloading and installing a bundle (bundle_install) against a real HTTP server on the loopback
// address: the good path, signatures, and every fault a server, the disk or the record can give,
// each with its own code and nothing left under the name.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "bundle_update/install/bundle_install.h"
#include "bundle_update/install/bundle_installer.h"
#include "tests/net/test_server.h"
#include "tests/support/bundle_record.h"
#include "tests/support/package_test.h"
#include "tests/support/sha256_hex.h"

namespace {

namespace fs = std::filesystem;
using bundle_install::Installed;

std::string base64(const unsigned char* bytes, size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string sign(const std::string& data) const {
    unsigned char digest[crypto_hash_sha256_BYTES], signature[crypto_sign_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
    return base64(signature, sizeof signature);
  }
};

class Download : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    ASSERT_GE(sodium_init(), 0);
    bundle_ = "console.log('downloaded bundle');\n" + std::string(200000, 'x') + "\n";
    server_.serve("/bundle.js", 200, bundle_);
  }

  bundle_install::Options options(const std::string& path = "/bundle.js", const std::string& name = "v2") {
    bundle_install::Options o;
    o.url = server_.url(path);
    o.name = name;
    o.sha256 = Sha256Hex(bundle_);
    o.timeout = std::chrono::milliseconds(3000);
    return o;
  }

  Result<Installed> run(bundle_install::Options o, std::shared_ptr<bundle_install::Download>* handle = nullptr) {
    std::optional<Result<Installed>> result;
    progress_.clear();
    auto download = bundle_install::start(
        std::move(o), [this](const bundle_install::Progress& p) { progress_.push_back(p); },
        [&result](const Result<Installed>& r) { result = r; });
    if (handle) *handle = download;
    EXPECT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
    return result.value_or(Status::Coded("none", "no result"));
  }

  std::string bundles() const { return container_.documents() + "/bundles"; }
  // The installer's pieces of work, outside Documents/bundles/.
  std::string work() const { return container_.container() + "/Library/Staging/work"; }
  // The names in Documents/bundles/ and what is in the staging folder.
  std::vector<std::string> entries(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void expectNothingLeft(const std::string& name = "v2") {
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundles() + "/" + name))) << name;
    EXPECT_EQ(entries(work()), std::vector<std::string>{});
  }
  void installKey(const KeyPair& key) {
    TempContainer::writeFile(package_ + "/update-key.pub", base64(key.pk, 32) + "\n");
  }

  TestServer server_;
  std::string bundle_;
  std::vector<bundle_install::Progress> progress_;
};

TEST_F(Download, InstallsTheFileUnderItsNameWithProgress) {
  Result<Installed> result = run(options());
  ASSERT_TRUE(result.ok()) << result.status().message();
  const Installed& installed = result.value();
  EXPECT_EQ(installed.name, "v2");
  EXPECT_EQ(installed.bytes, bundle_.size());
  EXPECT_EQ(installed.sha256, Sha256Hex(bundle_));
  EXPECT_FALSE(installed.signatureChecked);
  EXPECT_EQ(installed.path, bundles() + "/v2/index.ios.bundle");
  EXPECT_EQ(TempContainer::readFile(installed.path), bundle_);
  EXPECT_EQ(entries(bundles() + "/v2"), std::vector<std::string>{"index.ios.bundle"});
  EXPECT_EQ(entries(bundles()), std::vector<std::string>{"v2"}) << "the bundles folder holds bundles only";
  EXPECT_EQ(entries(work()), std::vector<std::string>{});
  EXPECT_EQ(bundle_installer::madeBy("v2"), bundle_installer::Origin::download);
  // The folders the first download makes are the user's alone, as the rest of the container.
  for (const std::string& folder : {bundles(), container_.container() + "/Library/Staging"}) {
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front().bytes, 0u);
  EXPECT_EQ(progress_.back().bytes, bundle_.size());
  EXPECT_EQ(progress_.back().total, std::optional<uint64_t>(bundle_.size()));
  // Nothing in the record: making it current is the application's choice.
  EXPECT_EQ(BundleRecord::stored(), BundleRecord{});
}

// Who made the folder under the name, and what the download was allowed: a name that is taken is
// replaced only when asked, and a download replaces only what a download or the tool made.
TEST_F(Download, ReplacesAnInstalledNameOnlyWhenAskedAndOnlyAFolderItsInstallerMade) {
  using bundle_installer::Replace;
  enum class Before { script, tool, download };
  struct Case {
    const char* what;
    Before before;
    Replace replace;
    bool replaced;  // else refused with E_BUNDLE_EXISTS and the folder unchanged
  } cases[] = {
      {"the tool's folder, not asked", Before::tool, Replace::never, false},
      {"a download's folder, not asked", Before::download, Replace::never, false},
      {"the script's own folder, not asked", Before::script, Replace::never, false},
      {"the script's own folder, replace: true", Before::script, Replace::madeHere, false},
      {"the tool's folder, replace: true", Before::tool, Replace::madeHere, true},
      {"a download's folder, replace: true", Before::download, Replace::madeHere, true},
      {"the script's own folder, the tool's --replace", Before::script, Replace::any, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundles() + "/v2");
    if (c.before == Before::script) {
      TempContainer::writeFile(bundles() + "/v2/index.ios.bundle", "old files");
    } else {
      auto staged = bundle_installer::stage("v2", false);
      ASSERT_TRUE(staged.ok()) << staged.status().message();
      TempContainer::writeFile((*staged)->path() + "/index.ios.bundle", "old files");
      auto origin = c.before == Before::tool ? bundle_installer::Origin::tool : bundle_installer::Origin::download;
      ASSERT_TRUE(bundle_installer::commit(std::move(*staged), origin, Replace::never).ok());
    }
    bundle_install::Options o = options();
    o.replace = c.replace;
    int hits = server_.hits("/bundle.js");
    Result<Installed> result = run(o);
    if (c.replaced) {
      ASSERT_TRUE(result.ok()) << result.status().message();
      EXPECT_TRUE(result.value().replaced);
      EXPECT_EQ(TempContainer::readFile(bundles() + "/v2/index.ios.bundle"), bundle_);
      EXPECT_EQ(bundle_installer::madeBy("v2"), bundle_installer::Origin::download);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status().code(), bundle_install::kExists) << result.status().message();
      EXPECT_EQ(TempContainer::readFile(bundles() + "/v2/index.ios.bundle"), "old files");
      EXPECT_EQ(server_.hits("/bundle.js"), hits) << "refused before anything was fetched";
    }
    EXPECT_EQ(entries(bundles() + "/v2"), std::vector<std::string>{"index.ios.bundle"});
    EXPECT_EQ(entries(work()), std::vector<std::string>{});
  }
}

// One name rule for every name: one path component of at most 255 bytes, nothing reserved, and never
// normalised (the composed and the decomposed "é" are two bundles).
TEST_F(Download, TakesEveryNameTheRecordTakesAndNoOther) {
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
  struct Case {
    std::string name;
    bool installed;
  } cases[] = {
      {std::string(255, 'n'), true},
      {std::string(253, 'n') + "\xc3\xa9", true},  // 255 bytes, the last character two of them
      {std::string(256, 'n'), false},
      {std::string(254, 'n') + "\xc3\xa9", false},
      {".partial", true},
      {".v2.partial-abc123", true},
      {".v2.old-xY98zW", true},
      {"locks", true},
      {"rtl\xe2\x80\xae"
       "evil",
       true},
      {"zero\xe2\x80\x8bwidth", true},
      {"\xef\xbb\xbf"
       "bom",
       true},
      {nfc, true},
      {nfd, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    Result<Installed> result = run(options("/bundle.js", c.name));
    if (c.installed) {
      ASSERT_TRUE(result.ok()) << result.status().message();
      EXPECT_EQ(result.value().name, c.name);
      EXPECT_EQ(TempContainer::readFile(bundles() + "/" + c.name + "/index.ios.bundle"), bundle_);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status().code(), bundle_install::kBadName);
      EXPECT_NE(result.status().message().find("longer than 255 bytes"), std::string::npos);
    }
  }
  EXPECT_EQ(server_.hits("/bundle.js"), 11) << "a name that is too long is refused before anything is fetched";
  EXPECT_EQ(TempContainer::readFile(bundles() + "/" + nfc + "/index.ios.bundle"), bundle_);
  EXPECT_TRUE(fs::exists(bundles() + "/" + nfd)) << "the decomposed name is a folder of its own";
  EXPECT_EQ(entries(bundles()).size(), 11u);
  EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

TEST_F(Download, FollowsRedirectsToABoundedDepth) {
  server_.redirect("/r1", "/r2");
  server_.redirect("/r2", server_.url("/bundle.js"), 307);
  Result<Installed> result = run(options("/r1"));
  ASSERT_TRUE(result.ok()) << result.status().message();

  server_.redirect("/loop", "/loop");
  result = run(options("/loop", "v3"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), bundle_install::kRedirects);
  EXPECT_EQ(server_.hits("/loop"), 6);  // the first request and five redirects
}

// Each fault: its code, words its message must hold, and nothing under the name afterwards. A cut
// download of a file of announced length keeps what it received in the staging folder, for the next
// download of the same to resume.
TEST_F(Download, EachFaultRejectsWithItsOwnCodeAndLeavesNothing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_.size()) + "\r\n\r\n";
  server_.serve("/error", 500, "broken");
  server_.raw("/cut", head + bundle_.substr(0, bundle_.size() / 2));
  server_.raw("/stall", head + bundle_.substr(0, 1000), true);
  server_.raw("/silent", "", true);
  server_.raw("/short-length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + bundle_);
  server_.chunked("/chunked", bundle_);
  server_.serve("/other", 200, "another file");
  server_.raw("/minus-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + bundle_);
  server_.raw("/two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_.size()) +
                                  "\r\nContent-Length: 1000\r\n\r\n" + bundle_);
  // About 100 KB a second, for two seconds: never still for long.
  server_.trickle("/trickle", bundle_, 2000, std::chrono::milliseconds(20));
  int refused = UnusedLoopbackPort();

  struct Case {
    const char* what;
    std::function<void(bundle_install::Options&)> change;
    const char* code;
    const char* words;
    bool kept = false;  // the bytes received stay in the staging folder
  };
  const std::vector<Case> cases = {
      {"404", [&](auto& o) { o.url = server_.url("/missing"); }, bundle_install::kHTTPStatus, "404"},
      {"500", [&](auto& o) { o.url = server_.url("/error"); }, bundle_install::kHTTPStatus, "500"},
      {"refused", [&](auto& o) { o.url = "http://127.0.0.1:" + std::to_string(refused) + "/b"; },
       bundle_install::kRefused, "127.0.0.1"},
      {"cut in the middle", [&](auto& o) { o.url = server_.url("/cut"); }, bundle_install::kLost, "", true},
      {"stall in the middle",
       [&](auto& o) {
         o.url = server_.url("/stall");
         o.timeout = std::chrono::milliseconds(300);
       },
       bundle_install::kTimeout, "300 ms", true},
      {"stall before the headers",
       [&](auto& o) {
         o.url = server_.url("/silent");
         o.timeout = std::chrono::milliseconds(300);
       },
       bundle_install::kTimeout, "300 ms"},
      {"more than announced", [&](auto& o) { o.url = server_.url("/short-length"); }, bundle_install::kHashMismatch,
       "not the expected"},
      {"a length that is not a number", [&](auto& o) { o.url = server_.url("/minus-length"); },
       bundle_install::kNetwork, "Content-Length \"-1\""},
      {"two different lengths", [&](auto& o) { o.url = server_.url("/two-lengths"); }, bundle_install::kNetwork,
       "two different Content-Length"},
      {"a trickle past the deadline",
       [&](auto& o) {
         o.url = server_.url("/trickle");
         o.deadline = std::chrono::milliseconds(400);
       },
       bundle_install::kTimeout, "deadline of 400 ms"},
      {"a minimum rate not met",
       [&](auto& o) {
         o.url = server_.url("/trickle");
         o.minimumRate = http::MinimumRate{1000000, std::chrono::milliseconds(300)};
       },
       bundle_install::kTimeout, "fewer than 1000000 bytes a second"},
      {"announced length over the limit", [&](auto& o) { o.maxBytes = 1000; }, bundle_install::kTooLarge, "1000"},
      {"unannounced length over the limit",
       [&](auto& o) {
         o.url = server_.url("/chunked");
         o.maxBytes = 100000;
       },
       bundle_install::kTooLarge, "100000"},
      {"wrong hash", [&](auto& o) { o.url = server_.url("/other"); }, bundle_install::kHashMismatch, "SHA-256"},
      {"hash not hex", [&](auto& o) { o.sha256 = std::string(64, 'z'); }, bundle_install::kBadArgument, "sha256"},
      {"hash missing", [&](auto& o) { o.sha256 = ""; }, bundle_install::kBadArgument, "sha256"},
      {"not http", [&](auto& o) { o.url = "file:///etc/passwd"; }, bundle_install::kBadURL, "http"},
      {"name with a slash", [&](auto& o) { o.name = "a/b"; }, bundle_install::kBadName, "location"},
      {"name ..", [&](auto& o) { o.name = ".."; }, bundle_install::kBadName, "location"},
      {"the built-in name", [&](auto& o) { o.name = "default"; }, bundle_install::kBadName, "built-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bundle_install::Options o = options();
    c.change(o);
    Result<Installed> result = run(o);
    ASSERT_FALSE(result.ok());
    const Status& failure = result.status();
    EXPECT_EQ(failure.code(), c.code) << failure.message();
    EXPECT_NE(failure.message().find(c.words), std::string::npos) << failure.message();
    if (c.kept) {
      ASSERT_EQ(entries(work()).size(), 1u);
      EXPECT_EQ(entries(work() + "/" + entries(work())[0] + "/content"), std::vector<std::string>{"index.ios.bundle"});
      fs::remove_all(work() + "/" + entries(work())[0]);
    }
    expectNothingLeft(o.name == "a/b" || o.name == ".." || o.name == "default" ? "v2" : o.name);
  }
}

TEST_F(Download, NeverReplacesTheCurrentOrTheOldBundle) {
  TempContainer::writeFile(bundles() + "/live/index.ios.bundle", "current files");
  TempContainer::writeFile(bundles() + "/before/index.ios.bundle", "old files");
  BundleRecord::installed("live", "before", 0).store();
  for (const char* name : {"live", "before"}) {
    SCOPED_TRACE(name);
    Result<Installed> result = run(options("/bundle.js", name));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), bundle_install::kBundleInUse);
  }
  EXPECT_EQ(TempContainer::readFile(bundles() + "/live/index.ios.bundle"), "current files");
  EXPECT_EQ(TempContainer::readFile(bundles() + "/before/index.ios.bundle"), "old files");
}

TEST_F(Download, TheRecordIsAskedAgainBeforeTheRename) {
  // The name becomes current while the file arrives: it is not replaced.
  server_.raw(
      "/slow",
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_.size()) + "\r\n\r\n" + bundle_.substr(0, 10),
      true);
  TempContainer::writeFile(bundles() + "/v2/index.ios.bundle", "installed before");
  std::optional<Result<Installed>> result;
  bundle_install::Options o = options("/slow");
  o.timeout = std::chrono::milliseconds(400);
  o.replace = bundle_installer::Replace::any;
  auto download = bundle_install::start(o, nullptr, [&](const Result<Installed>& r) { result = r; });
  ASSERT_TRUE(TurnMainLoopUntil([&] { return server_.hits("/slow") == 1; }));
  BundleRecord::installed("v2", std::nullopt, 0).store();
  ASSERT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->status().code(), bundle_install::kTimeout);
  EXPECT_EQ(TempContainer::readFile(bundles() + "/v2/index.ios.bundle"), "installed before");
}

TEST_F(Download, TwoDownloadsOfOneNameAtOnceAndCancel) {
  server_.raw(
      "/slow",
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bundle_.size()) + "\r\n\r\n" + bundle_.substr(0, 10),
      true);
  std::optional<Result<Installed>> first;
  auto download = bundle_install::start(options("/slow"), nullptr, [&](const Result<Installed>& r) { first = r; });
  Result<Installed> second = run(options());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), bundle_install::kBusy);
  // Another name goes ahead meanwhile.
  EXPECT_TRUE(run(options("/bundle.js", "v3")).ok());

  ASSERT_TRUE(TurnMainLoopUntil([&] { return server_.hits("/slow") == 1; }));
  EXPECT_FALSE(first.has_value());
  download->cancel();
  ASSERT_TRUE(TurnMainLoopUntil([&] { return first.has_value(); }));
  EXPECT_EQ(first->status().code(), bundle_install::kCancelled);
  expectNothingLeft();
}

TEST_F(Download, AKeyInThePackageRequiresAValidSignature) {
  KeyPair key, other;
  installKey(key);
  EXPECT_TRUE(bundle_install::signatureRequired());
  struct Case {
    const char* what;
    std::optional<std::string> signature;
    bool allowHTTP;
    const char* code;  // nullptr: installed
  };
  const std::vector<Case> cases = {
      {"no signature", std::nullopt, true, bundle_install::kSignatureMissing},
      {"another key's signature", other.sign(bundle_), true, bundle_install::kSignatureInvalid},
      {"a signature of another file", key.sign("another file"), true, bundle_install::kSignatureInvalid},
      {"not a signature", std::string("bm90IGEgc2lnbmF0dXJl"), true, bundle_install::kSignatureInvalid},
      {"http: without the opt-in", key.sign(bundle_), false, bundle_install::kInsecureURL},
      {"signed, http: opted in", key.sign(bundle_), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bundle_install::Options o = options();
    o.signature = c.signature;
    o.allowHTTP = c.allowHTTP;
    Result<Installed> result = run(o);
    if (!c.code) {
      ASSERT_TRUE(result.ok()) << result.status().message();
      EXPECT_TRUE(result.value().signatureChecked);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), c.code) << result.status().message();
    expectNothingLeft();
  }
  // A key file that is there but unusable refuses every download rather than checking none.
  TempContainer::writeFile(package_ + "/update-key.pub", "not a key\n");
  Result<Installed> result = run(options());
  EXPECT_EQ(result.status().code(), bundle_install::kKeyUnusable);
}

TEST_F(Download, ADiskThatTakesNoMoreFailsAsNoSpace) {
  // A file size limit stands in for a full disk: write(2) fails the same way, with nothing left.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit before;
  getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit small = before;
  small.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &small);
  Result<Installed> result = run(options());
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), bundle_install::kNoSpace) << result.status().message();
  expectNothingLeft();
}

// What a killed download left: a piece of work nobody holds, and the earlier layout's staging folder
// in Documents/bundles/. A piece of work that is held stays.
TEST_F(Download, WhatAKilledDownloadLeftIsRemovedByTheNext) {
  fs::create_directories(bundles() + "/.partial/0123456789abcdef0123456789abcdef.a1b2c3");
  TempContainer::writeFile(bundles() + "/.partial/0123456789abcdef0123456789abcdef.a1b2c3/index.ios.bundle", "half");
  TempContainer::writeFile(bundles() + "/.partial/0123456789abcdef0123456789abcdef.lock", "");
  TempContainer::writeFile(work() + "/00000000deadbeef/content/index.ios.bundle", "half");
  auto held = bundle_installer::stage("v3", false);
  ASSERT_TRUE(held.ok()) << held.status().message();
  Status cleaned = bundle_install::cleanUp();
  EXPECT_TRUE(cleaned.ok()) << cleaned.message();
  EXPECT_EQ(entries(bundles()), std::vector<std::string>{});
  EXPECT_EQ(entries(work()).size(), 1u);
  EXPECT_TRUE(fs::exists((*held)->path()));
  held->reset();
  EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

// A download that was cut keeps what it received in the staging folder; the next download of the same
// name, URL and hash asks for the rest ("Range: bytes=N-") and appends it only when the server answers
// 206 with that range of a file of the same length. Anything else starts afresh from byte 0, and the
// file is checked as a whole; a file that then fails the check leaves nothing.
TEST_F(Download, ACutDownloadResumesFromTheBytesItKept) {
  const size_t cut = 100000;
  std::string other = bundle_;
  other[cut + 10] = 'y';  // another file of the same length
  struct Case {
    const char* what;
    std::string body;                // what the server holds at the second download
    bool honoursRanges;              // the server, at the second download
    std::string path;                // of the second download
    std::string sha256;              // what the second download expects
    std::vector<std::string> asked;  // the Range header of each request of the second download
    const char* code;                // nullptr: installed
    uint64_t resumedFrom;
  };
  const std::string sha = Sha256Hex(bundle_), otherSha = Sha256Hex(other + "z");
  const std::vector<Case> cases = {
      {"resumed", bundle_, true, "/file", sha, {"bytes=100000-"}, nullptr, cut},
      {"a server that ignores ranges (200)", bundle_, false, "/file", sha, {"bytes=100000-"}, nullptr, 0},
      // 206 and appended: the whole file's hash is not the expected one.
      {"another file of the same length",
       other,
       true,
       "/file",
       sha,
       {"bytes=100000-"},
       bundle_install::kHashMismatch,
       0},
      // Content-Range's total differs: fetched afresh, then not the expected hash.
      {"another file of another length",
       other + "z",
       true,
       "/file",
       sha,
       {"bytes=100000-", ""},
       bundle_install::kHashMismatch,
       0},
      {"a file shorter than what was kept (416)",
       bundle_.substr(0, cut / 2),
       true,
       "/file",
       sha,
       {"bytes=100000-", ""},
       bundle_install::kHashMismatch,
       0},
      {"another expected hash", other + "z", true, "/file", otherSha, {""}, nullptr, 0},
      {"another URL", bundle_, true, "/elsewhere", sha, {""}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(bundles() + "/v2");
    server_.file("/file", bundle_, true, cut);
    Result<Installed> first = run(options("/file"));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.status().code(), bundle_install::kLost) << first.status().message();
    EXPECT_FALSE(fs::exists(bundles() + "/v2"));
    ASSERT_EQ(entries(work()).size(), 1u) << "the cut download keeps what it received";

    server_.file(c.path, c.body, c.honoursRanges);
    bundle_install::Options o = options(c.path);
    o.sha256 = c.sha256;
    size_t earlier = server_.headerOfEach(c.path, "range").size();
    Result<Installed> second = run(o);
    std::vector<std::string> ranges = server_.headerOfEach(c.path, "range");
    ranges.erase(ranges.begin(), ranges.begin() + ptrdiff_t(earlier));
    EXPECT_EQ(ranges, c.asked);
    if (c.code) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.status().code(), c.code) << second.status().message();
      expectNothingLeft();
      continue;
    }
    ASSERT_TRUE(second.ok()) << second.status().message();
    EXPECT_EQ(second.value().resumedFrom, c.resumedFrom);
    EXPECT_EQ(TempContainer::readFile(second.value().path), c.body);
    EXPECT_EQ(second.value().sha256, c.sha256);
    EXPECT_EQ(entries(work()), std::vector<std::string>{}) << "nothing of the cut download stays";
  }
}

// A partial download is kept for resuming for a week after its download began or last resumed; a
// cleanup removes it after that, and other leftovers at once.
TEST_F(Download, ACleanupRemovesAPartialDownloadOnlyOnceItIsAWeekOld) {
  server_.file("/file", bundle_, true, 1000);
  ASSERT_EQ(run(options("/file")).status().code(), bundle_install::kLost);
  ASSERT_EQ(entries(work()).size(), 1u);
  std::string key = work() + "/" + entries(work())[0] + "/key";
  EXPECT_TRUE(bundle_install::cleanUp().ok());
  ASSERT_EQ(entries(work()).size(), 1u) << "a day-old partial download stays";
  // What a listing calls leftovers is what a cleanup would remove: not the partial download yet.
  EXPECT_EQ(bundle_installer::list(std::nullopt).leftovers, std::vector<std::string>{});
  fs::last_write_time(key, fs::last_write_time(key) - std::chrono::hours(24 * 7 + 1));
  EXPECT_EQ(bundle_installer::list(std::nullopt).leftovers.size(), 1u);
  EXPECT_TRUE(bundle_install::cleanUp().ok());
  EXPECT_EQ(entries(work()), std::vector<std::string>{});
}

TEST_F(Download, TheStagingFolderIsNeverALink) {
  fs::create_directories(container_.container() + "/Library");
  fs::create_directories(container_.dataHome() + "/elsewhere");
  fs::create_directory_symlink(container_.dataHome() + "/elsewhere", container_.container() + "/Library/Staging");
  Result<Installed> result = run(options());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), bundle_install::kIO);
  EXPECT_EQ(entries(container_.dataHome() + "/elsewhere"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(bundles() + "/v2"));
}

TEST_F(Download, ACertificateThatDoesNotVerifyFailsTheDownload) {
  TestServer secure(true);
  secure.serve("/bundle.js", 200, bundle_);
  bundle_install::Options o = options();
  o.url = secure.url("/bundle.js");
  Result<Installed> result = run(o);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), bundle_install::kTLS) << result.status().message();
  expectNothingLeft();
  EXPECT_EQ(secure.hits("/bundle.js"), 0);  // no request went over the connection it refused
}

TEST_F(Download, AUserAndPasswordInTheURLAreNeverShown) {
  bundle_install::Options o = options("/missing");
  o.url = "http://someone:secret@127.0.0.1:" + std::to_string(server_.port()) + "/missing";
  Result<Installed> result = run(o);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message().find("secret"), std::string::npos) << result.status().message();
  EXPECT_EQ(result.status().message().find("someone"), std::string::npos);
}

}  // namespace
