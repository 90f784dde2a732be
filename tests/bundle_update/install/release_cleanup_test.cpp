// The cleanup of release folders (release_cleanup) in a temporary container with a real store: what a
// start or a rollback may run stays, the rest goes oldest first down to the bound, nobody else's folder
// goes, and a kill at any moment leaves every name whole or gone and the record as it was.
#include "bundle_update/install/release_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/install/release_state.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/bundle_record.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;
using bundle_installer::Origin;
using Reasons = std::map<std::string, std::string>;

const std::string kContent(64, 'c');

std::string bundlesOf(const TempContainer& container) { return container.documents() + "/bundles"; }

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder under `name` made through the installer by `origin`: the bundle file of `bytes` bytes and
// `extra` more files of ten bytes.
void install(const std::string& name, Origin origin, size_t bytes = 1000, int extra = 0) {
  auto staged = bundle_installer::stage(name, false);
  ASSERT_TRUE(staged.ok()) << staged.status().message();
  TempContainer::writeFile((*staged)->path() + "/index.ios.bundle", std::string(bytes, 'x'));
  for (int i = 0; i < extra; ++i) TempContainer::writeFile((*staged)->path() + "/f" + std::to_string(i), "0123456789");
  auto committed = bundle_installer::commit(std::move(*staged), origin, bundle_installer::Replace::never);
  ASSERT_TRUE(committed.ok()) << committed.status().message();
}

// What the release flow leaves for a release it installed: its folder and its entry in the suite.
void installRelease(int n, size_t bytes = 1000, int extra = 0) {
  std::string name = "release-" + std::to_string(n);
  install(name, Origin::release, bytes, extra);
  ASSERT_TRUE(release_state::noteInstalled({name, std::to_string(n), "stable", kContent}).ok());
}

std::string release(int n) { return "release-" + std::to_string(n); }

Reasons reasonsOf(const release_cleanup::Outcome& outcome) {
  Reasons reasons;
  for (const release_cleanup::Kept& kept : outcome.kept) reasons[kept.name] = kept.why;
  return reasons;
}

std::vector<std::string> notedFolders() {
  std::vector<std::string> folders;
  Result<std::vector<release_state::Installed>> noted = release_state::installed();
  EXPECT_TRUE(noted.ok()) << noted.status().message();
  if (noted.ok())
    for (const release_state::Installed& entry : *noted) folders.push_back(entry.folder);
  return folders;
}

// Releases 1 to 5 installed in that order; which the record, the running bundle and the order keep.
struct NeededCase {
  const char* label;
  BundleRecord record;
  std::string running;
  std::vector<std::string> removed;
  Reasons kept;
};

TEST(ReleaseCleanup, KeepsWhatAStartOrARollbackMayRunAndRemovesTheRestOldestFirst) {
  const NeededCase cases[] = {
      {"confirmed",
       BundleRecord::installed(release(5), release(3), -1),
       release(5),
       {release(1), release(2)},
       {{release(3), "old"}, {release(4), "previous"}, {release(5), "current"}}},
      {"pending",
       BundleRecord::installed(release(5), release(4), 1),
       release(4),
       {release(1), release(2), release(3)},
       {{release(4), "old"}, {release(5), "pending"}}},
      {"reset to the built-in bundle",
       BundleRecord::installed(std::nullopt, std::nullopt, -1),
       "default",
       {release(1), release(2), release(3), release(4)},
       {{release(5), "newest"}}},
      {"a script's own bundle",
       BundleRecord::installed("mine", release(2), -1),
       "mine",
       {release(1), release(3), release(4)},
       {{release(2), "old"}, {release(5), "newest"}, {"mine", "current"}}},
      {"an earlier release made current again",
       BundleRecord::installed(release(3), release(2), -1),
       release(3),
       {release(1), release(4)},
       {{release(2), "old"}, {release(3), "current"}, {release(5), "newest"}}},
      {"running the old one in place of the failed current",
       BundleRecord::installed(release(4), release(1), 2),
       release(1),
       {release(2)},
       {{release(1), "old"}, {release(3), "previous"}, {release(4), "pending"}, {release(5), "newest"}}},
  };
  for (const NeededCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempContainer container;
    for (int n = 1; n <= 5; ++n) installRelease(n);
    if (c.record.current == "mine") TempContainer::writeFile(bundlesOf(container) + "/mine/index.ios.bundle", "mine");
    c.record.store();

    auto outcome = release_cleanup::cleanUp(0, c.running);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(outcome->removed, c.removed);
    EXPECT_EQ(outcome->freed, 1000 * c.removed.size());
    EXPECT_EQ(reasonsOf(*outcome), c.kept);
    EXPECT_TRUE(outcome->warnings.empty());
    EXPECT_EQ(BundleRecord::stored(), c.record);
    std::vector<std::string> left;
    for (const auto& [name, why] : c.kept) left.push_back(name);
    EXPECT_EQ(entries(bundlesOf(container)), left);
    for (const std::string& name : c.removed) EXPECT_FALSE(release_state::installedIn(name).value()) << name;
    EXPECT_EQ(entries(container.container() + "/Library/Staging/work"), std::vector<std::string>{});
    // A second run finds nothing more to do.
    auto again = release_cleanup::cleanUp(0, c.running);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->removed.empty());
  }
}

// Only the release flow's own folders of this binary version go, whatever the bound; every other
// folder stays with its files, and so does one the record names.
TEST(ReleaseCleanup, NoFolderOfAnotherMakerOrVersionGoes) {
  TempContainer container;
  const std::string bundles = bundlesOf(container);
  installRelease(1);  // not needed: the one that goes
  TempContainer::writeFile(bundles + "/unpacked/index.ios.bundle", "the script's");
  install("by-tool", Origin::tool);
  install("downloaded", Origin::download);
  // A release folder that a download made before releases had an origin of their own.
  install("release-2", Origin::download);
  ASSERT_TRUE(release_state::noteInstalled({"release-2", "2", "stable", kContent}).ok());
  // Noted under another binary version, and noted before the version was kept.
  install("release-3", Origin::release);
  ASSERT_TRUE(release_state::noteInstalled({"release-3", "3", "stable", kContent, "0.9.0"}).ok());
  installRelease(4);
  {
    NSUserDefaults suite(release_state::suiteName());
    suite.setObject(R"({"releaseId":"4","channel":"stable","contentKey":")" + kContent + R"("})",
                    "installed.release-4");
  }
  ASSERT_TRUE(release_state::installedIn("release-4").value()) << "an entry without a version still reads";
  // Made for a release, noted nowhere (another process's install between its folder and its entry).
  install("release-5", Origin::release);
  // Noted, but the folder under the name is now a script's own.
  installRelease(6);
  fs::remove_all(bundles + "/release-6");
  TempContainer::writeFile(bundles + "/release-6/index.ios.bundle", "the script's again");
  installRelease(7);
  installRelease(8);
  // The record names a folder it would otherwise remove: the old one, as a script set it.
  installRelease(9);
  BundleRecord record = BundleRecord::installed(release(8), release(1), -1);
  record.store();

  auto outcome = release_cleanup::cleanUp(0, release(8));
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->removed, std::vector<std::string>{});
  Reasons expected{{"by-tool", "tool"},
                   {"downloaded", "download"},
                   {release(1), "old"},
                   {release(2), "download"},
                   {release(3), "other-binary-version"},
                   {release(4), "other-binary-version"},
                   {release(5), "not-noted"},
                   {release(6), "script"},
                   {release(7), "previous"},
                   {release(8), "current"},
                   {release(9), "newest"},
                   {"unpacked", "script"}};
  EXPECT_EQ(reasonsOf(*outcome), expected);
  EXPECT_EQ(TempContainer::readFile(bundles + "/unpacked/index.ios.bundle"), "the script's");
  EXPECT_EQ(TempContainer::readFile(bundles + "/release-6/index.ios.bundle"), "the script's again");

  // Once the record moves on to release-9, release-1 and release-7 go, oldest first.
  BundleRecord::installed(release(9), release(8), -1).store();
  outcome = release_cleanup::cleanUp(0, release(9));
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->removed, (std::vector<std::string>{release(1), release(7)}));
  EXPECT_EQ(outcome->releaseBytes, 2000u) << "release-8 and release-9 are what this version's releases hold";
  EXPECT_EQ(entries(bundles).size(), expected.size() - 2);
}

// What goes and what stays is decided on the record, so one that cannot be read removes nothing.
TEST(ReleaseCleanup, AnUnreadableRecordRemovesNothing) {
  TempContainer container;
  for (int n = 1; n <= 3; ++n) installRelease(n);
  BundleRecord::installed(release(3), std::nullopt, -1).store();
  fs::path store = container.storePath();
  fs::remove(store);
  fs::create_directory(store);  // where the database was, a folder: the store cannot be opened
  auto outcome = release_cleanup::cleanUp(0, release(3));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.status().code(), bundle_installer::kRecordUnreadable) << outcome.status().message();
  EXPECT_EQ(entries(bundlesOf(container)).size(), 3u);
}

// Twenty releases one after another, each confirmed before the next: after each cleanup the release
// folders take no more than the bound (or what the current and the previous need), and what stays is
// the newest ones.
TEST(ReleaseCleanup, TheBoundHoldsAfterEachOfTwentyReleases) {
  struct Bound {
    uint64_t keepBytes;
    size_t stays;
  };
  for (const Bound& bound : {Bound{0, 2}, Bound{4500, 4}, Bound{1000, 2}}) {
    SCOPED_TRACE("keepBytes " + std::to_string(bound.keepBytes));
    TempContainer container;
    uint64_t freed = 0;
    for (int n = 1; n <= 20; ++n) {
      installRelease(n);
      BundleRecord::installed(release(n), n > 1 ? std::optional(release(n - 1)) : std::nullopt, -1).store();
      auto outcome = release_cleanup::cleanUp(bound.keepBytes, release(n));
      ASSERT_TRUE(outcome.ok()) << outcome.status().message();
      freed += outcome->freed;
      std::vector<std::string> newest;
      for (int k = std::max(1, n - int(bound.stays) + 1); k <= n; ++k) newest.push_back(release(k));
      std::sort(newest.begin(), newest.end());
      ASSERT_EQ(entries(bundlesOf(container)), newest) << "after release " << n;
      EXPECT_EQ(outcome->releaseBytes, 1000 * newest.size());
      EXPECT_LE(outcome->releaseBytes, std::max<uint64_t>(bound.keepBytes, 2000));
      std::vector<std::string> noted = notedFolders();
      std::sort(noted.begin(), noted.end());
      EXPECT_EQ(noted, newest) << "the suite forgets what went";
    }
    EXPECT_EQ(freed, 1000 * (20 - bound.stays));
  }
}

// A download under way holds its name's lock: the cleanup neither waits for it nor touches its work,
// and a release folder it is replacing is kept as busy.
TEST(ReleaseCleanup, ADownloadUnderWayKeepsItsWork) {
  TempContainer container;
  for (int n = 1; n <= 4; ++n) installRelease(n);
  BundleRecord::installed(release(4), release(3), -1).store();
  auto other = bundle_installer::stage(release(9), false);
  ASSERT_TRUE(other.ok()) << other.status().message();
  TempContainer::writeFile((*other)->path() + "/index.ios.bundle", "arriving");
  auto same = bundle_installer::stage(release(1), false);
  ASSERT_TRUE(same.ok()) << same.status().message();
  TempContainer::writeFile((*same)->path() + "/index.ios.bundle", "replacing");

  auto outcome = release_cleanup::cleanUp(0, release(4));
  ASSERT_TRUE(outcome.ok()) << outcome.status().message();
  EXPECT_EQ(outcome->removed, std::vector<std::string>{release(2)});
  EXPECT_EQ(reasonsOf(*outcome)[release(1)], "busy");
  EXPECT_EQ(TempContainer::readFile((*other)->path() + "/index.ios.bundle"), "arriving");
  auto committed = bundle_installer::commit(std::move(*other), Origin::release, bundle_installer::Replace::never);
  ASSERT_TRUE(committed.ok()) << committed.status().message();
  committed = bundle_installer::commit(std::move(*same), Origin::release, bundle_installer::Replace::madeHere);
  ASSERT_TRUE(committed.ok()) << committed.status().message();
  EXPECT_EQ(TempContainer::readFile(bundlesOf(container) + "/release-1/index.ios.bundle"), "replacing");
}

// A child process runs the cleanup and is killed at delays spread over what one whole run takes (the
// first round, not killed, measures it): after each kill every name is whole (all its files) or gone,
// the record is as it was, and the next cleanup finishes the work.
TEST(ReleaseCleanup, AKillAtAnyMomentLeavesEveryNameWholeOrGone) {
  constexpr int kReleases = 6, kExtra = 40, kRounds = 40;
  const char* rounds = std::getenv("TAVREL_KILLS");
  const int total = rounds ? std::max(1, std::atoi(rounds)) : kRounds;
  int killed = 0, partial = 0;
  std::chrono::microseconds whole{0};
  for (int round = -1; round < total; ++round) {
    std::optional<std::chrono::microseconds> delay;
    if (round >= 0) delay = whole * (round + 1) / (total + 1);
    SCOPED_TRACE(delay ? "killed after " + std::to_string(delay->count()) + " us" : std::string("not killed"));
    TempContainer container;
    const std::string bundles = bundlesOf(container);
    for (int n = 1; n <= kReleases; ++n) installRelease(n, 1000, kExtra);
    BundleRecord record = BundleRecord::installed(release(kReleases), release(kReleases - 1), -1);
    record.store();

    auto began = std::chrono::steady_clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto outcome = release_cleanup::cleanUp(0, release(kReleases));
      _exit(outcome.ok() && outcome->removed.size() == kReleases - 2 ? 0 : 1);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!delay) whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    if (WIFSIGNALED(status))
      ++killed;
    else
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's cleanup failed";

    int left = 0;
    for (const std::string& name : entries(bundles)) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::is_regular_file(bundles + "/" + name + "/index.ios.bundle"));
      EXPECT_EQ(entries(bundles + "/" + name).size(), size_t(kExtra + 1)) << "a name half removed";
      ++left;
    }
    if (left > 2 && left < kReleases) ++partial;
    EXPECT_EQ(BundleRecord::stored(), record);

    auto rest = release_cleanup::cleanUp(0, release(kReleases));
    ASSERT_TRUE(rest.ok()) << rest.status().message();
    EXPECT_EQ(entries(bundles), (std::vector<std::string>{release(kReleases - 1), release(kReleases)}));
    EXPECT_EQ(notedFolders(), (std::vector<std::string>{release(kReleases - 1), release(kReleases)}));
    ASSERT_TRUE(bundle_installer::cleanUp().ok());
    EXPECT_EQ(entries(container.container() + "/Library/Staging/work"), std::vector<std::string>{});
    if (HasFailure()) break;
  }
  EXPECT_GT(killed, 0);
  RecordProperty("killed", killed);
  RecordProperty("partial", partial);
  std::cout << killed << " of " << total << " runs killed, " << partial << " of them between two removals\n";
}

}  // namespace
