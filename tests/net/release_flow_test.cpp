// The device's release flow end to end: a publisher makes a release key and publishes, promotes, rolls
// out, withdraws and rolls back with the real tavrel-device into a folder that the real nginx serves
// with docs/hosting/nginx.conf; a package of the test's own (the real shell, the fixture
// tests/fixtures/net/release_app.js as its built-in bundle, the key in release-keys.pub) follows the
// channel through ReleaseUpdatesModule when links tell it to, and the record and the start say what
// it did. Then a host that serves what the publisher did not sign: nothing of it is installed.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/bundle_record.h"
#include "tests/support/nginx_server.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFatalStatus = 70;
const char* const kMinisign = "/usr/bin/minisign";

// Whether `text` begins with `prefix`, and what it is when not.
::testing::AssertionResult Begins(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  \"" << text << "\"\ndoes not begin with\n  \"" << prefix << "\"";
}
::testing::AssertionResult Has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  \"" << text << "\"\ndoes not hold\n  \"" << part << "\"";
}

class ReleaseFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = container_.dataHome();
    package_ = root_ + "/Tavrel.app";
    fs::create_directories(package_);
    fs::copy_file(TavrelExecutable(), package_ + "/Tavrel");
    TempContainer::writeFile(package_ + "/main.jsbundle", app("built-in"));
    tool({"make-release-key", root_ + "/keys"});
    key_ = root_ + "/keys/release.key";
    fs::copy_file(root_ + "/keys/release.pub", package_ + "/release-keys.pub");
    ASSERT_NO_THROW(site_ = NginxPrivateFolder("release-site"));
    ::chmod(site().c_str(), 0755);
    ASSERT_NO_THROW(nginx_ = std::make_unique<NginxServer>(site()));
  }

  static std::string app(const std::string& me) {
    return "const me = \"" + me + "\";\n" +
           TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/net/release_app.js");
  }
  const std::string& site() const { return site_->path(); }
  std::string manifestPath(const std::string& channel = "production") const {
    return site() + "/channels/" + channel + ".signed";
  }

  // Runs tavrel-device, which must succeed.
  void tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TAVREL_DEVICE_TOOL);
    std::string out;
    EXPECT_EQ(RunToEnd(arguments, &out), 0) << out;
  }
  // Publishes the fixture as `me` under the release id `id`, signed with `key` (the package's key
  // when empty), into `folder` (the site when empty).
  void publish(const std::string& id, std::vector<std::string> flags = {}, const std::string& channel = "production",
               const std::string& key = "", const std::string& folder = "") {
    std::string file = root_ + "/" + id + ".js";
    TempContainer::writeFile(file, app(id));
    std::vector<std::string> arguments = {"publish",   file,    id,      folder.empty() ? site() : folder,
                                          "--channel", channel, "--key", key.empty() ? key_ : key};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    tool(arguments);
  }
  // A release command (promote, rollout, withdraw, rollback) on the site with the package's key.
  void change(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--key", key_});
    tool(arguments);
  }
  uint64_t sizeOf(const std::string& id) const { return fs::file_size(root_ + "/" + id + ".js"); }
  // The bytes a device fetches for the fixture `id`: a patch from the fixture `from` when the site has
  // one (the device runs `from`), else its zstd form when the site has one, else the file.
  uint64_t wireOf(const std::string& id, const std::string& from = "") const {
    auto hashOf = [&](const std::string& fixture) {
      std::string bytes = TempContainer::readFile(root_ + "/" + fixture + ".js");
      g_autofree gchar* sha =
          g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
      return std::string(sha);
    };
    std::string sha = hashOf(id);
    std::error_code error;
    if (!from.empty() && fs::exists(root_ + "/" + from + ".js")) {
      uint64_t patch = fs::file_size(site() + "/files/" + sha + ".from-" + hashOf(from) + ".zst", error);
      if (!error) return patch;
    }
    uint64_t compressed = fs::file_size(site() + "/files/" + sha + ".zst", error);
    return error ? sizeOf(id) : compressed;
  }

  // Replaces a file of the site as a deployment does, with an mtime of its own (nginx's ETag is the
  // mtime in seconds and the size, so a copy within the second would look unchanged).
  void place(const std::string& path, const std::string& contents) {
    static time_t next = ::time(nullptr) + 100;
    std::string temporary = path + ".next";
    TempContainer::writeFile(temporary, contents);
    next += 7;
    struct timespec times[2] = {{next, 0}, {next, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0) << temporary;
    fs::rename(temporary, path);
  }

  std::string link(const std::string& action, const std::string& channel = "production", bool applyNow = false) const {
    return "tavrel://" + action + "?url=" + nginx_->url("/") + "&channel=" + channel + (applyNow ? "&applyNow=1" : "");
  }
  void launch() { shell_ = std::make_unique<ShellProcess>(std::vector<std::string>{package_ + "/Tavrel"}); }
  // Starts the package and waits until `me` confirmed itself.
  void start(const std::string& me) {
    launch();
    ASSERT_TRUE(shell_->waitForLine("release-app " + me + ": confirmed")) << shell_->output();
  }
  void stop() {
    shell_->signal(SIGTERM);
    EXPECT_EQ(shell_->wait(), 0) << shell_->output();
  }
  void restart(const std::string& me) {
    stop();
    start(me);
  }

  // Hands `url` to the running shell, as a second start of the package does.
  void send(const std::string& url) {
    std::string out;
    EXPECT_EQ(RunToEnd({package_ + "/Tavrel", url}, &out), 0) << out;
  }
  // Hands `url` to the running shell and returns the next line of `me` that begins with `what`
  // ("sync ", "check "), or "" when none came.
  std::string ask(const std::string& me, const std::string& what, const std::string& url) {
    const std::string prefix = "release-app " + me + ": " + what;
    size_t before = shell_->linesWith(prefix).size();
    send(url);
    for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < giveUp && shell_->running();
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::vector<std::string> lines = shell_->linesWith(prefix);
      if (lines.size() > before) return lines[before].substr(lines[before].find(prefix) + prefix.size());
    }
    ADD_FAILURE() << "no line " << prefix << " after " << url << "\n" << shell_->output();
    return "";
  }
  std::string sync(const std::string& me, const std::string& channel = "production", bool applyNow = false) {
    return ask(me, "sync ", link("sync", channel, applyNow));
  }
  std::string check(const std::string& me, const std::string& channel = "production") {
    return ask(me, "check ", link("check", channel));
  }
  // The line a sync writes that installed `folder`.
  static std::string installedLine(const std::string& folder, uint64_t downloaded, bool reused, bool applied) {
    return "offered installed=true folder=" + folder + " downloaded=" + std::to_string(downloaded) +
           " reused=" + (reused ? "true" : "false") + " applied=" + (applied ? "true" : "false") + " check offered";
  }
  static std::string nothingLine(const std::string& reason) {
    return reason + " installed=false folder=none downloaded=0 reused=false applied=false check " + reason;
  }
  std::string situation(const std::string& me) const {
    std::vector<std::string> lines = shell_->linesWith("release-app " + me + ": situation ");
    return lines.empty() ? "" : lines.back().substr(lines.back().find("situation ") + 10);
  }
  bool holds(const std::string& folder) const { return fs::exists(container_.documents() + "/bundles/" + folder); }

  TempContainer container_;
  std::string root_, package_, key_;
  std::unique_ptr<ShortTempFolder> site_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<ShellProcess> shell_;
};

// A release published to staging is not seen on production until it is promoted; then a sync
// downloads it, it runs at the next start and confirms itself.
TEST_F(ReleaseFlow, StagingIsPromotedToProductionAndTheReleaseRunsAtTheNextStart) {
  publish("v1", {}, "staging");
  start("built-in");
  EXPECT_TRUE(Begins(check("built-in"), "no-manifest release=none")) << nginx_->accessLog();
  EXPECT_TRUE(Begins(check("built-in", "staging"), "offered release=v1"));

  change({"promote", "v1", site(), "--from", "staging", "--to", "production"});
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-v1", wireOf("v1"), false, false)));
  EXPECT_FALSE(shell_->linesWith("release-app built-in: state downloading production").empty()) << shell_->output();
  EXPECT_FALSE(shell_->linesWith("release-app built-in: progress production " + std::to_string(wireOf("v1"))).empty())
      << shell_->output();
  EXPECT_EQ(BundleRecord::stored().current, "release-v1");
  EXPECT_TRUE(Begins(check("built-in"), "pending release=v1"));

  restart("v1");
  EXPECT_TRUE(Has(situation("v1"), "\"running\":\"v1\""));
  EXPECT_TRUE(Has(situation("v1"), "\"firstStart\":true"));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-v1", "default", -1));
  EXPECT_TRUE(Begins(check("v1"), "up-to-date release=v1"));
  stop();
}

// A release at 0% is outside this device's rollout; at 100% it is offered and installed.
TEST_F(ReleaseFlow, ARolloutThatGrowsToAllDevicesReachesThisOne) {
  publish("v2", {"--rollout", "0"});
  start("built-in");
  BundleRecord before = BundleRecord::stored();
  EXPECT_TRUE(Begins(sync("built-in"), nothingLine("outside-rollout") + " release=none newest=v2"));
  EXPECT_FALSE(holds("release-v2"));
  EXPECT_EQ(BundleRecord::stored(), before);

  change({"rollout", "v2", site(), "--channel", "production", "--percent", "100"});
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-v2", wireOf("v2"), false, false)));
  restart("v2");
  stop();
}

// v1, then v2, both confirmed; rollback withdraws v2: v1 is installed again from the folder the device
// kept, without a download, and v2 is never the fallback.
TEST_F(ReleaseFlow, RollbackGoesBackToThePreviousReleaseWithoutADownload) {
  publish("v1");
  start("built-in");
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-v1", wireOf("v1"), false, false)));
  restart("v1");
  publish("v2");
  EXPECT_TRUE(Begins(sync("v1"), installedLine("release-v2", wireOf("v2", "v1"), false, false)));
  restart("v2");
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-v2", "release-v1", -1));

  change({"rollback", site(), "--channel", "production"});
  EXPECT_TRUE(Begins(sync("v2"), installedLine("release-v1", 0, true, false) + " release=v1"));
  BundleRecord record = BundleRecord::stored();
  EXPECT_EQ(record.current, "release-v1");
  EXPECT_NE(record.old, "release-v2") << "a withdrawn release is never a fallback";
  restart("v1");
  EXPECT_TRUE(Begins(check("v1"), "up-to-date release=v1"));
  stop();
}

// Three releases in turn, each confirmed: the check after the third removes the first, which nothing
// needs any more; a folder the script unpacked itself stays, and removeBundle refuses what is not its
// to remove.
TEST_F(ReleaseFlow, ReleasesNothingNeedsAreRemovedAndOthersFoldersStay) {
  start("built-in");
  std::string mine = container_.documents() + "/bundles/mine";
  fs::create_directories(mine);
  TempContainer::writeFile(mine + "/index.ios.bundle", "1;\n");
  std::string running = "built-in";
  for (const std::string v : {"v1", "v2", "v3"}) {
    publish(v);
    EXPECT_TRUE(Begins(sync(running), installedLine("release-" + v, wireOf(v, running), false, false)));
    restart(v);
    running = v;
  }
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-v3", "release-v2", -1));
  EXPECT_TRUE(holds("release-v1"));
  EXPECT_TRUE(Begins(check("v3"), "up-to-date release=v3"));
  EXPECT_FALSE(holds("release-v1")) << "nothing needs it: not current, old, running or the one before";
  EXPECT_TRUE(holds("release-v2"));
  EXPECT_TRUE(holds("mine"));

  EXPECT_EQ(ask("v3", "bundles ", "tavrel://bundles"), "mine:script:- release-v2:release:v2 release-v3:release:v3");
  EXPECT_TRUE(Begins(ask("v3", "manage failed ", "tavrel://remove?name=mine"), "E_NOT_OURS"));
  EXPECT_TRUE(Begins(ask("v3", "manage failed ", "tavrel://remove?name=release-v3"), "E_BUNDLE_IN_USE"));
  EXPECT_TRUE(Begins(ask("v3", "manage failed ", "tavrel://remove?name=nothing"), "E_BUNDLE_MISSING"));
  EXPECT_TRUE(holds("mine"));
  EXPECT_TRUE(holds("release-v3"));
  stop();
}

// keepBytes keeps release folders nothing needs, for rollbacks without a download; cleanUp() then
// removes them.
TEST_F(ReleaseFlow, KeepBytesKeepsACacheThatCleanUpRemoves) {
  start("built-in");
  std::string running = "built-in";
  for (const std::string v : {"v1", "v2", "v3"}) {
    publish(v);
    EXPECT_TRUE(Begins(ask(running, "sync ", link("sync") + "&keepBytes=1000000"),
                       installedLine("release-" + v, wireOf(v, running), false, false)));
    restart(v);
    running = v;
  }
  EXPECT_TRUE(Begins(ask("v3", "check ", link("check") + "&keepBytes=1000000"), "up-to-date release=v3"));
  EXPECT_TRUE(holds("release-v1")) << "within the bound";
  EXPECT_EQ(ask("v3", "cleaned ", "tavrel://cleanup"), "release-v1 freed=" + std::to_string(sizeOf("v1")));
  EXPECT_FALSE(holds("release-v1"));
  EXPECT_TRUE(holds("release-v2"));
  EXPECT_TRUE(holds("release-v3"));
  stop();
}

// rollback --to built-in enters a release for the package's own bundle: a sync installs "default".
TEST_F(ReleaseFlow, RollbackToTheBuiltInBundleInstallsDefault) {
  publish("v1");
  start("built-in");
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-v1", wireOf("v1"), false, false)));
  restart("v1");

  change({"rollback", site(), "--channel", "production", "--to", "built-in", "--package", package_});
  EXPECT_TRUE(Begins(sync("v1"), installedLine("default", 0, false, false)));
  EXPECT_EQ(BundleRecord::stored().current, "default");
  restart("built-in");
  EXPECT_TRUE(Begins(check("built-in"), "up-to-date release=built-in-1.0.0"));
  stop();
}

// A release for another binary version is not for this shell, whatever else the channel says.
TEST_F(ReleaseFlow, AReleaseForAnotherBinaryVersionIsIgnored) {
  publish("v9", {"--binary-version", "9.9.9"});
  start("built-in");
  BundleRecord before = BundleRecord::stored();
  EXPECT_TRUE(Begins(sync("built-in"), nothingLine("other-binary-version") + " release=none newest=v9"));
  EXPECT_FALSE(holds("release-v9"));
  EXPECT_EQ(BundleRecord::stored(), before);
  stop();
}

// A mandatory release, and an optional one synced with applyNow, are applied at once: the shell
// reloads into each, which then runs its first start and confirms itself.
TEST_F(ReleaseFlow, AMandatoryReleaseIsAppliedAtOnce) {
  publish("v1", {"--mandatory"});
  start("built-in");
  send(link("sync"));
  ASSERT_TRUE(shell_->waitForLine("release-app v1: confirmed")) << shell_->output();
  EXPECT_FALSE(shell_
                   ->linesWith("ReleaseUpdates: installed v1 as release-v1 (" + std::to_string(wireOf("v1")) +
                               " bytes fetched): applying it now")
                   .empty())
      << shell_->output();
  EXPECT_TRUE(Has(situation("v1"), "\"firstStart\":true"));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-v1", "default", -1));

  publish("v2");
  send(link("sync", "production", true));
  ASSERT_TRUE(shell_->waitForLine("release-app v2: confirmed")) << shell_->output();
  EXPECT_TRUE(Has(situation("v2"), "\"firstStart\":true"));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-v2", "release-v1", -1));
  stop();
}

// FAILS TODAY, a fault of release_updates.cpp: a sync that applies its release resolves and then
// reloads in the same call, so the reload drops the start before the script's continuation runs, and
// no script ever sees applied: true (the built-in application's "applying it now" never shows).
TEST_F(ReleaseFlow, TheScriptSeesTheAnswerOfASyncThatApplies) {
  publish("v1", {"--mandatory"});
  start("built-in");
  send(link("sync"));
  ASSERT_TRUE(shell_->waitForLine("release-app v1: confirmed")) << shell_->output();
  std::vector<std::string> answers = shell_->linesWith("release-app built-in: sync ");
  ASSERT_EQ(answers.size(), 1u) << shell_->output();
  EXPECT_TRUE(Has(answers[0], installedLine("release-v1", wireOf("v1"), false, true)));
  stop();
}

// A release that throws at its start fails its first two starts; the crash rules run the built-in
// bundle in its place, the situation names the release rolled back from, and no later check offers
// it again, not even after the record is reset: the release suite remembers the failure.
TEST_F(ReleaseFlow, AReleaseThatCrashesIsRolledBackAndNeverOfferedAgain) {
  publish("broken-v1");
  start("built-in");
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-broken-v1", wireOf("broken-v1"), false, false)));
  stop();
  for (int64_t retry : {1, 2}) {
    launch();
    EXPECT_EQ(shell_->wait(), kFatalStatus) << shell_->output();
    EXPECT_FALSE(shell_->linesWith("broken on purpose").empty()) << shell_->output();
    EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("release-broken-v1", "default", retry));
  }
  start("built-in");
  EXPECT_TRUE(Has(situation("built-in"), "\"rolledBackFrom\":\"broken-v1\""));
  EXPECT_TRUE(Begins(check("built-in"), "failed-here release=none newest=broken-v1"));
  EXPECT_TRUE(Begins(sync("built-in"), nothingLine("failed-here")));
  stop();

  tool({"reset", "--yes"});
  EXPECT_EQ(BundleRecord::stored().current, std::nullopt);
  start("built-in");
  EXPECT_TRUE(Begins(check("built-in"), "failed-here release=none newest=broken-v1"));
  EXPECT_TRUE(Begins(sync("built-in"), nothingLine("failed-here")));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1));
  stop();
}

// Two forced checks in a row: the second costs nginx a 304 and says the manifest is unchanged.
TEST_F(ReleaseFlow, ASecondCheckOfAnUnchangedManifestIsA304) {
  publish("v1");
  start("built-in");
  EXPECT_TRUE(Begins(check("built-in"), "offered release=v1 newest=v1 unchanged=false fromCache=false"));
  EXPECT_TRUE(Begins(check("built-in"), "offered release=v1 newest=v1 unchanged=true fromCache=false"));
  std::string log = nginx_->accessLog();
  std::regex answers("(\\d+) GET /channels/production.signed\n");
  std::vector<std::string> statuses;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), answers); it != std::sregex_iterator(); ++it)
    statuses.push_back((*it)[1]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "304"})) << log;
  stop();
}

// A manifest put in the folder as a link (to a genuine one outside it) is not served: the sync fails
// with the host's answer, and the device stays as it was.
TEST_F(ReleaseFlow, AManifestLinkedFromOutsideTheFolderIsNotFollowed) {
  publish("v1");
  std::string outside = root_ + "/production.signed";
  fs::copy_file(manifestPath(), outside);
  fs::remove(manifestPath());
  fs::create_symlink(outside, manifestPath());
  start("built-in");
  BundleRecord before = BundleRecord::stored();
  EXPECT_TRUE(Begins(sync("built-in"), "failed E_HTTP_STATUS the manifest http://127.0.0.1:"));
  EXPECT_EQ(BundleRecord::stored(), before);
  EXPECT_FALSE(holds("release-v1"));
  stop();
}

// What a host (or whoever controls it) may serve in place of the publisher's manifest. Each gets its
// reason, and nothing of it is installed: the record stays as it was, no folder is made.
struct Attack {
  const char* name;
  std::function<void(ReleaseFlow&)> serve;
  const char* reason;
  const char* code;
};

// Shown in the test's name as its row.
void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class Attacks : public ReleaseFlow, public ::testing::WithParamInterface<Attack> {
 public:
  // The JSON a signed document signs: what follows its four lines of signature.
  static std::string body(const std::string& signedText) {
    size_t at = 0;
    for (int line = 0; line < 4; ++line) at = signedText.find('\n', at) + 1;
    return signedText.substr(at);
  }
  // A copy of the site in which the publisher's tool may write without the device seeing it.
  std::string scratch() {
    std::string copy = root_ + "/scratch";
    fs::remove_all(copy);
    fs::copy(site(), copy, fs::copy_options::recursive);
    return copy;
  }
  // The files of `folder` put into the site (as a deployment copies them, files first).
  void deployFiles(const std::string& folder) {
    for (const fs::directory_entry& f : fs::directory_iterator(folder + "/files"))
      if (!fs::exists(site() + "/files/" + f.path().filename().string()))
        fs::copy_file(f.path(), site() + "/files/" + f.path().filename().string());
  }
  friend struct AttackRows;
};

struct AttackRows {
  static void unsigned_(ReleaseFlow& f) {
    auto& a = static_cast<Attacks&>(f);
    a.publish("v2");
    a.place(a.manifestPath(), Attacks::body(TempContainer::readFile(a.manifestPath())));
  }
  static void otherKey(ReleaseFlow& f) {
    auto& a = static_cast<Attacks&>(f);
    a.tool({"make-release-key", a.root_ + "/other"});
    std::string folder = a.root_ + "/elsewhere";
    a.publish("v1", {}, "production", a.root_ + "/other/release.key", folder);
    a.publish("v2", {}, "production", a.root_ + "/other/release.key", folder);
    a.deployFiles(folder);
    a.place(a.manifestPath(), TempContainer::readFile(folder + "/channels/production.signed"));
  }
  // The publisher's manifest with v2, its expiry put in the past and signed again with the right key
  // by the real minisign.
  static void expired(ReleaseFlow& f) {
    auto& a = static_cast<Attacks&>(f);
    std::string folder = a.scratch();
    a.publish("v2", {}, "production", "", folder);
    std::string json = Attacks::body(TempContainer::readFile(folder + "/channels/production.signed"));
    std::string stale =
        std::regex_replace(json, std::regex("\"expires\": \"[^\"]*\""), "\"expires\": \"2026-01-01T00:00:00Z\"");
    ASSERT_NE(stale, json);
    TempContainer::writeFile(a.root_ + "/stale.json", stale);
    std::string out;
    ASSERT_EQ(RunToEnd({kMinisign, "-S", "-s", a.key_, "-m", a.root_ + "/stale.json", "-x", a.root_ + "/stale.sig",
                        "-t", "channel production"},
                       &out),
              0)
        << out;
    a.deployFiles(folder);
    a.place(a.manifestPath(), TempContainer::readFile(a.root_ + "/stale.sig") + stale);
  }
  // The manifest that offered v2, served again after the device saw it withdrawn.
  static void older(ReleaseFlow& f) {
    auto& a = static_cast<Attacks&>(f);
    a.publish("v2");
    std::string offering = TempContainer::readFile(a.manifestPath());
    a.change({"withdraw", "v2", a.site(), "--channel", "production"});
    EXPECT_TRUE(Begins(a.sync("built-in"), a.nothingLine("pending")));
    a.place(a.manifestPath(), offering);
  }
  static void otherChannel(ReleaseFlow& f) {
    auto& a = static_cast<Attacks&>(f);
    a.publish("v2", {}, "staging");
    a.place(a.manifestPath(), TempContainer::readFile(a.manifestPath("staging")));
  }
};

// The device has v1 installed from a genuine manifest, waiting for the next start; then the host
// serves the attack's manifest.
TEST_P(Attacks, NothingOfAManifestTheDeviceRefusesIsInstalled) {
  publish("v1");
  start("built-in");
  ASSERT_TRUE(Begins(sync("built-in"), installedLine("release-v1", wireOf("v1"), false, false)));
  GetParam().serve(*this);
  if (HasFatalFailure()) return;
  BundleRecord before = BundleRecord::stored();
  EXPECT_EQ(before.current, "release-v1");

  std::string line = sync("built-in");
  EXPECT_TRUE(Begins(line, nothingLine(GetParam().reason))) << line;
  EXPECT_TRUE(Has(line, std::string(" code=") + GetParam().code)) << line;
  EXPECT_EQ(BundleRecord::stored(), before);
  EXPECT_FALSE(holds("release-v2"));
  stop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Attacks,
    ::testing::Values(Attack{"Unsigned", AttackRows::unsigned_, "untrusted", "E_MANIFEST_UNSIGNED"},
                      Attack{"SignedByAnotherKey", AttackRows::otherKey, "untrusted", "E_MANIFEST_KEY"},
                      Attack{"Expired", AttackRows::expired, "manifest-expired", "E_MANIFEST_EXPIRED"},
                      Attack{"OlderReplayed", AttackRows::older, "manifest-older", "E_MANIFEST_OLDER"},
                      Attack{"AnotherChannels", AttackRows::otherChannel, "invalid", "E_MANIFEST_CHANNEL"}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace

// A bundle with assets through the real shell: the first release comes whole, in zstd forms; the
// next, with one asset changed, fetches that asset alone and copies the rest from the folder that
// runs. Each folder holds exactly the published files, and the shell runs the second.
TEST_F(ReleaseFlow, ABundleWithAssetsIsUpdatedByTheFileThatChanged) {
  auto folderOf = [&](const std::string& id, const std::string& data) {
    std::string folder = root_ + "/folder-" + id;
    TempContainer::writeFile(folder + "/index.ios.bundle", app(id));
    for (int i = 0; i < 6; ++i)
      TempContainer::writeFile(folder + "/assets/img/icon" + std::to_string(i) + ".png",
                               std::string(3000 + 100 * i, char('a' + i)));
    TempContainer::writeFile(folder + "/assets/data.json", data);
    TempContainer::writeFile(folder + "/fonts/Body.ttf", std::string(5000, 'f'));
    return folder;
  };
  auto publishFolder = [&](const std::string& id, const std::string& folder) {
    tool({"publish", folder, id, site(), "--channel", "production", "--key", key_});
  };
  // Every file of `folder` is in the installed `bundle`, byte for byte, and nothing else is.
  auto same = [&](const std::string& folder, const std::string& bundle) {
    std::string installed = container_.documents() + "/bundles/" + bundle;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      std::string relative = fs::relative(entry.path(), installed).string();
      EXPECT_EQ(TempContainer::readFile(entry.path()), TempContainer::readFile(folder + "/" + relative)) << relative;
    }
    EXPECT_EQ(files, 9u) << installed;
  };
  std::string pad = ", \"pad\": \"" + std::string(2000, '.') + "\"}\n";
  std::string v1 = folderOf("v1", "{\"level\": 1" + pad);
  // The same script for both: only the data changes (the script names its release, so v2 differs
  // in index.ios.bundle too, and that file comes over as well).
  std::string v2 = folderOf("v2", "{\"level\": 2" + pad);

  publishFolder("v1", v1);
  start("built-in");
  std::string first = sync("built-in");
  EXPECT_TRUE(Has(first, "offered installed=true folder=release-v1")) << first;
  same(v1, "release-v1");
  restart("v1");
  EXPECT_TRUE(Has(situation("v1"), "\"running\":\"v1\""));

  std::string before = nginx_->accessLog();
  publishFolder("v2", v2);
  std::string second = sync("v1");
  EXPECT_TRUE(Has(second, "offered installed=true folder=release-v2 ")) << second;
  EXPECT_TRUE(Has(second, " reused=true ")) << second;
  same(v2, "release-v2");
  // Fetched: the manifest (and the key list), the script and the data, in their zstd forms.
  std::string after = nginx_->accessLog().substr(before.size());
  std::vector<std::string> files;
  std::istringstream lines(after);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" /files/") != std::string::npos) files.push_back(line);
  EXPECT_EQ(files.size(), 2u) << after;
  for (const std::string& line : files) EXPECT_TRUE(Has(line, ".zst")) << line;
  restart("v2");
  EXPECT_TRUE(Has(situation("v2"), "\"running\":\"v2\""));

  // status says how the second came: two files over the wire, seven reused.
  std::string out;
  EXPECT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "status"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "release v2 of production: ")) << out;
  EXPECT_TRUE(Has(out, "zstd, for ")) << out;
  EXPECT_TRUE(Has(out, " of 7 files reused")) << out;
  // history says it on the first start of each release folder, and only there.
  EXPECT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "history"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "    first start of release v1 of production: ")) << out;
  EXPECT_TRUE(Has(out, "    first start of release v2 of production: ")) << out;
  EXPECT_EQ(out.find("first start of release v2"), out.rfind("first start of release v2")) << out;
  stop();
}

// The first update after an install, from the built-in bundle: once the publisher entered the
// package's built-in bundle, the next release's script is a patch from it, and a device that runs the
// built-in bundle fetches that patch alone and says so.
TEST_F(ReleaseFlow, TheFirstUpdateComesAsAPatchFromTheBuiltInBundle) {
  change({"publish-built-in", site(), "--channel", "production", "--package", package_});
  publish("v1");
  std::string builtIn = TempContainer::readFile(package_ + "/main.jsbundle");
  g_autofree gchar* base =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(builtIn.data()), builtIn.size());
  std::string v1 = TempContainer::readFile(root_ + "/v1.js");
  g_autofree gchar* made =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(v1.data()), v1.size());
  std::string patch = std::string("/files/") + made + ".from-" + base + ".zst";
  ASSERT_TRUE(fs::exists(site() + patch)) << "publish made no patch from the built-in bundle";
  uint64_t patchBytes = fs::file_size(site() + patch);
  EXPECT_LT(patchBytes, wireOf("v1"));

  start("built-in");
  std::string before = nginx_->accessLog();
  EXPECT_TRUE(Begins(sync("built-in"), installedLine("release-v1", patchBytes, false, false)));
  std::string asked = nginx_->accessLog().substr(before.size());
  EXPECT_TRUE(Has(asked, "200 GET " + patch)) << asked;
  EXPECT_EQ(asked.find("/files/", asked.find("/files/") + 1), std::string::npos) << "one file fetched: " << asked;
  restart("v1");
  EXPECT_TRUE(Has(situation("v1"), "\"running\":\"v1\""));
  EXPECT_EQ(TempContainer::readFile(container_.documents() + "/bundles/release-v1/index.ios.bundle"), v1);

  std::string out;
  EXPECT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "status"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "of it a patch: index.ios.bundle from the built-in bundle in ")) << out;
  EXPECT_EQ(RunToEnd({TAVREL_DEVICE_TOOL, "status", "--json"}, &out), 0) << out;
  EXPECT_TRUE(Has(out, "\"patchedFiles\": 1")) << out;
  stop();
}
