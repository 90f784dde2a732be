// Which release a device is offered and why not: one table of channels and device facts, then the
// rollout's buckets over many devices (shares, growth, stability).
#include "bundle_update/install/release_offer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bundle_update/install/release_manifest.h"

namespace {

using release_offer::Decision;
using release_offer::Device;

// Both the version the test devices report and the one a Rel is built for, so a release fits the
// device unless binary() says otherwise.
constexpr const char* kBinary = "1.0.0";

// A release for kBinary at 100%, with files of its own unless told to share another's.
struct Rel {
  release::Release r;

  // The file hash comes from the id, so releases with different short ids have different content
  // even when nothing else is set. Content is what a device reports as running or failed, so the
  // table depends on this difference.
  Rel(std::string id, int64_t sequence) {
    r.id = std::move(id);
    r.sequence = sequence;
    r.binaryVersions = {kBinary};
    r.files = {{"index.ios.bundle", hashFor(r.id), 1000 + static_cast<uint64_t>(sequence), {}}};
  }
  // The setters change the object in place and return it for chaining; the comma expression does
  // both in one line. The tests call them on a temporary such as Rel(b), a copy, so a shared
  // release keeps its own values for the next row.
  Rel& rollout(double percent) { return r.rollout = percent, *this; }
  Rel& paused() { return r.paused = true, *this; }
  Rel& withdrawn() { return r.withdrawn = true, *this; }
  Rel& needs(std::string word) { return r.requires_.push_back(std::move(word)), *this; }
  // Replaces the list rather than adding to it, so a Rel names exactly one binary version. The
  // table's check of the running release reads only the first entry and relies on that.
  Rel& binary(std::string version) { return r.binaryVersions = {std::move(version)}, *this; }
  // A built-in release carries no files, only a hash. That hash is made from a fixed word and not
  // from the id, so two built-in releases would carry the same one.
  Rel& builtIn() { return r.files.clear(), r.builtInSha256 = hashFor("built-in"), *this; }
  // Gives this release the other's file list while the id and sequence stay its own: two releases,
  // one content. The row with 1.4.1 needs this, since a device running 1.4.1 is then already up to
  // date with 1.3.0.
  Rel& filesOf(const Rel& other) { return r.files = other.r.files, *this; }
  // Copies the release out, so a braced list of Rel values can fill a vector of releases and later
  // changes to the Rel do not reach the manifest.
  operator release::Release() const { return r; }  // NOLINT: the table reads as a list of releases

  static std::string hashFor(const std::string& id) {
    std::string hex;
    for (unsigned char c : id) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // Pads or cuts to the 64 digits of a SHA-256. Ids that share their first 32 bytes would get
    // the same hash, so test ids must stay short.
    hex.resize(64, '0');
    return hex;
  }
};

// Keeps the releases in the order given, which lets a test reach one by its index and change it
// between decisions.
release::Manifest manifestOf(std::vector<release::Release> releases) {
  release::Manifest m;
  m.channel = "production";
  m.sequence = 10;
  m.releases = std::move(releases);
  return m;
}

// Turns a release id into the key of its content, the form in which a Device holds what runs and
// what failed. EXPECT is used because ASSERT cannot return from a function with a result; on
// failure the test is marked failed and goes on with an empty key.
std::string keyOf(const release::Manifest& m, const std::string& id) {
  const release::Release* r = m.find(id);
  EXPECT_NE(r, nullptr) << id;
  if (!r) return {};
  Result<std::string> key = release::contentKey(*r);
  EXPECT_TRUE(key.ok()) << key.status().message();
  return key.ok() ? *key : std::string();
}

// The decision's release pointers point into the manifest passed in, so the caller must keep that
// manifest alive and its vector unmoved while it reads them.
Decision decided(const release::Manifest& m, const Device& device) {
  Result<Decision> d = release_offer::decide(m, device);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return d.ok() ? *d : Decision{};
}

std::string idOf(const release::Release* r) { return r ? r->id : "-"; }

struct Case {
  const char* name;
  std::vector<release::Release> releases;
  // This id and those in `failed` are looked up in `releases` by keyOf, so they must name a
  // release of the same row.
  std::string running;              // the id whose content runs, "" for none known
  std::vector<std::string> failed;  // ids whose content failed here
  // Passed to the device as it stands, without a lookup, so unlike `running` it may name a release
  // that the row does not have, as "9.9.9" does.
  std::string override_;            // "" for none
  const char* reason;
  std::string offered;  // Decision::release, "-" for none
  // Can differ from `offered`: it names the newest release for this binary version even when that
  // one is withdrawn, failed, paused or outside the rollout.
  std::string newest;   // Decision::newest, "-" for none
};

TEST(ReleaseOfferTest, DecidesByTheTable) {
  // Shared by the rows below, which vary them through copies; `b` is the newer by its sequence.
  const Rel a("1.3.0", 1), b("1.4.0", 2);
  const std::vector<Case> cases = {
      {"an empty channel", {}, "", {}, "", "no-releases", "-", "-"},
      {"only other binary versions",
       {Rel("0.9.0", 1).binary("0.9"), Rel("2.0.0", 2).binary("2.0")},
       "",
       {},
       "",
       "other-binary-version",
       "-",
       "2.0.0"},
      {"a newer release", {a, b}, "1.3.0", {}, "", "offered", "1.4.0", "1.4.0"},
      {"nothing known to run", {a, b}, "", {}, "", "offered", "1.4.0", "1.4.0"},
      {"the newest runs", {a, b}, "1.4.0", {}, "", "up-to-date", "1.4.0", "1.4.0"},
      {"the only one withdrawn", {Rel(a).withdrawn()}, "", {}, "", "withdrawn", "-", "1.3.0"},
      {"the newest withdrawn, an older offered", {a, Rel(b).withdrawn()}, "", {}, "", "offered", "1.3.0", "1.4.0"},
      {"the only one failed here", {a}, "", {"1.3.0"}, "", "failed-here", "-", "1.3.0"},
      {"the newest failed here, the running one stays", {a, b}, "1.3.0", {"1.4.0"}, "", "up-to-date", "1.3.0", "1.4.0"},
      {"the only one needs a newer shell", {Rel(a).needs("deltas")}, "", {}, "", "needs-newer-shell", "-", "1.3.0"},
      {"an unknown feature skipped for an older one",
       {a, Rel(b).needs("deltas")},
       "",
       {},
       "",
       "offered",
       "1.3.0",
       "1.4.0"},
      {"outside a 0% rollout", {Rel(a).rollout(0)}, "", {}, "", "outside-rollout", "-", "1.3.0"},
      {"a paused release takes no new device", {Rel(a).paused()}, "", {}, "", "outside-rollout", "-", "1.3.0"},
      {"a paused newest, the running one stays", {a, Rel(b).paused()}, "1.3.0", {}, "", "up-to-date", "1.3.0", "1.4.0"},
      // Never back: the release that runs stays offered however its rollout changes.
      {"the running release paused", {a, Rel(b).paused().rollout(0)}, "1.4.0", {}, "", "up-to-date", "1.4.0", "1.4.0"},
      {"the running release shrunk to 0%", {a, Rel(b).rollout(0)}, "1.4.0", {}, "", "up-to-date", "1.4.0", "1.4.0"},
      {"the running release beyond this shell",
       {a, Rel(b).needs("deltas")},
       "1.4.0",
       {},
       "",
       "up-to-date",
       "1.4.0",
       "1.4.0"},
      // Back to the previous good one when the running one is withdrawn or failed.
      {"the running release withdrawn", {a, Rel(b).withdrawn()}, "1.4.0", {}, "", "offered", "1.3.0", "1.4.0"},
      {"the running release failed", {a, b}, "1.4.0", {"1.4.0"}, "", "offered", "1.3.0", "1.4.0"},
      {"the running release withdrawn and no other taken",
       {Rel(a).rollout(0), Rel(b).withdrawn()},
       "1.4.0",
       {},
       "",
       "withdrawn",
       "-",
       "1.4.0"},
      {"the running release failed and the older withdrawn",
       {Rel(a).withdrawn(), b},
       "1.4.0",
       {"1.4.0"},
       "",
       "failed-here",
       "-",
       "1.4.0"},
      {"a withdrawn running release whose files an older one has",
       {a, Rel("1.4.1", 3).filesOf(a).withdrawn()},
       "1.4.1",
       {},
       "",
       "up-to-date",
       "1.3.0",
       "1.4.1"},
      // The testing override.
      {"the override takes a release at 0%", {a, Rel(b).rollout(0)}, "1.3.0", {}, "1.4.0", "offered", "1.4.0", "1.4.0"},
      {"the override takes a paused release", {a, Rel(b).paused()}, "1.3.0", {}, "1.4.0", "offered", "1.4.0", "1.4.0"},
      {"the override does not take a withdrawn release",
       {a, Rel(b).withdrawn()},
       "",
       {},
       "1.4.0",
       "offered",
       "1.3.0",
       "1.4.0"},
      {"the override does not send a device back", {a, b}, "1.4.0", {}, "1.3.0", "up-to-date", "1.4.0", "1.4.0"},
      {"the override naming no release", {a, Rel(b).rollout(0)}, "", {}, "9.9.9", "offered", "1.3.0", "1.4.0"},
      // Other binary versions do not count, not even as the newest.
      {"a newer release for another binary version",
       {a, Rel("2.0.0", 3).binary("2.0.0")},
       "1.3.0",
       {},
       "",
       "up-to-date",
       "1.3.0",
       "1.3.0"},
      {"content that runs only in another binary version's release",
       {a, Rel("2.0.0", 3).binary("2.0.0")},
       "2.0.0",
       {},
       "",
       "offered",
       "1.3.0",
       "1.3.0"},
      // A built-in release is a release like any other.
      {"a built-in release as the newest",
       {a, Rel("builtin-1", 2).builtIn()},
       "1.3.0",
       {},
       "",
       "offered",
       "builtin-1",
       "builtin-1"},
      {"back to the built-in bundle from a withdrawn release",
       {Rel("builtin-1", 1).builtIn(), Rel(b).withdrawn()},
       "1.4.0",
       {},
       "",
       "offered",
       "builtin-1",
       "1.4.0"},
      {"the built-in bundle runs",
       {a, Rel("builtin-1", 2).builtIn()},
       "builtin-1",
       {},
       "",
       "up-to-date",
       "builtin-1",
       "builtin-1"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. The checks in the loop are EXPECTs, so one wrong row
    // does not hide the rows after it.
    SCOPED_TRACE(c.name);
    release::Manifest m = manifestOf(c.releases);
    // The empty braces are the set of failed content; the two nullopts are the running content and
    // the override, which stay unset unless the row fills them.
    Device device{kBinary, "device-1", {}, std::nullopt, std::nullopt};
    // Content of another binary version's release is named by the key of that release.
    if (!c.running.empty()) device.runningContent = keyOf(m, c.running);
    for (const std::string& id : c.failed) device.failedContent.insert(keyOf(m, id));
    if (!c.override_.empty()) device.rolloutOverride = c.override_;
    Decision d = decided(m, device);
    // Compares the text of the two C strings; EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(release_offer::reasonName(d.reason), c.reason);
    EXPECT_EQ(idOf(d.release), c.offered);
    EXPECT_EQ(idOf(d.newest), c.newest);
    EXPECT_FALSE(d.message.empty());
    // Only a release of this binary version counts as running.
    const release::Release* running = c.running.empty() ? nullptr : m.find(c.running);
    // In the row where the device runs 2.0.0's content, that release is for another binary
    // version, so "-" is expected. Where 1.4.1 shares its files with 1.3.0, 1.4.1 is expected as
    // running although 1.3.0 is offered.
    bool runsHere = running && running->binaryVersions[0] == kBinary;
    EXPECT_EQ(idOf(d.running), runsHere ? c.running : "-");
  }
}

TEST(ReleaseOfferTest, BucketIsTheHashOfDeviceAndRelease) {
  // Values made with python3's hashlib from the same rule, so that other tools can place a device.
  struct {
    const char* device;
    const char* release;
    // The release id takes part in the hash, so a device's place differs between releases:
    // device-42 is at 12.23 in 1.4.0 and at 11.16 in 1.5.0. An empty device id has a bucket too.
    double bucket;
  } const known[] = {
      {"device-1", "1.4.0", 34.57}, {"device-42", "1.4.0", 12.23}, {"device-42", "1.5.0", 11.16}, {"", "x", 23.54}};
  for (const auto& k : known) {
    Result<double> b = release_offer::bucket(k.device, k.release);
    ASSERT_TRUE(b.ok()) << b.status().message();
    // The comparison is exact, so bucket() must return the very double the two-decimal literal
    // stands for, not one a rounding step away.
    EXPECT_EQ(*b, k.bucket) << k.device << " in " << k.release;
  }
}

TEST(ReleaseOfferTest, MessagesNameTheReleaseAndItsFigures) {
  // device-1 is at 34.57 in 1.4.0.
  release::Manifest m = manifestOf({Rel("1.4.0", 1).rollout(20)});
  Device device{kBinary, "device-1", {}, std::nullopt, std::nullopt};
  Decision out = decided(m, device);
  EXPECT_EQ(out.reason, release_offer::Reason::outsideRollout);
  EXPECT_EQ(out.message, "1.4.0 is at 20% and this device is at 34.57");

  // The smallest two-decimal rollout that takes this device: 34.57 is below 34.58. Changing the
  // manifest in place keeps the id, and with it the bucket.
  m.releases[0].rollout = 34.58;
  Decision in = decided(m, device);
  EXPECT_EQ(in.reason, release_offer::Reason::offered);
  EXPECT_NE(in.message.find("34.58%"), std::string::npos) << in.message;
  EXPECT_NE(in.message.find("34.57"), std::string::npos) << in.message;

  // A bucket equal to the rollout is outside it.
  m.releases[0].rollout = 34.57;
  EXPECT_EQ(decided(m, device).reason, release_offer::Reason::outsideRollout);

  // No release here is for 3.1.0, so the message has to name both the device's version and the
  // release it cannot take.
  Decision other = decided(m, Device{"3.1.0", "device-1", {}, std::nullopt, std::nullopt});
  EXPECT_NE(other.message.find("3.1.0"), std::string::npos) << other.message;
  EXPECT_NE(other.message.find("1.4.0"), std::string::npos) << other.message;
}

TEST(ReleaseOfferTest, RolloutSharesGrowAndStay) {
  constexpr int kDevices = 10000;
  // Must ascend, because the check below expects a device taken at one percentage to be taken at
  // those that follow.
  const double percents[] = {1, 5, 20, 50, 99};
  // 1.3.0 stays at full rollout, so a device outside 1.4.0's share still gets an offer and the
  // reason is `offered` in both cases. Only the release tells the two apart.
  release::Manifest m = manifestOf({Rel("1.3.0", 1), Rel("1.4.0", 2)});
  std::vector<int> inAt(kDevices, -1);  // the lowest index of `percents` that takes each device
  for (size_t p = 0; p < std::size(percents); ++p) {
    m.releases[1].rollout = percents[p];
    int taken = 0;
    for (int n = 0; n < kDevices; ++n) {
      Device device{kBinary, "device-" + std::to_string(n), {}, std::nullopt, std::nullopt};
      Decision d = decided(m, device);
      ASSERT_EQ(d.reason, release_offer::Reason::offered);
      // An address comparison works because the decision points into `m`, whose vector is not
      // resized during the test.
      bool in = d.release == &m.releases[1];
      // Asking again with the same input must give the same release and the same message, so
      // nothing random may enter the decision.
      Decision again = decided(m, device);
      ASSERT_EQ(again.release, d.release) << device.deviceId;
      ASSERT_EQ(again.message, d.message) << device.deviceId;
      if (in) ++taken;
      // Set once, at the first percentage that takes the device. device-1, at 34.57, is out at 1,
      // 5 and 20, gets index 3 at 50, and must still be in at 99.
      if (in && inAt[n] < 0) inAt[n] = static_cast<int>(p);
      // Once in, in at every higher percentage.
      ASSERT_EQ(in, inAt[n] >= 0) << device.deviceId << " at " << percents[p] << "%";
    }
    double share = 100.0 * taken / kDevices;
    // The tolerance is in percentage points: at 50%, between 4800 and 5200 of the 10000 devices
    // may be taken. The ids are fixed, so the count is the same on each run.
    EXPECT_NEAR(share, percents[p], 2.0) << "at " << percents[p] << "%";
  }
}

}  // namespace
