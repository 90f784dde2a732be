// The publisher's release commands of the real tavrel-device on a real published folder: each change
// read back as a device reads it (the signature verified with the public key, the manifest parsed),
// the errors each refuses with, two publishers at once, the commands killed at any moment, and the real
// minisign on both sides of the signatures.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bundle_update/install/release_manifest.h"
#include "bundle_update/install/release_verify.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/net/minisign.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

namespace fs = std::filesystem;

// The status for a command that found its input changed under it: the channel document between
// reading and writing, or a bundle file between hashing and copying. Nothing is published then,
// and the command can be run again.
constexpr int kConflict = 75;

// A missing program is recorded as a failure, but the bare name is still returned, so callers get
// a usable string and fail once more when they run it. ADD_FAILURE is used because ASSERT macros
// cannot return from a function with a value.
std::string Minisign() {
  g_autofree char* found = g_find_program_in_path("minisign");
  if (!found) ADD_FAILURE() << "minisign is not on PATH (Debian's package minisign)";
  return found ? found : "minisign";
}

// The binary version a start of the built package records, as its executable says it.
std::string BinaryVersion() {
  // The output is taken to be one word, a blank and the version up to the end of the line.
  std::string out;
  EXPECT_EQ(RunToEnd({TavrelExecutable(), "--version"}, &out), 0);
  // Cuts between the first blank and the first newline. For "name 1.0.0\n" the blank is at 4 and
  // the newline at 10, so this takes 10 - 4 - 1 = 5 characters from 5 on: "1.0.0". A version with
  // blanks of its own stays whole.
  return out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
}

// A published folder with a release key, a second key that is not the channel's, and a few bundles,
// in the test's own container.
class Folder : public ::testing::Test {
 protected:
  // Runs before every test built on this fixture. It makes keys and bundles but publishes nothing,
  // so dir does not exist until a test's first command creates it.
  void SetUp() override {
    // sodium_init gives 0 the first time and 1 when it has run already, and both are fine. It has
    // to come before the test process uses libsodium itself, as RandomBytes does.
    ASSERT_GE(sodium_init(), 0);
    root = container.dataHome();
    dir = root + "/published";
    ASSERT_EQ(Tool({"make-release-key", root + "/keys"}).status, 0);
    // A well-formed key that never signed the channel. It separates "wrong key" from "broken key"
    // in the tests that expect 77.
    ASSERT_EQ(Tool({"make-release-key", root + "/other"}).status, 0);
    key = root + "/keys/release.key";
    // The text of the public key, while key is the path of the secret one: the tool takes paths,
    // the in-process verification takes text.
    publicKey = TempContainer::readFile(root + "/keys/release.pub");
    // Files count from 1 and the vector from 0, so b1.js is bundles[0]. Each has its own text and
    // therefore its own hash in files/.
    for (int i = 1; i <= 3; ++i) {
      std::string path = root + "/b" + std::to_string(i) + ".js";
      TempContainer::writeFile(path, "console.log('release " + std::to_string(i) + "');\n");
      bundles.push_back(path);
    }
  }

  // The output is also kept in last, because in ASSERT_EQ(Run(...).status, 0) << last the ToolRun
  // is a temporary that is gone when the message is put together.
  ToolRun Run(std::vector<std::string> arguments) {
    ToolRun run = Tool(arguments);
    last = run.output;
    return run;
  }

  // Each channel is one signed file, so comparing the bytes or the inode of this path tells
  // whether a command changed the channel.
  std::string Document(const std::string& channel) const { return dir + "/channels/" + channel + ".signed"; }

  // The channel as a device takes it: signed by the release key, whole, for this channel, not expired.
  release::Manifest Read(const std::string& channel) {
    // Goes through the library's own verification and not through the tool, so a document the tool
    // wrongly accepts from itself would still fail here.
    std::string text = TempContainer::readFile(Document(channel));
    auto keys = minisign::parsePublicKeys(publicKey);
    EXPECT_TRUE(keys.ok());
    release::Expectation expectation;
    expectation.channel = channel;
    // The real time is passed, so a document whose expiry has passed is refused and a test cannot
    // go on with it unnoticed.
    expectation.now = std::time(nullptr);
    auto manifest = release::verifyManifest(text, *keys, std::nullopt, expectation);
    EXPECT_TRUE(manifest.ok()) << manifest.status().message();
    // After a failed verification the caller gets an empty manifest and the failure is already
    // recorded. Checks on releases that follow then fail as well, but the first message is the one
    // to read.
    return manifest.ok() ? *manifest : release::Manifest{};
  }

  // Every file the channel names is in files/ under its hash, whole.
  void ExpectFilesWhole(const release::Manifest& m) {
    // Withdrawn releases are checked too, so a command that removed their files would fail here. A
    // built-in release lists no files and passes without a check.
    for (const release::Release& r : m.releases)
      for (const release::File& f : r.files) {
        // Files are named by their hash, so releases and channels with the same bytes share one
        // file.
        std::string path = dir + "/files/" + f.sha256;
        // The status is taken without following links, so a link to the right bytes does not
        // count. It is an ASSERT because reading a FIFO in the next step would block the test.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        std::string bytes = TempContainer::readFile(path);
        EXPECT_EQ(bytes.size(), f.size) << r.id;
        EXPECT_EQ(Sha256Hex(bytes), f.sha256) << r.id;
      }
  }

  // The real minisign accepts the signature of the document: the four lines, then the text signed.
  void ExpectMinisignVerifies(const std::string& channel) {
    // The document carries its signature in front of the text, while minisign wants the two in
    // separate files, so it is split before the check.
    std::string text = TempContainer::readFile(Document(channel));
    size_t end = 0;
    // Each round moves end to just after the next newline. With "a\nb\nc\nd\nbody" it goes 2, 4,
    // 6, 8, so the first 8 characters are the signature and the rest is the signed text, byte for
    // byte.
    for (int line = 0; line < 4; ++line) end = text.find('\n', end) + 1;
    std::string tmp = root + "/minisign-check";
    TempContainer::writeFile(tmp + ".sig", text.substr(0, end));
    TempContainer::writeFile(tmp + ".body", text.substr(end));
    std::string out;
    EXPECT_EQ(
        RunToEnd({Minisign(), "-V", "-p", root + "/keys/release.pub", "-m", tmp + ".body", "-x", tmp + ".sig"}, &out),
        0)
        << out;
  }

  // Built with the fixture, before SetUp runs the tool, since Tool works in the current container.
  TempContainer container;
  std::string root, dir, key, publicKey, last;
  std::vector<std::string> bundles;
};

// The pointer leads into m, so m must be a named manifest that outlives it: Find(Read("beta"),
// "v1") would dangle. An unknown id is recorded as a failure and still gives null, so check the
// result before using it.
const release::Release* Find(const release::Manifest& m, const std::string& id) {
  const release::Release* r = m.find(id);
  EXPECT_NE(r, nullptr) << "no release " << id;
  return r;
}

// ---- a release's life on one folder

struct Step {
  // Shown through SCOPED_TRACE only. The steps are not separate tests, so a failure names its step
  // this way.
  const char* title;
  // The placeholders keep the table free of paths that are known only once the fixture has run.
  std::vector<std::string> arguments;  // "{dir}", "{key}", "{b1}".. stand for the fixture's
  const char* channel;                 // the channel read back
  const char* says;                    // a piece of what it prints
  // A std::function and not a plain function pointer, because the checks capture the hashes
  // computed in the test.
  std::function<void(const release::Manifest&, const std::string& builtInSha, const std::string& version)> check;
};

// The steps build on each other: every one starts from the folder the one before it left. The
// sequence numbers in the checks count the changes so far, so a step inserted for beta shifts the
// numbers in all later beta steps.
TEST_F(Folder, ReleaseLifeOnOneFolder) {
  const std::string version = BinaryVersion();
  // The hash of the bundle in the package under test, which the tool should put into a built-in
  // release. TAVREL_APP_DIR has to be set, since a std::string cannot be made from the null that
  // getenv gives otherwise.
  const std::string builtInSha =
      Sha256Hex(TempContainer::readFile(std::string(getenv("TAVREL_APP_DIR")) + "/main.jsbundle"));
  // Hashed from the source files by the test itself, so the manifest is compared with something
  // the tool did not compute.
  const std::string b1 = Sha256Hex(TempContainer::readFile(bundles[0]));
  const std::string b2 = Sha256Hex(TempContainer::readFile(bundles[1]));
  using M = const release::Manifest&;
  using S = const std::string&;
  const Step steps[] = {
      {"PublishV1",
       {"publish", "{b1}", "v1", "{dir}", "--channel", "beta", "--key", "{key}"},
       "beta",
       "Every device on",
       [&](M m, S, S v) {
         // A new channel starts at 1 and each change of it adds one. Every channel counts for
         // itself.
         EXPECT_EQ(m.sequence, 1);
         ASSERT_EQ(m.releases.size(), 1u);
         const release::Release& r = m.releases[0];
         EXPECT_EQ(r.id, "v1");
         // A second counter: it numbers the releases in the channel, not the changes. The two part
         // ways soon: v3 is release 3 while the document is at 5.
         EXPECT_EQ(r.sequence, 1);
         // Without --binary-version the release is for the version of the built package.
         EXPECT_EQ(r.binaryVersions, std::vector<std::string>{v});
         EXPECT_EQ(r.rollout, 100);
         ASSERT_EQ(r.files.size(), 1u);
         // A single bundle file is listed under this fixed path, whatever it was called at the
         // source; here it was b1.js.
         EXPECT_EQ(r.files[0].path, "index.ios.bundle");
         EXPECT_EQ(r.files[0].sha256, b1);
         // With no lifetime given the document lasts about 30 days. The bound is a day lower, 29 *
         // 86400 seconds, so the time the test takes cannot upset it.
         EXPECT_GT(m.expires, std::time(nullptr) + 29 * 86400);
       }},
      {"PublishV2AtTwentyPercent",
       {"publish", "{b2}", "v2", "{dir}", "--channel", "beta", "--key", "{key}", "--rollout", "20", "--notes", "fix",
        "--binary-version", "1.0.0", "--binary-version", "0.9.1", "--mandatory"},
       "beta",
       "20% of devices on 1.0.0 or 0.9.1 take it, at once",
       [&](M m, S, S) {
         EXPECT_EQ(m.sequence, 2);
         const release::Release* r = Find(m, "v2");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->sequence, 2);
         EXPECT_EQ(r->rollout, 20);
         EXPECT_TRUE(r->mandatory);
         EXPECT_EQ(r->notes, "fix");
         // Both versions are given explicitly, so the package's own is not added, and they stay in
         // the order of the options.
         EXPECT_EQ(r->binaryVersions, (std::vector<std::string>{"1.0.0", "0.9.1"}));
         EXPECT_EQ(r->files[0].sha256, b2);
       }},
      {"RolloutToAll",
       {"rollout", "v2", "{dir}", "--channel", "beta", "--key", "{key}", "--percent", "100", "--optional"},
       "beta",
       "takes it, at the next check",
       [&](M m, S, S) {
         // Changing a release raises the document's sequence as publishing one does, so devices
         // can tell the newer document.
         EXPECT_EQ(m.sequence, 3);
         EXPECT_EQ(Find(m, "v2")->rollout, 100);
         // --optional takes back the --mandatory that v2 was published with.
         EXPECT_FALSE(Find(m, "v2")->mandatory);
         EXPECT_EQ(Find(m, "v1")->rollout, 100);
       }},
      {"PromoteToProduction",
       {"promote", "v2", "{dir}", "--from", "beta", "--to", "production", "--key", "{key}"},
       "production",
       "Promoted v2 from beta",
       [&](M m, S, S) {
         // The channel production did not exist, so promoting creates it at sequence 1,
         // independent of beta's 3.
         EXPECT_EQ(m.sequence, 1);
         // Only the named release is copied; v1 stays behind in beta.
         ASSERT_EQ(m.releases.size(), 1u);
         EXPECT_EQ(m.releases[0].id, "v2");
         EXPECT_EQ(m.releases[0].sequence, 1);  // the channel's own
         EXPECT_EQ(m.releases[0].files[0].sha256, b2);
       }},
      {"Pause",
       {"rollout", "v2", "{dir}", "--channel", "production", "--key", "{key}", "--pause"},
       "production",
       "Paused: no new device",
       [&](M m, S, S) {
         // Pausing sets a flag and leaves the release in the manifest, unlike withdrawing it,
         // which has a flag of its own.
         EXPECT_EQ(m.sequence, 2);
         EXPECT_TRUE(Find(m, "v2")->paused);
       }},
      {"WithdrawFromBeta",
       {"withdraw", "v2", "{dir}", "--channel", "beta", "--key", "{key}"},
       "beta",
       "No device takes it or keeps it",
       [&](M m, S, S) {
         // Beta was at 3 after RolloutToAll. The two steps in between changed production and left
         // beta's count alone, so this one makes it 4.
         EXPECT_EQ(m.sequence, 4);
         EXPECT_TRUE(Find(m, "v2")->withdrawn);
         EXPECT_FALSE(Find(m, "v1")->withdrawn);
       }},
      {"PublishV3",
       {"publish", "{b3}", "v3", "{dir}", "--channel", "beta", "--key", "{key}"},
       "beta",
       "Published v3",
       [&](M m, S, S) {
         EXPECT_EQ(m.sequence, 5);
         // v1 and v2 hold 1 and 2. A withdrawn release keeps its number, so the next one gets 3
         // and not 2.
         EXPECT_EQ(Find(m, "v3")->sequence, 3);
       }},
      {"RollbackTheNewest",
       {"rollback", "{dir}", "--channel", "beta", "--key", "{key}"},
       "beta",
       "Rolled back",
       [&](M m, S, S) {
         // With no --to the newest release still in force is withdrawn. That is v3; v2 is
         // withdrawn already, which leaves v1.
         EXPECT_EQ(m.sequence, 6);
         EXPECT_TRUE(Find(m, "v3")->withdrawn);
         EXPECT_FALSE(Find(m, "v1")->withdrawn);
       }},
      {"RollbackToBuiltIn",
       {"rollback", "{dir}", "--channel", "beta", "--key", "{key}", "--to", "built-in"},
       "beta",
       "runs its built-in bundle again",
       [&](M m, S sha, S v) {
         // Going back to the built-in bundle adds a release and so changes the manifest like a
         // publish. Its id is made from the binary version, since the built-in bundle differs from
         // one version to the next.
         EXPECT_EQ(m.sequence, 7);
         const release::Release* r = Find(m, "built-in-" + v);
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->isBuiltIn());
         EXPECT_EQ(*r->builtInSha256, sha);
         // Devices have the built-in bundle in their package, so the release names it by hash and
         // offers nothing to fetch.
         EXPECT_TRUE(r->files.empty());
         EXPECT_EQ(r->sequence, 4);
         EXPECT_EQ(r->binaryVersions, std::vector<std::string>{v});
       }},
      {"RollbackToV1",
       {"rollback", "{dir}", "--channel", "beta", "--key", "{key}", "--to", "v1"},
       "beta",
       "Rolled back",
       [&](M m, S, S v) {
         // Going back to v1 withdraws what was published after it, here the built-in release, and
         // does not publish v1 a second time.
         EXPECT_EQ(m.sequence, 8);
         EXPECT_TRUE(Find(m, "built-in-" + v)->withdrawn);
         EXPECT_FALSE(Find(m, "v1")->withdrawn);
       }},
      {"Refresh",
       {"refresh", "{dir}", "--channel", "beta", "--key", "{key}", "--expires-in", "90"},
       "beta",
       "Refreshed",
       [&](M m, S, S) {
         EXPECT_EQ(m.sequence, 9);
         EXPECT_GT(m.expires, std::time(nullptr) + 89 * 86400);
         // v1, v2, v3 and the built-in release. Withdrawn ones stay listed, which is how a device
         // that runs one learns to leave it.
         EXPECT_EQ(m.releases.size(), 4u);
       }},
      {"PublishBuiltInMandatory",
       {"publish-built-in", "{dir}", "--channel", "production", "--key", "{key}", "--release", "safe", "--mandatory"},
       "production",
       "at once (mandatory)",
       [&](M m, S sha, S) {
         // Production was made by the promotion (1) and paused (2), so this is its third change,
         // while the new release is only its second.
         EXPECT_EQ(m.sequence, 3);
         const release::Release* r = Find(m, "safe");
         EXPECT_EQ(*r->builtInSha256, sha);
         EXPECT_TRUE(r->mandatory);
         EXPECT_EQ(r->sequence, 2);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    std::vector<std::string> arguments;
    for (std::string a : step.arguments) {
      if (a == "{dir}") a = dir;
      if (a == "{key}") a = key;
      // Turns "{b2}" into bundles['2' - '1'], which is bundles[1]. The check of the length keeps
      // longer words that start with {b out of it.
      if (a.size() == 4 && a.compare(0, 2, "{b") == 0) a = bundles[static_cast<size_t>(a[2] - '1')];
      arguments.push_back(a);
    }
    ToolRun run = Run(arguments);
    // Fatal, because the later steps expect the state this one should have left.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(step.says), std::string::npos) << run.output;
    // Every step is read back in full: the signature by the library, all files by their hash, and
    // the signature once more by the real minisign. A step that harms an earlier release's file is
    // caught at once.
    release::Manifest m = Read(step.channel);
    step.check(m, builtInSha, version);
    ExpectFilesWhole(m);
    ExpectMinisignVerifies(step.channel);
  }

  // The listing, checked and not.
  ToolRun unchecked = Run({"releases", dir, "--channel", "beta"});
  // A listing without a key is allowed, but it has to say that nothing vouches for what it shows.
  EXPECT_EQ(unchecked.status, 0) << unchecked.output;
  EXPECT_NE(unchecked.output.find("Signature not checked"), std::string::npos) << unchecked.output;
  // The notes belong to v2, which is withdrawn by now, so this also shows that withdrawn releases
  // are still listed.
  EXPECT_NE(unchecked.output.find("notes: fix"), std::string::npos) << unchecked.output;
  ToolRun checked = Run({"releases", dir, "--channel", "beta", "--public-key", root + "/keys/release.pub", "--json"});
  EXPECT_EQ(checked.status, 0) << checked.output;
  // Nine changes of beta; the three of production are not counted in.
  EXPECT_EQ(JsonMember(checked.output, "sequence"), "\"sequence\": 9");
  EXPECT_EQ(JsonMember(checked.output, "signatureChecked"), "\"signatureChecked\": true");
  ToolRun wrong = Run({"releases", dir, "--channel", "beta", "--public-key", root + "/other/release.pub"});
  // The other key is valid but did not sign this channel, so the listing is refused instead of
  // shown as unchecked.
  EXPECT_EQ(wrong.status, 77) << wrong.output;
}

// ---- errors: each refused with its status, nothing written

enum Setup {
  // A case has exactly one of these, so they are plain values and not bits to be combined.
  kPlain,          // beta holds v1
  kLinkedChannel,  // channels/beta.signed is a link to a copy of itself
  kFifoChannel,    // channels/beta.signed is a FIFO
  kLinkedFile,     // files/<sha of b2> is a link to a file outside
  kFifoFile,       // files/<sha of b2> is a FIFO
  kTornFile,       // files/<sha of b2> holds other bytes
  kEncryptedKey,   // {enc} is a key made by minisign -G, password "right"
};

// A run of the tool against a folder with one thing spoiled. Two rows expect 0: they show that the
// refusals around them come from the spoiled part and not from the rest of the setup.
struct ErrorCase {
  const char* title;
  Setup setup;
  std::vector<std::string> arguments;  // "{dir}", "{key}", "{other}", "{enc}", "{right}", "{wrong}", "{b1}", "{b2}"
  int status;
  // May itself be a placeholder. With "{enc}" the output has to name the path of the key file,
  // which is not known when the table is built.
  const char* says;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.title; }

// Each case finds v1 in beta, made from {b1} with {key}. The rows about a reused id build on that:
// the same id with {b2} is refused even for the new channel prod, because an id stands for one set
// of files in the whole folder.
const ErrorCase kErrorCases[] = {
    {"BadChannel",
     kPlain,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "Beta", "--key", "{key}"},
     64,
     "the channel"},
    {"BadRelease",
     kPlain,
     {"publish", "{b2}", "../v2", "{dir}", "--channel", "beta", "--key", "{key}"},
     64,
     "the release"},
    {"DefaultRelease",
     kPlain,
     {"publish", "{b2}", "default", "{dir}", "--channel", "beta", "--key", "{key}"},
     64,
     "cannot be"},
    {"ReusedWithOtherFiles",
     kPlain,
     {"publish", "{b2}", "v1", "{dir}", "--channel", "beta", "--key", "{key}"},
     73,
     "with other files"},
    {"ReusedInAnotherChannel",
     kPlain,
     {"publish", "{b2}", "v1", "{dir}", "--channel", "prod", "--key", "{key}"},
     73,
     "in the channel beta with other files"},
    {"SameReleaseAgain",
     kPlain,
     {"publish", "{b1}", "v1", "{dir}", "--channel", "beta", "--key", "{key}"},
     73,
     "change it with rollout"},
    {"UnknownRelease",
     kPlain,
     {"rollout", "v9", "{dir}", "--channel", "beta", "--key", "{key}", "--percent", "5"},
     66,
     "has no release v9"},
    {"UnknownChannel",
     kPlain,
     {"withdraw", "v1", "{dir}", "--channel", "gamma", "--key", "{key}"},
     66,
     "no channel gamma"},
    {"PercentAboveAll",
     kPlain,
     {"rollout", "v1", "{dir}", "--channel", "beta", "--key", "{key}", "--percent", "101"},
     64,
     "a percentage"},
    {"RolloutOfNothing",
     kPlain,
     {"rollout", "v1", "{dir}", "--channel", "beta", "--key", "{key}"},
     64,
     "needs a change"},
    {"AnotherKeysChannel",
     kPlain,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "beta", "--key", "{other}"},
     77,
     "is signed by key"},
    {"EncryptedWithoutPassword",
     kEncryptedKey,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "new", "--key", "{enc}"},
     64,
     "is encrypted: give --password-file"},
    {"EncryptedWrongPassword",
     kEncryptedKey,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "new", "--key", "{enc}", "--password-file", "{wrong}"},
     66,
     "{enc}"},
    {"EncryptedRightPassword",
     kEncryptedKey,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "new", "--key", "{enc}", "--password-file", "{right}"},
     0,
     "Published v2"},
    {"LinkAtTheChannel",
     kLinkedChannel,
     {"refresh", "{dir}", "--channel", "beta", "--key", "{key}"},
     65,
     "is a symbolic link"},
    {"FifoAtTheChannel", kFifoChannel, {"refresh", "{dir}", "--channel", "beta", "--key", "{key}"}, 65, "is a FIFO"},
    {"FifoAtTheChannelListed", kFifoChannel, {"releases", "{dir}", "--channel", "beta"}, 65, "is a FIFO"},
    {"LinkAtTheFile",
     kLinkedFile,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "beta", "--key", "{key}"},
     65,
     "is a symbolic link"},
    {"FifoAtTheFile",
     kFifoFile,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "beta", "--key", "{key}"},
     65,
     "is a FIFO"},
    // Not an error: bytes that are not the file's are replaced by the file.
    {"TornFileReplaced",
     kTornFile,
     {"publish", "{b2}", "v2", "{dir}", "--channel", "beta", "--key", "{key}"},
     0,
     "Published v2"},
};

// Folder is a ::testing::Test already, so only the parameter interface is added. TestWithParam
// would bring in Test a second time.
class Errors : public Folder, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, RefusedWithItsStatusAndNothingWritten) {
  const ErrorCase& c = GetParam();
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  // Where the tool will put {b2}. The name follows from the contents, so a case can place a link,
  // a FIFO or torn bytes there before the publish gets to it.
  std::string b2File = dir + "/files/" + Sha256Hex(TempContainer::readFile(bundles[1]));
  std::string outside = root + "/outside";
  // Bait for the linked case: if the tool wrote through the link, this text would be gone.
  TempContainer::writeFile(outside, "not to be written through");
  std::string enc = root + "/enc.key";
  switch (c.setup) {
    case kPlain:
      break;
    case kLinkedChannel:
      // The link leads to an exact, validly signed copy, so the contents give no ground for the
      // refusal and only the link itself does.
      fs::copy_file(Document("beta"), root + "/beta.copy");
      fs::remove(Document("beta"));
      fs::create_symlink(root + "/beta.copy", Document("beta"));
      break;
    case kFifoChannel:
      fs::remove(Document("beta"));
      // Opening a FIFO to read blocks until somebody writes, so a tool that did not look at the
      // type first would hang here and not fail.
      ASSERT_EQ(mkfifo(Document("beta").c_str(), 0644), 0);
      break;
    case kLinkedFile:
      fs::create_symlink(outside, b2File);
      break;
    case kFifoFile:
      ASSERT_EQ(mkfifo(b2File.c_str(), 0644), 0);
      break;
    case kTornFile:
      // The first 16 characters of the second bundle, as an interrupted write would leave them
      // under the full file's name.
      TempContainer::writeFile(b2File, "console.log('rel");
      break;
    case kEncryptedKey: {
      std::string out;
      // minisign asks for the password twice, hence the two lines. Program and paths are passed as
      // $0, $1 and $2, so the shell does not take their characters for syntax.
      ASSERT_EQ(RunToEnd({"/bin/sh", "-c", "printf 'right\\nright\\n' | \"$0\" -G -p \"$1\" -s \"$2\"", Minisign(),
                          root + "/enc.pub", enc},
                         &out),
                0)
          << out;
      break;
    }
  }
  TempContainer::writeFile(root + "/right", "right\n");
  TempContainer::writeFile(root + "/wrong", "wrong\n");
  // Keys are whole words. The same table serves the arguments and the expected text.
  std::map<std::string, std::string> words = {{"{dir}", dir},
                                              {"{key}", key},
                                              {"{other}", root + "/other/release.key"},
                                              {"{enc}", enc},
                                              {"{right}", root + "/right"},
                                              {"{wrong}", root + "/wrong"},
                                              {"{b1}", bundles[0]},
                                              {"{b2}", bundles[1]}};
  std::vector<std::string> arguments;
  for (const std::string& a : c.arguments) arguments.push_back(words.count(a) ? words[a] : a);
  struct stat before {};
  // lstat looks at the name itself. In the linked case it describes the link and not the copy
  // behind it, so a link replaced by a regular file would show.
  lstat(Document("beta").c_str(), &before);
  // A FIFO cannot be read here without blocking, so for that case only its type and inode are
  // compared.
  std::string beforeBytes = c.setup == kFifoChannel ? "" : TempContainer::readFile(Document("beta"));

  ToolRun run = Run(arguments);
  EXPECT_EQ(run.status, c.status) << run.output;
  std::string says = words.count(c.says) ? words[c.says] : c.says;
  EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
  // A password is never printed.
  EXPECT_EQ(run.output.find("right\n"), std::string::npos);

  // Checked for every case, also those that succeed: no run has a reason to touch this file.
  EXPECT_EQ(TempContainer::readFile(outside), "not to be written through");
  if (c.status != 0) {
    struct stat after {};
    lstat(Document("beta").c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A new inode means the document was replaced by another file; the comparison of bytes below
    // covers a rewrite in place. Both are needed to say that nothing was written.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the channel was written";
    if (c.setup != kFifoChannel) {
      EXPECT_EQ(TempContainer::readFile(Document("beta")), beforeBytes);
    }
  }
  // Status 0 alone would not tell whether the torn bytes were left there. This hashes what now
  // stands in files/ under the name of {b2}.
  if (c.setup == kTornFile) ExpectFilesWhole(Read("beta"));
}

INSTANTIATE_TEST_SUITE_P(Table, Errors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.title); });

// ---- two publishers at once

// Whether a process waits for an flock: /proc/locks shows it with "->".
bool WaitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  // The blanks on both sides keep the id 123 from matching inside 1234.
  std::string mark = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
  // The holder of a lock has a line without the arrow, so a process that already has its lock
  // gives false, as does one that has not come to it yet.
  return false;
}

// The command reads the channel, then waits for the lock, then writes. The test changes the
// channel in that gap and expects the command to notice, because otherwise it would overwrite a
// change it never saw.
TEST_F(Folder, AChangeBetweenReadAndWriteStopsTheCommand) {
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  // The document at sequence 1; the rollout that follows makes it 2.
  std::string first = TempContainer::readFile(Document("beta"));
  ASSERT_EQ(Run({"rollout", "v1", dir, "--channel", "beta", "--key", key, "--percent", "50"}).status, 0) << last;
  std::string second = TempContainer::readFile(Document("beta"));

  // Hold the lock, let the command read and come to it, then put the older document back under it.
  FileDescriptor lock(::open((dir + "/.publish.lock").c_str(), O_RDWR | O_CLOEXEC));
  // Opened without O_CREAT: the two commands before have left the lock file, and the test must
  // hold the very same one. O_CLOEXEC keeps the descriptor out of the command started below.
  ASSERT_GE(lock.get(), 0);
  ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
  // Started with ShellProcess because Tool returns only when the command has ended, and this one
  // has to hang in the middle.
  std::vector<std::string> argv = {TAVREL_DEVICE_TOOL, "rollout", "v1", dir, "--channel", "beta", "--key", key,
                                   "--percent",        "70"};
  ShellProcess command(argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends as soon as the command waits, but also when it ends early or after 30 seconds, so a
  // command that never takes the lock fails the test and does not hang it.
  while (!WaitsForLock(command.pid()) && command.running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // From here it is certain that the command has read sequence 2 and is held before its write.
  ASSERT_TRUE(WaitsForLock(command.pid())) << command.output();
  // The sequence goes back from 2 to 1, so the command must ask whether the document differs from
  // what it read, not just whether it is newer.
  TempContainer::writeFile(Document("beta"), first);
  ASSERT_EQ(flock(lock.get(), LOCK_UN), 0);

  EXPECT_EQ(command.wait(), kConflict) << command.output();
  EXPECT_NE(command.output().find("the channel changed since this command read it (sequence 2, now 1); nothing was "
                                  "written; run the command again"),
            std::string::npos)
      << command.output();
  EXPECT_EQ(TempContainer::readFile(Document("beta")), first);
  // Guards the test itself: with two equal documents, putting the first back would have changed
  // nothing.
  EXPECT_NE(second, first);
}

// 8 rounds of 4 publishers on one channel, 32 in all. Each must either have its release in the
// channel or say that it does not, and a success may not be overwritten by a rival.
TEST_F(Folder, PublishersAtOnceLoseNoChange) {
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  // The expected sequence, raised below once for every command that reports success.
  int64_t sequence = Read("beta").sequence;
  int applied = 0, refused = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::unique_ptr<ShellProcess>> commands;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      std::string bundle = root + "/" + id + ".js";
      // Each bundle has its own text, so the publishers compete for the channel and not for one
      // file in files/.
      TempContainer::writeFile(bundle, "console.log('" + id + "');\n");
      ids.push_back(id);
      // All four are started before any is waited for, so that they overlap.
      commands.push_back(std::make_unique<ShellProcess>(
          std::vector<std::string>{TAVREL_DEVICE_TOOL, "publish", bundle, id, dir, "--channel", "beta", "--key", key}));
    }
    std::vector<int> statuses;
    // The channel is read only after all four have ended. Before that a late writer could still
    // change it.
    for (auto& c : commands) statuses.push_back(c->wait());
    release::Manifest m = Read("beta");
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      ASSERT_TRUE(statuses[i] == 0 || statuses[i] == kConflict) << commands[i]->output();
      // Holds in both directions: a success is in the channel, and a refusal left nothing there.
      EXPECT_EQ(m.find(ids[i]) != nullptr, statuses[i] == 0) << commands[i]->output();
      if (statuses[i] == 0)
        ++sequence, ++applied;
      else
        ++refused;
    }
    // Each applied change counts exactly once. If three of four went through in the first round,
    // the channel goes from 1 to 4; a lost or doubled change would show here.
    EXPECT_EQ(m.sequence, sequence);
    ExpectFilesWhole(m);
  }
  // Without a single success the checks above would hold for an empty result.
  EXPECT_GT(applied, 0);
  // How many are refused depends on timing, so the split is printed and not asserted.
  std::printf("applied %d, refused %d\n", applied, refused);
}

// ---- killed at any moment

TEST_F(Folder, KilledAtAnyMomentLeavesTheOldChannelOrTheNew) {
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  int killed = 0, finished = 0;
  // Grows by 250 microseconds a run, so the kill moves step by step from the start of the command
  // to past its end: run 0 is killed at once, run 40 after about 10 ms.
  int64_t delayUs = 0;
  // Five finished commands show that the delay has passed the length of a run, and more rounds
  // would bring nothing new. 400 is the limit on a slow machine, at just under 100 ms.
  for (int run = 0; run < 400 && finished < 5; ++run) {
    std::string before = TempContainer::readFile(Document("beta"));
    std::string id = "k" + std::to_string(run);
    std::string bundle = root + "/" + id + ".js";
    // Large enough that writing the file takes a while.
    TempContainer::writeFile(bundle, "// " + id + "\n" + std::string(256 << 10, 'x') + "\n");
    // Odd runs publish, which writes files and the channel; even runs change only the channel,
    // setting v1 to run % 100 percent. Both ways of writing are cut off at many points.
    std::vector<std::string> argv =
        run % 2 ? std::vector<std::string>{TAVREL_DEVICE_TOOL, "publish", bundle,  id, dir,
                                           "--channel",        "beta",    "--key", key}
                : std::vector<std::string>{
                      TAVREL_DEVICE_TOOL,       "rollout", "v1", dir, "--channel", "beta", "--key", key, "--percent",
                      std::to_string(run % 100)};
    ShellProcess command(argv);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    command.signal(SIGKILL);
    // 0 when the command was done before the signal, 128 + SIGKILL when it was not. Anything else
    // means that it failed by itself.
    int status = command.wait();
    delayUs += 250;
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delayUs) + " us");
    release::Manifest m = Read("beta");  // whole, and it verifies
    // A release may appear in the channel only after its file is complete, so every file named
    // must be whole, even right after a kill.
    ExpectFilesWhole(m);
    const bool changed = TempContainer::readFile(Document("beta")) != before;
    if (status == 0) {
      ++finished;
      // Also true for a rollout that sets the percentage v1 already had, since the sequence still
      // rises.
      EXPECT_TRUE(changed);
      if (run % 2) {
        EXPECT_NE(m.find(id), nullptr);
      }
    } else {
      ASSERT_EQ(status, 128 + SIGKILL) << command.output();
      ++killed;
      // Killed: the old channel, or the new one whole.
      if (run % 2) {
        // The command may have been killed after the channel was replaced but before it ended. So
        // the channel may have changed, but then the release must be in it, and otherwise it must
        // not.
        EXPECT_EQ(m.find(id) != nullptr, changed);
      }
    }
    // The runs share one folder, so after a failure the later ones would only repeat it.
    if (HasFailure()) break;
  }
  // Both outcomes must have occurred, or the delays missed the part of the run this test is about.
  EXPECT_GT(killed, 0);
  EXPECT_GT(finished, 0);
  std::printf("killed %d, finished %d\n", killed, finished);
}

// Another package's built-in bundle, for the binary version its executable records or the one given.
TEST_F(Folder, BuiltInReleaseOfAnotherPackage) {
  // A package as far as the command needs one: a main.jsbundle and an executable to ask for the
  // version.
  std::string package = root + "/Other.app";
  fs::create_directories(package);
  // A link to the real executable, so the version found is the one BinaryVersion gives.
  fs::create_symlink(TavrelExecutable(), package + "/Tavrel");
  TempContainer::writeFile(package + "/main.jsbundle", "console.log('another built-in');\n");
  ASSERT_EQ(Run({"publish-built-in", dir, "--channel", "beta", "--key", key, "--package", package}).status, 0) << last;
  ASSERT_EQ(Run({"publish-built-in", dir, "--channel", "beta", "--key", key, "--package", package, "--binary-version",
                 "2.0.0 (7)", "--rollout", "12.5"})
                .status,
            0)
      << last;
  EXPECT_NE(last.find("12.5% of devices on 2.0.0 (7) run their built-in bundle again"), std::string::npos) << last;
  release::Manifest m = Read("beta");
  ASSERT_EQ(m.releases.size(), 2u);
  std::string sha = Sha256Hex("console.log('another built-in');\n");
  // The first command was given no version and asked the package's executable.
  EXPECT_EQ(m.releases[0].id, "built-in-" + BinaryVersion());
  EXPECT_EQ(m.releases[0].binaryVersions, std::vector<std::string>{BinaryVersion()});
  EXPECT_EQ(*m.releases[0].builtInSha256, sha);
  // The blank and both parentheses cannot be in a release id and each become a "-": "2.0.0 (7)"
  // gives "2.0.0--7-". The version itself is kept as given, as the next line checks.
  EXPECT_EQ(m.releases[1].id, "built-in-2.0.0--7-");
  EXPECT_EQ(m.releases[1].binaryVersions, std::vector<std::string>{"2.0.0 (7)"});
  // 12.5 has an exact binary form, so the direct comparison is sound. The rollout is not rounded
  // to whole percents.
  EXPECT_EQ(m.releases[1].rollout, 12.5);
  // No executable that says its version: the version must be given.
  fs::remove(package + "/Tavrel");
  // The executable was the only source of the version. The command has to stop instead of
  // publishing for a guessed one.
  EXPECT_EQ(Run({"publish-built-in", dir, "--channel", "beta", "--key", key, "--package", package}).status, 66) << last;
  EXPECT_NE(last.find("give --binary-version"), std::string::npos) << last;
}

// ---- the key list

// Two changes within one second: a host that makes its ETag from the size and the time in seconds must
// still see two documents, or devices would be told the second is unchanged.
TEST_F(Folder, EveryChangeOfAChannelIsAtLeastASecondYounger) {
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key, "--rollout", "20"}).status, 0)
      << last;
  struct stat before {};
  ASSERT_EQ(stat(Document("beta").c_str(), &before), 0);
  // Run back to back, so without some care in the tool two of the three documents would normally
  // fall into the same second.
  for (const char* percent : {"30", "40"}) {
    ASSERT_EQ(Run({"rollout", "v1", dir, "--channel", "beta", "--key", key, "--percent", percent}).status, 0) << last;
    struct stat after {};
    ASSERT_EQ(stat(Document("beta").c_str(), &after), 0);
    // Compares whole seconds only. A later nanosecond part within the same second would not count.
    EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "rollout " << percent;
    // The next round compares with this document, not with the first, so every pair of neighbours
    // is covered.
    before = after;
  }
}

// A change keeps the later expiry a refresh gave; a refresh sets it anew.
TEST_F(Folder, AChangeKeepsALaterExpiryAndARefreshSetsIt) {
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  ASSERT_EQ(Run({"refresh", dir, "--channel", "beta", "--key", key, "--expires-in", "365"}).status, 0) << last;
  // About 365 days ahead. A rollout's own default of about 30 days would be earlier, and that must
  // not shorten it.
  const int64_t year = Read("beta").expires;
  EXPECT_GT(year, std::time(nullptr) + 364 * 86400);
  ASSERT_EQ(Run({"rollout", "v1", dir, "--channel", "beta", "--key", key, "--percent", "50"}).status, 0) << last;
  // Not less than before; a later expiry would be allowed too.
  EXPECT_GE(Read("beta").expires, year);
  ASSERT_EQ(
      Run({"rollout", "v1", dir, "--channel", "beta", "--key", key, "--percent", "60", "--expires-in", "2"}).status, 0)
      << last;
  // Two days were asked for, so under three is expected. An explicit --expires-in may shorten what
  // a plain change has to keep.
  EXPECT_LT(Read("beta").expires, std::time(nullptr) + 3 * 86400) << "an explicit lifetime holds";
  ASSERT_EQ(Run({"refresh", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  // Between 29 and 31 days: the default of a refresh. It counts from now and takes no account of
  // the two days left before it.
  EXPECT_LT(Read("beta").expires, std::time(nullptr) + 31 * 86400);
  EXPECT_GT(Read("beta").expires, std::time(nullptr) + 29 * 86400);
}

// Follows one release key through the list: added, refused a second time, revoked, and then barred
// from coming back. The refusals leave the sequence as it was.
TEST_F(Folder, KeyListChangesAreSignedByTheRootKey) {
  ASSERT_EQ(Run({"make-release-key", root + "/root", "--root"}).status, 0) << last;
  EXPECT_NE(last.find("root-keys.pub"), std::string::npos) << last;
  std::string rootKey = root + "/root/root.key";
  auto otherKeys = minisign::parsePublicKeys(TempContainer::readFile(root + "/other/release.pub"));
  ASSERT_TRUE(otherKeys.ok());
  // --revoke and --remove take the id of a key and --add takes its file, so the id is worked out
  // here.
  std::string otherId = minisign::keyIdText(otherKeys->front().id);
  auto roots = minisign::parsePublicKeys(TempContainer::readFile(root + "/root/root.pub"));
  ASSERT_TRUE(roots.ok());
  // Holds only the root key, so the list is accepted for its signature and for nothing else.
  release::Trust trust;
  trust.rootKeys = *roots;
  // Reads and verifies the file anew on each call, so every check below sees what the latest
  // command left.
  auto list = [&] {
    auto read = release::verifyKeyList(TempContainer::readFile(dir + "/keys.signed"), trust, std::nullopt);
    EXPECT_TRUE(read.ok()) << read.status().message();
    return read.ok() ? *read : release::KeyList{};
  };

  ASSERT_EQ(Run({"keys", dir, "--root-key", rootKey, "--add", root + "/other/release.pub", "--comment", "ci"}).status,
            0)
      << last;
  EXPECT_EQ(list().sequence, 1);
  ASSERT_EQ(list().keys.size(), 1u);
  EXPECT_EQ(list().keys[0].comment, "ci");
  // No other release keys are passed in, so the trust in this key comes from the list alone.
  EXPECT_EQ(release::trustedReleaseKeys({}, list()), *otherKeys);

  // The key is in the list already, which is a different refusal from the 77 it gets once it has
  // been revoked.
  EXPECT_EQ(Run({"keys", dir, "--root-key", rootKey, "--add", root + "/other/release.pub"}).status, 73) << last;
  // Another root key does not sign over this list.
  EXPECT_EQ(Run({"keys", dir, "--root-key", key, "--revoke", otherId}).status, 77) << last;
  EXPECT_EQ(list().sequence, 1);

  ASSERT_EQ(Run({"keys", dir, "--root-key", rootKey, "--revoke", otherId}).status, 0) << last;
  EXPECT_EQ(list().sequence, 2);
  // Revoking does two things: it takes the key off the list and remembers its id, which is what
  // keeps it out later. A removal alone would not do that.
  EXPECT_TRUE(list().keys.empty());
  EXPECT_EQ(list().revoked, std::vector<std::string>{otherId});
  EXPECT_EQ(Run({"keys", dir, "--root-key", rootKey, "--add", root + "/other/release.pub"}).status, 77) << last;
  // The key is no longer among the listed ones, so there is nothing to remove.
  EXPECT_EQ(Run({"keys", dir, "--root-key", rootKey, "--remove", otherId}).status, 66) << last;
}

TEST_F(Folder, MakeReleaseKeyRefusesToReplaceAndMinisignSignsWithIt) {
  ToolRun again = Run({"make-release-key", root + "/keys"});
  // SetUp made a key in this folder. Replacing it would leave the owner unable to sign for devices
  // that trust the old one.
  EXPECT_EQ(again.status, 73) << again.output;
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask leaves the permission bits only. Nobody but the owner may read the secret key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The real minisign signs with the secret key the tool made, and verifies with its public key.
  std::string message = root + "/message";
  TempContainer::writeFile(message, "hello");
  std::string out;
  // minisign puts the signature beside the message as message.minisig, and the verification below
  // looks for it there by itself.
  ASSERT_EQ(RunToEnd({Minisign(), "-S", "-s", key, "-m", message}, &out), 0) << out;
  EXPECT_EQ(RunToEnd({Minisign(), "-V", "-p", root + "/keys/release.pub", "-m", message}, &out), 0) << out;
}

// ---- bundle folders with assets, and the compressed forms of every file

std::string Zstd() {
  // As with Minisign, a missing program is recorded as a failure and the bare name returned.
  g_autofree char* found = g_find_program_in_path("zstd");
  if (!found) ADD_FAILURE() << "zstd is not on PATH (Debian's package zstd)";
  return found ? found : "zstd";
}

// What the real zstd decodes `path` to.
std::string ZstdDecoded(const std::string& path) {
  // The decoded file lies beside the compressed one, which for most callers is the published
  // files/ folder, so it is removed again below to leave nothing there that the tool did not
  // write.
  std::string out, decoded = path + ".decoded";
  EXPECT_EQ(RunToEnd({Zstd(), "-d", "-q", "-f", path, "-o", decoded}, &out), 0) << out;
  // If zstd wrote nothing the result is empty, and the caller's comparison fails without an
  // exception from reading a missing file.
  std::string bytes = fs::exists(decoded) ? TempContainer::readFile(decoded) : "";
  fs::remove(decoded);
  return bytes;
}

// Only 17 different lines in turn, so the text shrinks well; what sets apart the texts made for
// different files.
std::string Compressible(const std::string& what, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "console.log('" + what + " line " + std::to_string(i % 17) + "');\n";
  return text;
}

// Random bytes have no repeats for zstd to use, so a compressed form would be no smaller than the
// file.
std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// A bundle folder at `path` with assets at several depths, an incompressible one among them, and empty
// folders; its files by path.
std::map<std::string, std::string> MakeAssetFolder(const std::string& path) {
  // A std::map, so the files come in byte order of their paths, the order a manifest lists them
  // in. fonts/Inter-Bold.ttf is therefore the first.
  std::map<std::string, std::string> files = {
      {"index.ios.bundle", Compressible("bundle", 400)},
      {"img/logo.png", Compressible("logo", 50)},
      {"img/icons/x2/back.png", Compressible("back", 30)},
      {"fonts/Inter-Bold.ttf", Compressible("font", 80)},
      {"noise.bin", RandomBytes(64 << 10)},
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories(fs::path(path + "/" + name).parent_path());
    TempContainer::writeFile(path + "/" + name, bytes);
  }
  // Folders without files. They are not in the map returned, so a release that listed them would
  // not match it.
  fs::create_directories(path + "/empty/deeper");
  return files;
}

// Every name under `folder` (links not followed) with what it is: the bytes of a file, a link's target.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> names;
  // A folder not published yet gives the same as an empty one.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    fs::file_status st = entry.symlink_status();
    // The path below folder with its leading slash, such as "/channels/beta.signed".
    std::string name = entry.path().string().substr(folder.size());
    // The type comes first and only regular files are read, so a FIFO in the folder cannot block
    // the snapshot.
    if (fs::is_symlink(st))
      names[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (fs::is_regular_file(st))
      names[name] = TempContainer::readFile(entry.path().string());
    else
      names[name] = fs::is_directory(st) ? "folder" : "special";
  }
  return names;
}

TEST_F(Folder, AFolderWithNestedAssetsIsPublishedWithCompressedForms) {
  const std::string app = root + "/app";
  std::map<std::string, std::string> files = MakeAssetFolder(app);
  // With --json the output can be checked for exact numbers further down.
  ToolRun run = Run({"publish", app, "v1", dir, "--channel", "beta", "--key", key, "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  release::Manifest m = Read("beta");
  ASSERT_EQ(m.releases.size(), 1u);
  const release::Release& r = m.releases[0];
  // Older shells install one bundle file only: they must skip this release.
  EXPECT_EQ(r.requires_, std::vector<std::string>{release::kAssets});
  EXPECT_TRUE(r.usable());
  std::vector<std::string> paths, expected;
  for (const release::File& f : r.files) paths.push_back(f.path);
  for (const auto& [path, bytes] : files) expected.push_back(path);  // a std::map is in byte order
  // Compares the order as well as the set: no path twice, none for an empty folder.
  EXPECT_EQ(paths, expected);
  ExpectFilesWhole(m);
  uint64_t compressed = 0;
  for (const release::File& f : r.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(f.size, files[f.path].size());
    EXPECT_EQ(f.sha256, Sha256Hex(files[f.path]));
    const std::string zst = dir + "/files/" + f.sha256 + ".zst";
    // What a device would fetch: the compressed size where there is one and the plain size
    // otherwise, so noise.bin counts in full. The tool has to report the same sum.
    compressed += f.zstdSize.value_or(f.size);
    if (f.path == "noise.bin") {
      // Random bytes do not shrink: no compressed form, and no member that names one.
      EXPECT_EQ(f.zstdSize, std::nullopt);
      // Asked without following links, so even a dangling link at this name would count as
      // something left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(zst)));
      continue;
    }
    ASSERT_TRUE(f.zstdSize.has_value());
    EXPECT_LT(*f.zstdSize, f.size);
    EXPECT_EQ(fs::file_size(zst), *f.zstdSize);
    // The real zstd decodes it, so the form is good for any decoder and not just for the tool's
    // own.
    EXPECT_EQ(ZstdDecoded(zst), files[f.path]);
  }
  EXPECT_NE(run.output.find("\"fileCount\": 5,"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"compressedSize\": " + std::to_string(compressed) + ","), std::string::npos)
      << run.output;
  ToolRun listed = Run({"releases", dir, "--channel", "beta"});
  EXPECT_NE(listed.output.find("5 files, "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find(" compressed)"), std::string::npos) << listed.output;

  // A bundle FILE has its compressed form too, and needs nothing an older shell lacks.
  const std::string bundle = Compressible("single", 300);
  TempContainer::writeFile(root + "/single.js", bundle);
  ASSERT_EQ(Run({"publish", root + "/single.js", "v2", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  // Kept in a variable, as the pointer from Find leads into it.
  const release::Manifest withV2 = Read("beta");
  const release::Release* v2 = Find(withV2, "v2");
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->requires_.empty());
  ASSERT_EQ(v2->files.size(), 1u);
  ASSERT_TRUE(v2->files[0].zstdSize.has_value());
  EXPECT_EQ(ZstdDecoded(dir + "/files/" + v2->files[0].sha256 + ".zst"), bundle);
  // An incompressible bundle FILE gets none.
  TempContainer::writeFile(root + "/random.js", RandomBytes(20000));
  ASSERT_EQ(Run({"publish", root + "/random.js", "v3", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  const release::Manifest withV3 = Read("beta");
  const release::Release* v3 = Find(withV3, "v3");
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->files[0].zstdSize, std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/files/" + v3->files[0].sha256 + ".zst")));

  // Promoted as it is, compressed forms included.
  ASSERT_EQ(Run({"promote", "v1", dir, "--from", "beta", "--to", "production", "--key", key}).status, 0) << last;
  const release::Manifest production = Read("production");
  const release::Release* promoted = Find(production, "v1");
  ASSERT_TRUE(promoted);
  // The loop below uses one index for both lists, so they have to be of equal length.
  ASSERT_EQ(promoted->files.size(), r.files.size());
  // Promotion copies the entries and shares the files, so the sizes stay and nothing is compressed
  // again.
  for (size_t i = 0; i < r.files.size(); ++i) EXPECT_EQ(promoted->files[i].zstdSize, r.files[i].zstdSize);
  EXPECT_EQ(promoted->requires_, r.requires_);
}

struct RefusedFolder {
  const char* title;
  // A plain function pointer is enough because the lambdas capture nothing; each gets the folder
  // passed in. It must leave the rest of the folder intact, so that the refusal has one cause.
  void (*make)(const std::string& app);  // spoils the bundle folder MakeAssetFolder made
  int status;
  const char* says;
};
// Prints the title alone, as the struct holds a function pointer that would say nothing in a
// report.
void PrintTo(const RefusedFolder& c, std::ostream* os) { *os << c.title; }

const RefusedFolder kRefusedFolders[] = {
    {"LinkToAFile", [](const std::string& app) { fs::create_symlink("../index.ios.bundle", app + "/img/copy.js"); }, 65,
     "img/copy.js is a symbolic link"},
    {"LinkToAFolder", [](const std::string& app) { fs::create_symlink("img", app + "/more"); }, 65,
     "more is a symbolic link"},
    {"DanglingLink", [](const std::string& app) { fs::create_symlink("nowhere.png", app + "/img/gone.png"); }, 65,
     "img/gone.png is a symbolic link"},
    {"LinkToDevNull", [](const std::string& app) { fs::create_symlink("/dev/null", app + "/fonts/null.ttf"); }, 65,
     "fonts/null.ttf is a symbolic link"},
    {"LinkAsTheBundle",
     [](const std::string& app) {
       // The real bundle stays in the folder under another name, so the link leads to good bytes
       // inside the bundle folder and is refused all the same.
       fs::rename(app + "/index.ios.bundle", app + "/real.bundle");
       fs::create_symlink("real.bundle", app + "/index.ios.bundle");
     },
     65, "index.ios.bundle is a symbolic link"},
    {"Fifo", [](const std::string& app) { ASSERT_EQ(mkfifo((app + "/img/pipe").c_str(), 0644), 0); }, 65,
     "img/pipe is a FIFO"},
    {"Socket",
     [](const std::string& app) {
       // Bound through the folder's descriptor: a socket's path is short, the container's may not be.
       FileDescriptor folder(::open((app + "/img").c_str(), O_RDONLY | O_DIRECTORY));
       FileDescriptor sock(socket(AF_UNIX, SOCK_STREAM, 0));
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       // /proc/self/fd/N stands for the open folder, so the socket is made in img/ while the path
       // given to bind stays a few characters long.
       std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/sock", folder.get());
       // An ASSERT leaves only this lambda. The test asks HasFatalFailure afterwards and stops
       // there.
       ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
     },
     65, "img/sock is a socket"},
    {"BadByteInAName", [](const std::string& app) { TempContainer::writeFile(app + "/img/b\x01d.png", "x"); }, 65,
     "cannot be in a release"},
    {"SpaceInAName", [](const std::string& app) { TempContainer::writeFile(app + "/img/a b.png", "x"); }, 65,
     "img/a b.png"},
    {"NamesThatDifferInCaseOnly", [](const std::string& app) { TempContainer::writeFile(app + "/img/LOGO.png", "x"); },
     65, "img/LOGO.png"},
    {"NoBundle", [](const std::string& app) { fs::remove(app + "/index.ios.bundle"); }, 66,
     "holds no regular file index.ios.bundle"},
    {"BundleIsAFolder",
     [](const std::string& app) {
       fs::remove(app + "/index.ios.bundle");
       fs::create_directories(app + "/index.ios.bundle");
       // The name exists and even has something in it, but a folder is no bundle, so it gets the
       // same answer as a missing one.
       TempContainer::writeFile(app + "/index.ios.bundle/main.js", "x");
     },
     66, "holds no regular file index.ios.bundle"},
    {"AFileTooLarge",
     [](const std::string& app) {
       FileDescriptor file(::open((app + "/big.bin").c_str(), O_WRONLY | O_CREAT, 0644));
       // One byte over 256 MiB, the smallest size that has to be refused.
       ASSERT_EQ(ftruncate(file.get(), (off_t{256} << 20) + 1), 0);  // sparse: nothing is written
     },
     66, "big.bin holds more than"},
    {"MoreFilesThanAReleaseHolds",
     [](const std::string& app) {
       fs::create_directories(app + "/many");
       // kMaxFiles more on top of the five that are there already, so the count passes the limit.
       // They are empty to keep the case quick.
       for (size_t i = 0; i < release::kMaxFiles; ++i) TempContainer::writeFile(app + "/many/" + std::to_string(i), "");
     },
     66, "more than 10000 files"},
};

class RefusedFolders : public Folder, public ::testing::WithParamInterface<RefusedFolder> {};

TEST_P(RefusedFolders, RefusedWithItsStatusAndThePublishedFolderUnchanged) {
  const RefusedFolder& c = GetParam();
  // Puts something into the published folder, so the comparison below would also notice a file
  // changed or removed.
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  const std::string app = root + "/app";
  MakeAssetFolder(app);
  c.make(app);
  // If the folder could not be spoiled, publishing it would succeed and the message would point
  // the wrong way.
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> before = Snapshot(dir);
  ToolRun run = Run({"publish", app, "v2", dir, "--channel", "beta", "--key", key});
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  // Covers names and contents of the whole folder, so a file copied before the refusal, or a
  // temporary one left behind, shows up.
  EXPECT_EQ(Snapshot(dir), before) << "the published folder was written";
  // Nothing the links point at was touched.
  EXPECT_EQ(TempContainer::readFile(bundles[0]), "console.log('release 1');\n");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFolders, ::testing::ValuesIn(kRefusedFolders),
                         [](const auto& info) { return std::string(info.param.title); });

// A file of the folder that changes after it was hashed, before it is copied into files/, is not
// published under the hash of its old bytes. The command is held in between by its password file, a
// FIFO it opens after it hashed the folder and before it writes.
TEST_F(Folder, AFileThatChangesWhileItIsPublishedIsRefused) {
  std::string out;
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", "printf 'right\\nright\\n' | \"$0\" -G -p \"$1\" -s \"$2\"", Minisign(),
                      root + "/enc.pub", root + "/enc.key"},
                     &out),
            0)
      << out;
  // Published to beta with the fixture's key, while the command under test uses gamma. A channel
  // accepts changes from its own key only, and the encrypted key is not beta's.
  ASSERT_EQ(Run({"publish", bundles[0], "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  const struct {
    const char* title;
    void (*change)(const std::string& path);
  } changes[] = {{"rewritten in place, same size",
                  [](const std::string& path) {
                    std::string bytes = TempContainer::readFile(path);
                    // Flips the first byte to one it surely was not, so the contents differ in any
                    // case.
                    bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
                    // Opening for input and output does not truncate, so the file keeps its inode
                    // and its size, and neither can give the change away.
                    std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << bytes;
                  }},
                 {"replaced by another file", [](const std::string& path) {
                    TempContainer::writeFile(path + ".new", "other bytes");
                    // Here the path leads to a new file. A command that still held the old one
                    // open could read the old bytes from it.
                    fs::rename(path + ".new", path);
                  }}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.title);
    const std::string app = root + "/app";
    // The round before has left its changed file here; each variant starts from a fresh folder.
    fs::remove_all(app);
    std::map<std::string, std::string> files = MakeAssetFolder(app);
    const std::string changed = app + "/" + files.begin()->first;  // the first one copied
    const std::string fifo = root + "/password";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Taken before the command starts, so that anything it writes while it is held would count as
    // well.
    std::map<std::string, std::string> before = Snapshot(dir);
    ShellProcess command({TAVREL_DEVICE_TOOL, "publish", app, "v2", dir, "--channel", "gamma", "--key",
                          root + "/enc.key", "--password-file", fifo});
    // The writer's open succeeds once the command opened the FIFO: it has hashed the folder by then.
    FileDescriptor writer;
    // A non-blocking open for writing fails while nobody has the FIFO open for reading, so it is
    // tried every 10 ms, for about 30 seconds at most. The loop also stops when the command has
    // ended.
    for (int tries = 0; tries < 3000 && writer.get() < 0 && command.running(); ++tries) {
      writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (writer.get() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(writer.get(), 0) << command.output();
    // Must come before the password is written: once the command can read that, it goes on to copy
    // the files.
    c.change(changed);
    ASSERT_EQ(::write(writer.get(), "right\n", 6), 6);
    // Closing the writer gives the command the end of its password file.
    writer.reset(-1);
    EXPECT_EQ(command.wait(), kConflict) << command.output();
    EXPECT_NE(command.output().find(files.begin()->first + " changed while it was read"), std::string::npos)
        << command.output();
    EXPECT_EQ(Snapshot(dir), before) << "something was published";
  }
}

// A .zst in files/ is taken as the file's only when it decodes to it; anything else there is replaced,
// and a link there is refused. promote checks the compressed forms it shares.
TEST_F(Folder, ACompressedFormIsKeptOnlyWhenItDecodesToTheFile) {
  const std::string bundle = Compressible("kept", 500);
  const std::string file = root + "/kept.js";
  TempContainer::writeFile(file, bundle);
  ASSERT_EQ(Run({"publish", file, "v1", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  const std::string sha = Sha256Hex(bundle);
  const std::string zst = dir + "/files/" + sha + ".zst";
  // The good form, kept so that the spoiled ones can be made from it.
  const std::string whole = TempContainer::readFile(zst);
  struct stat first {};
  ASSERT_EQ(lstat(zst.c_str(), &first), 0);

  // Whole: kept as it is.
  ASSERT_EQ(Run({"publish", file, "v2", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  struct stat again {};
  ASSERT_EQ(lstat(zst.c_str(), &again), 0);
  // The same inode means that the file was not replaced. A form that is good is reused for another
  // release with the same bytes.
  EXPECT_EQ(again.st_ino, first.st_ino) << "a whole compressed form was written again";

  // A damaged one stops a promotion that would share it.
  TempContainer::writeFile(zst, whole.substr(0, whole.size() - 3) + "xyz");
  ToolRun promote = Run({"promote", "v1", dir, "--from", "beta", "--to", "production", "--key", key});
  // The damage keeps the length, so comparing the size with the manifest would not find it; the
  // form has to be decoded.
  EXPECT_EQ(promote.status, 65) << promote.output;
  EXPECT_NE(promote.output.find(sha + ".zst"), std::string::npos) << promote.output;
  // The check comes before the channel is written, so the refused promotion does not leave a new
  // channel behind.
  EXPECT_FALSE(fs::exists(Document("production")));

  const std::string otherZst = root + "/other.zst";
  std::string out;
  TempContainer::writeFile(root + "/other.js", Compressible("other", 500));
  ASSERT_EQ(RunToEnd({Zstd(), "-q", "-f", root + "/other.js", "-o", otherZst}, &out), 0) << out;
  // Starts with the whole bundle and goes on for four more bytes, so a decoder that stopped at the
  // expected size would take it for the right file.
  TempContainer::writeFile(root + "/more.js", bundle + "more");
  ASSERT_EQ(RunToEnd({Zstd(), "-q", "-f", root + "/more.js", "-o", root + "/more.zst"}, &out), 0) << out;
  const struct {
    const char* title;
    std::string bytes;
  } spoiled[] = {
      {"not zstd", "not a zstd stream at all"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"damaged", whole.substr(0, whole.size() - 3) + "xyz"},
      {"another file's", TempContainer::readFile(otherZst)},
      {"the file and more", TempContainer::readFile(root + "/more.zst")},  // decodes past the file's size
      {"empty", ""},
  };
  // v1 and v2 are taken, so the six cases get v3 to v8.
  int next = 3;
  for (const auto& s : spoiled) {
    SCOPED_TRACE(s.title);
    TempContainer::writeFile(zst, s.bytes);
    std::string id = "v" + std::to_string(next++);
    // The file itself is in files/ already, so all that is left to mend is its compressed form.
    ASSERT_EQ(Run({"publish", file, id, dir, "--channel", "beta", "--key", key}).status, 0) << last;
    const release::Manifest m = Read("beta");
    const release::Release* r = Find(m, id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->files[0].zstdSize.has_value());
    // The form was made anew, so its size on disk has to agree with the manifest that was just
    // signed.
    EXPECT_EQ(fs::file_size(zst), *r->files[0].zstdSize);
    EXPECT_EQ(ZstdDecoded(zst), bundle);
  }
  // The same promotion that was refused above. The last round has left a good form, so it goes
  // through now.
  ASSERT_EQ(Run({"promote", "v1", dir, "--from", "beta", "--to", "production", "--key", key}).status, 0) << last;

  // A link where the compressed form belongs is never written through.
  const std::string outside = root + "/outside";
  TempContainer::writeFile(outside, "not to be written through");
  fs::remove(zst);
  fs::create_symlink(outside, zst);
  // Taken after the last good publish, to show that the refused one leaves the channel as it was.
  const std::string document = TempContainer::readFile(Document("beta"));
  ToolRun linked = Run({"publish", file, "v20", dir, "--channel", "beta", "--key", key});
  EXPECT_EQ(linked.status, 65) << linked.output;
  EXPECT_NE(linked.output.find("is a symbolic link"), std::string::npos) << linked.output;
  EXPECT_EQ(TempContainer::readFile(outside), "not to be written through");
  EXPECT_EQ(TempContainer::readFile(Document("beta")), document);
}

// ---- patches from the files devices hold

// A script of `lines` lines that compresses about as a real bundle does (identifiers that repeat, values
// that do not), the same for the same seed.
std::string Script(uint32_t seed, int lines) {
  std::string text;
  char line[96];
  for (int i = 0; i < lines; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, so one seed gives the same script on
    // every machine.
    seed = seed * 1664525u + 1013904223u;
    // The numbered name repeats almost word for word and the digits hardly ever do. So the script
    // shrinks somewhat, and two scripts from different seeds have little in common to patch from.
    std::snprintf(line, sizeof line, "  exports.value%d = '%08x%08x';\n", i, seed, seed ^ 0x5bd1e995u);
    text += line;
  }
  return text;
}

// `text` with its line `n` replaced by `with`.
std::string EditLine(const std::string& text, int n, const std::string& with) {
  // Lines count from 0. With "a\nb\nc\n" and n = 1, at becomes 2, the line ends at 3, and the
  // result is "a\n", the new line and "c\n". The text needs more than n lines, each ended by a
  // newline.
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return text.substr(0, at) + with + "\n" + text.substr(text.find('\n', at) + 1);
}

// What the real zstd makes of `patch` applied to `base`.
std::string ZstdPatched(const std::string& base, const std::string& patch) {
  // --patch-from makes zstd use base as its dictionary, so the patch decodes only against the
  // bytes it was made from.
  std::string out, decoded = patch + ".patched";
  EXPECT_EQ(RunToEnd({Zstd(), "-d", "-q", "-f", "--patch-from=" + base, patch, "-o", decoded}, &out), 0) << out;
  std::string bytes = fs::exists(decoded) ? TempContainer::readFile(decoded) : "";
  // The patch lies in files/, and this result was written beside it, so it is cleared away again.
  fs::remove(decoded);
  return bytes;
}

// Every patch in files/ to the file `sha`, by base.
std::vector<std::string> PatchesInFiles(const std::string& dir, const std::string& sha) {
  std::vector<std::string> from;
  for (const auto& entry : fs::directory_iterator(dir + "/files")) {
    std::string name = entry.path().filename().string();
    // A patch is called <sha>.from-<base>. The marker has 6 characters, so for a hash of 64 the
    // base starts at 70 and takes the next 64.
    if (name.rfind(sha + ".from-", 0) == 0) from.push_back(name.substr(sha.size() + 6, 64));
  }
  // A folder is listed in no fixed order.
  std::sort(from.begin(), from.end());
  return from;
}

class Patches : public Folder {
 protected:
  // Writes a bundle folder at root/<name> with these files; their hashes by path.
  std::map<std::string, std::string> App(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string app = root + "/" + name;
    // Called again with the same name, it must not keep files of the earlier call.
    fs::remove_all(app);
    std::map<std::string, std::string> hashes;
    for (const auto& [path, bytes] : files) {
      fs::create_directories(fs::path(app + "/" + path).parent_path());
      TempContainer::writeFile(app + "/" + path, bytes);
      hashes[path] = Sha256Hex(bytes);
    }
    return hashes;
  }

  // The bases of each file's patches, by path, as the channel lists them; and each patch, applied by the
  // real zstd to its base in files/, gives the file, is the size listed and smaller than what a device
  // fetches without it, the smallest first.
  std::map<std::string, std::vector<std::string>> CheckedPatches(const release::Release& r) {
    std::map<std::string, std::vector<std::string>> bases;
    for (const release::File& f : r.files) {
      SCOPED_TRACE(f.path);
      // Makes the entry even when the file has no patch, so a path in the result with an empty
      // list means "listed without patches".
      std::vector<std::string>& from = bases[f.path];
      uint64_t previous = 0;
      for (const release::Patch& p : f.patches) {
        from.push_back(p.from);
        const std::string patch = dir + "/files/" + release::patchName(f.sha256, p.from);
        EXPECT_EQ(fs::file_size(patch), p.size);
        // A patch that is not smaller than the compressed form, or than the file where there is
        // none, would gain a device nothing and must not be listed.
        EXPECT_LT(p.size, f.zstdSize.value_or(f.size));
        EXPECT_GE(p.size, previous);
        previous = p.size;
        // The base is read from files/ under its hash, which shows at the same time that the bytes
        // the patch was made from are kept there.
        EXPECT_EQ(Sha256Hex(ZstdPatched(dir + "/files/" + p.from, patch)), f.sha256);
      }
      // The manifest's order is by size, which depends on the data. Tests compare sets of bases,
      // so they are put in order of their hashes here.
      std::sort(from.begin(), from.end());
    }
    return bases;
  }

  // Only puts the arguments together. The caller runs them and so keeps the status and the output.
  std::vector<std::string> Publish(const std::string& source, const std::string& id,
                                   std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"publish", source, id, dir, "--channel", "beta", "--key", key};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// v1 and then v2, a small edit of v1's bundle and one changed asset: v2's changed files come with
// patches from v1's and the bundle also with one from the built-in bundle that publish-built-in put
// into files/; an unchanged file and random bytes that share nothing get none.
TEST_F(Patches, ChangedFilesArePatchedFromEarlierReleasesAndTheBuiltInBundle) {
  const std::string version = BinaryVersion();
  const std::string builtIn = Script(1, 3000);
  const std::string package = root + "/Other.app";
  fs::create_directories(package);
  TempContainer::writeFile(package + "/main.jsbundle", builtIn);
  // The package has no executable to ask, so the version is given. It is the one the later
  // releases get by default; with another one this release would not be a base for them.
  ASSERT_EQ(Run({"publish-built-in", dir, "--channel", "beta", "--key", key, "--package", package, "--binary-version",
                 version})
                .status,
            0)
      << last;
  const std::string builtInSha = Sha256Hex(builtIn);
  // Put where patches are made from, though no device fetches it.
  EXPECT_EQ(TempContainer::readFile(dir + "/files/" + builtInSha), builtIn);

  // One line of the built-in script changed, so a patch from it is worth having for v1 already.
  const std::string bundle1 = EditLine(builtIn, 1500, "  exports.release = 'v1';");
  const std::string table1 = Script(7, 800);
  std::map<std::string, std::string> v1Files = {{"index.ios.bundle", bundle1},
                                                {"data/table.js", table1},
                                                {"img/logo.png", Script(9, 400)},
                                                {"noise.bin", RandomBytes(30000)}};
  std::map<std::string, std::string> v1 = App("v1", v1Files);
  ASSERT_EQ(Run(Publish(root + "/v1", "v1")).status, 0) << last;
  {
    const release::Manifest m = Read("beta");
    const release::Release* r = Find(m, "v1");
    ASSERT_TRUE(r);
    // Only the bundle has a base: the built-in one.
    std::map<std::string, std::vector<std::string>> bases = CheckedPatches(*r);
    EXPECT_EQ(bases["index.ios.bundle"], std::vector<std::string>{builtInSha});
    // The table is new with v1, and no earlier release has a file at that path to start from.
    EXPECT_TRUE(bases["data/table.js"].empty());
  }

  // Starts as a copy, so img/logo.png keeps its bytes while the other three files are changed
  // below.
  std::map<std::string, std::string> v2Files = v1Files;
  v2Files["index.ios.bundle"] = EditLine(bundle1, 10, "  exports.release = 'v2';");
  v2Files["data/table.js"] = EditLine(table1, 400, "  exports.changed = true;");
  v2Files["noise.bin"] = RandomBytes(30000);
  std::map<std::string, std::string> v2 = App("v2", v2Files);
  ToolRun json = Run(Publish(root + "/v2", "v2", {"--json"}));
  ASSERT_EQ(json.status, 0) << json.output;
  const release::Manifest m = Read("beta");
  const release::Release* r = Find(m, "v2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requires_, std::vector<std::string>{release::kAssets}) << "patches need no word of their own";
  std::map<std::string, std::vector<std::string>> bases = CheckedPatches(*r);
  // The bundle of v2 is two lines away from the built-in one and one line from that of v1, so both
  // give a useful patch.
  EXPECT_EQ(bases["index.ios.bundle"], Sorted({v1["index.ios.bundle"], builtInSha}));
  EXPECT_EQ(bases["data/table.js"], std::vector<std::string>{v1["data/table.js"]});
  EXPECT_TRUE(bases["img/logo.png"].empty()) << "the same file is no base of itself";
  EXPECT_TRUE(bases["noise.bin"].empty()) << "random bytes share nothing";
  // Nothing is left of a patch that was not kept.
  EXPECT_TRUE(PatchesInFiles(dir, v2["noise.bin"]).empty());
  EXPECT_TRUE(PatchesInFiles(dir, v2["img/logo.png"]).empty());
  // A small edit makes a patch far smaller than the zstd form.
  for (const release::File& f : r->files)
    for (const release::Patch& p : f.patches)
      if (p.from == v1[f.path]) {
        // One edited line out of hundreds: the patch must be below a twentieth of the compressed
        // form. A patch that ignored its base would come out near the full size.
        EXPECT_LT(p.size * 20, *f.zstdSize) << f.path;
      }

  // --json lists each file's patches; releases says how many and their bytes.
  for (const release::File& f : r->files)
    for (const release::Patch& p : f.patches) {
      // The search starts at the entry of this file, because the same base could stand under
      // another file as well.
      size_t at = json.output.find("\"from\": \"" + p.from + "\"", json.output.find("\"sha256\": \"" + f.sha256));
      ASSERT_NE(at, std::string::npos) << json.output;
      // Looks no further than the closing brace of this patch, so a size found belongs to it and
      // not to the next one.
      EXPECT_NE(json.output.substr(at, json.output.find('}', at) - at).find("\"size\": " + std::to_string(p.size)),
                std::string::npos)
          << json.output;
    }
  EXPECT_NE(json.output.find("\"patches\": []"), std::string::npos) << json.output;
  ToolRun listed = Run({"releases", dir, "--channel", "beta"});
  // Two for the bundle and one for the table.
  EXPECT_NE(listed.output.find("3 patches of "), std::string::npos) << listed.output;
  // v3 has the very files of v2, and a file is no base of itself. So its patches come again from
  // v1 and the built-in bundle, both within the default of the last three releases.
  ToolRun human = Run(Publish(root + "/v2", "v3"));
  ASSERT_EQ(human.status, 0) << human.output;
  EXPECT_NE(human.output.find("3 patches of "), std::string::npos) << human.output;
}

// Which releases are bases: the last N (--patch-from, default 3) of the channel that are not withdrawn
// and share a binary version with the new one.
TEST_F(Patches, BasesAreTheLastReleasesForTheSameBinaryThatAreNotWithdrawn) {
  const std::string base = Script(3, 2000);
  // shas[n] is the bundle of release rn, as each call appends one, so the calls must go through
  // the numbers in order.
  std::vector<std::string> shas;
  auto publish = [&](int n, std::vector<std::string> more) {
    // Each release changes another line of one base script. Any of them would make a small patch
    // for any other, so what is missing was left out by the rule and not for its size.
    std::string bundle = EditLine(base, 100 + n, "  exports.release = " + std::to_string(n) + ";");
    std::string file = root + "/b" + std::to_string(n) + ".js";
    TempContainer::writeFile(file, bundle);
    shas.push_back(Sha256Hex(bundle));
    ToolRun run = Run(Publish(file, "r" + std::to_string(n), std::move(more)));
    EXPECT_EQ(run.status, 0) << run.output;
    const release::Manifest m = Read("beta");
    const release::Release* r = Find(m, "r" + std::to_string(n));
    // A release that is not there gives a list no expectation matches, so the comparison fails and
    // no null is followed.
    return r ? CheckedPatches(*r)["index.ios.bundle"] : std::vector<std::string>{"missing"};
  };
  EXPECT_TRUE(publish(0, {}).empty());
  EXPECT_EQ(publish(1, {"--binary-version", "9.9.9"}), std::vector<std::string>{}) << "another binary version";
  // r1 is nearer but made for 9.9.9, so it is passed over and r0 is the base.
  EXPECT_EQ(publish(2, {}), std::vector<std::string>{shas[0]});
  // With r2 withdrawn and r1 for another binary, r0 is all that r3 has left.
  ASSERT_EQ(Run({"withdraw", "r2", dir, "--channel", "beta", "--key", key}).status, 0) << last;
  EXPECT_EQ(publish(3, {}), std::vector<std::string>{shas[0]}) << "a withdrawn release is no base";
  EXPECT_TRUE(publish(4, {"--patch-from", "0"}).empty());
  EXPECT_TRUE(PatchesInFiles(dir, shas[4]).empty()) << "--patch-from 0 makes none";
  // Only the newest that qualifies, r4. That r4 has no patches of its own does not matter; its
  // file serves as a base.
  EXPECT_EQ(publish(5, {"--patch-from", "1"}), std::vector<std::string>{shas[4]});
  // r0 qualifies too but is the fourth from the end, past the default of three.
  EXPECT_EQ(publish(6, {}), Sorted({shas[5], shas[4], shas[3]})) << "the last three";
  // One of several binary versions in common is enough.
  EXPECT_EQ(publish(7, {"--binary-version", "9.9.9", "--binary-version", "1.2.3"}), std::vector<std::string>{shas[1]});
  // 17 is refused as a usage error, while 16 is used as a valid value in the next test.
  ToolRun bad = Run(Publish(root + "/b0.js", "r99", {"--patch-from", "17"}));
  EXPECT_EQ(bad.status, 64) << bad.output;
  EXPECT_NE(bad.output.find("--patch-from takes"), std::string::npos) << bad.output;
}

// A patch in files/ is kept only when it gives the file; anything else there is replaced, a link there
// is refused, and promote shares a release's patches only when each is whole.
TEST_F(Patches, APatchIsKeptOnlyWhenItGivesTheFileAndPromoteChecksIt) {
  const std::string bundle1 = Script(5, 2000);
  const std::string bundle2 = EditLine(bundle1, 700, "  exports.fixed = true;");
  TempContainer::writeFile(root + "/one.js", bundle1);
  TempContainer::writeFile(root + "/two.js", bundle2);
  ASSERT_EQ(Run(Publish(root + "/one.js", "v1")).status, 0) << last;
  ASSERT_EQ(Run(Publish(root + "/two.js", "v2")).status, 0) << last;
  const std::string from = Sha256Hex(bundle1);
  // The one patch this test is about: from the bundle of v1 to that of v2.
  const std::string patch = dir + "/files/" + release::patchName(Sha256Hex(bundle2), from);
  const std::string whole = TempContainer::readFile(patch);
  // The spoiled forms below are cut from this one, so an empty patch would make them meaningless.
  ASSERT_FALSE(whole.empty());
  struct stat first {};
  ASSERT_EQ(lstat(patch.c_str(), &first), 0);

  // Whole: the same release's files again (v3 has v2's, and v1 as a base) reuse it as it is.
  ASSERT_EQ(Run(Publish(root + "/two.js", "v3", {"--patch-from", "2"})).status, 0) << last;
  struct stat again {};
  ASSERT_EQ(lstat(patch.c_str(), &again), 0);
  // The same inode shows that the patch was checked and left in place.
  EXPECT_EQ(again.st_ino, first.st_ino) << "a whole patch was made again";

  // Damaged: promote refuses to share it, naming it.
  TempContainer::writeFile(patch, whole.substr(0, whole.size() - 2) + "xy");
  ToolRun promote = Run({"promote", "v2", dir, "--from", "beta", "--to", "production", "--key", key});
  // The damaged patch keeps its length, so it has to be applied to be found out.
  EXPECT_EQ(promote.status, 65) << promote.output;
  EXPECT_NE(promote.output.find(release::patchName(Sha256Hex(bundle2), from)), std::string::npos) << promote.output;
  EXPECT_FALSE(fs::exists(Document("production")));

  // Anything but the patch there is replaced by the next publish that makes it.
  const struct {
    const char* title;
    std::string bytes;
  } spoiled[] = {
      {"damaged", whole.substr(0, whole.size() - 2) + "xy"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"a whole file's zstd form, not a patch", TempContainer::readFile(dir + "/files/" + from + ".zst")},
  };
  // v1 to v3 are taken; the four cases use v4 to v7.
  int next = 4;
  for (const auto& s : spoiled) {
    SCOPED_TRACE(s.title);
    TempContainer::writeFile(patch, s.bytes);
    std::string id = "v" + std::to_string(next++);
    // Every round adds a release with the same bundle and moves v1 further back. At v7 the last
    // three are v4 to v6, which hold the file itself and are no bases, so the default would not
    // reach v1 and no patch would be made.
    ASSERT_EQ(Run(Publish(root + "/two.js", id, {"--patch-from", "16"})).status, 0) << last;
    const release::Manifest m = Read("beta");
    const release::Release* r = Find(m, id);
    ASSERT_TRUE(r);
    // Exactly one, although several releases are looked at: all but v1 have the very bundle that
    // is being published.
    ASSERT_EQ(r->files[0].patches.size(), 1u);
    EXPECT_EQ(r->files[0].patches[0].from, from);
    EXPECT_EQ(fs::file_size(patch), r->files[0].patches[0].size);
    EXPECT_EQ(ZstdPatched(dir + "/files/" + from, patch), bundle2);
  }

  // Whole again: promoted with its patches.
  ASSERT_EQ(Run({"promote", "v2", dir, "--from", "beta", "--to", "production", "--key", key}).status, 0) << last;
  // The patch lies in the shared files/ folder, so production names the same file with the same
  // size.
  const release::Manifest production = Read("production");
  const release::Release* promoted = Find(production, "v2");
  ASSERT_TRUE(promoted);
  ASSERT_EQ(promoted->files[0].patches.size(), 1u);
  EXPECT_EQ(promoted->files[0].patches[0].from, from);
  EXPECT_EQ(promoted->files[0].patches[0].size, fs::file_size(patch));
  // A base no longer whole leaves the patch unchecked: not shared.
  const std::string baseFile = dir + "/files/" + from;
  const std::string baseBytes = TempContainer::readFile(baseFile);
  // The patch itself is good here. Without its base nobody can tell, and a patch that cannot be
  // checked counts as a bad one.
  TempContainer::writeFile(baseFile, "other bytes");
  // A new channel, because production has v2 by now.
  ToolRun unchecked = Run({"promote", "v2", dir, "--from", "beta", "--to", "staging", "--key", key});
  EXPECT_EQ(unchecked.status, 65) << unchecked.output;
  // Put back, so that the case after this one is refused for the link and not for the base.
  TempContainer::writeFile(baseFile, baseBytes);

  // A link where the patch belongs is never written through.
  const std::string outside = root + "/outside";
  TempContainer::writeFile(outside, "not to be written through");
  // The link must take the very name of the patch, so the good one is removed first.
  fs::remove(patch);
  fs::create_symlink(outside, patch);
  const std::string document = TempContainer::readFile(Document("beta"));
  ToolRun linked = Run(Publish(root + "/two.js", "v20", {"--patch-from", "16"}));
  EXPECT_EQ(linked.status, 65) << linked.output;
  EXPECT_NE(linked.output.find("is a symbolic link"), std::string::npos) << linked.output;
  EXPECT_EQ(TempContainer::readFile(outside), "not to be written through");
  EXPECT_EQ(TempContainer::readFile(Document("beta")), document);
  // Clears the link, which would otherwise stop the publishes below as well.
  fs::remove(patch);

  // A base that is not there whole gives no patch, and the release is published without it; a FIFO
  // where the base belongs is refused, never waited on.
  int id = 21;
  // The empty string stands for a base that is missing altogether, the other for one with the
  // wrong bytes.
  for (const std::string& spoilt : {std::string("other bytes"), std::string()}) {
    SCOPED_TRACE(spoilt.empty() ? "missing" : "other bytes");
    fs::remove(baseFile);
    if (!spoilt.empty()) TempContainer::writeFile(baseFile, spoilt);
    std::string name = "v" + std::to_string(id++);
    // A patch only saves a download. Its base being unusable is no reason to refuse the release,
    // unlike a link or a FIFO at the base's name.
    ASSERT_EQ(Run(Publish(root + "/two.js", name, {"--patch-from", "16"})).status, 0) << last;
    const release::Manifest m = Read("beta");
    ASSERT_TRUE(Find(m, name));
    EXPECT_TRUE(Find(m, name)->files[0].patches.empty());
    // Nothing may be left at the patch's name either, not even a broken link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(patch)));
  }
  fs::remove(baseFile);
  // A FIFO blocks whoever opens it to read, so the command must look at the type before it opens
  // the base. If it did not, this test would hang.
  ASSERT_EQ(mkfifo(baseFile.c_str(), 0644), 0);
  ToolRun fifo = Run(Publish(root + "/two.js", "v30", {"--patch-from", "16"}));
  EXPECT_EQ(fifo.status, 65) << fifo.output;
  EXPECT_NE(fifo.output.find("is a FIFO"), std::string::npos) << fifo.output;
}

// The set of paths the walk of a folder cannot produce (a file where another's folder is) is still
// refused when a manifest holds it.
TEST(ReleaseFileSet, AManifestWithAFileWhereAFolderIsIsRefused) {
  // The manifest is built by hand and no file system is involved, since no folder can hold a file
  // img and a folder img together.
  release::Manifest m;
  m.channel = "beta";
  m.sequence = 1;
  m.expires = 2000000000;
  release::Release r;
  r.id = "v1";
  r.sequence = 1;
  r.requires_ = {release::kAssets};
  r.binaryVersions = {"1.0.0"};
  // In byte order, as a manifest has its files, so the clash of img with img/a.png is the one
  // thing wrong with the list.
  for (const char* path : {"img", "img/a.png", "index.ios.bundle"}) {
    release::File f;
    f.path = path;
    // A hash of the right form with no file behind it; parsing looks at the text alone.
    f.sha256 = std::string(64, 'a');
    f.size = 1;
    r.files.push_back(f);
  }
  m.releases.push_back(r);
  // Written by the library's own writer, so the text is well formed and the refusal comes from the
  // rule about paths.
  Result<release::Manifest> parsed = release::parseManifest(release::manifestText(m));
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.status().code(), release::kBadManifest);
  // The message has to name the path, so that a publisher can find the file.
  EXPECT_NE(parsed.status().message().find("img"), std::string::npos) << parsed.status().message();
  // Without the file at the folder's name it is a release like any other.
  m.releases[0].files.erase(m.releases[0].files.begin());
  // Everything but the first file is the same, which shows that the clash alone was the reason.
  EXPECT_TRUE(release::parseManifest(release::manifestText(m)).ok());
}

}  // namespace
