// The one installer (bundle_installer) in a temporary container: the commit reads the record under its
// write lock, one name is staged by one holder at a time, its work is outside Documents/bundles/ and
// named without the name, and only what it made counts as its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bundle_update/install/bundle_installer.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/bundle_record.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;
using bundle_installer::Origin;
using bundle_installer::Replace;

class Installer : public ::testing::Test {
 protected:
  std::string bundles() const { return container_.documents() + "/bundles"; }
  std::string staging() const { return container_.container() + "/Library/Staging"; }

  // A staged folder for `name` holding one bundle file with `text`.
  std::unique_ptr<bundle_installer::Staged> staged(const std::string& name, const std::string& text) {
    auto staged = bundle_installer::stage(name, false);
    EXPECT_TRUE(staged.ok()) << staged.status().message();
    if (!staged.ok()) return nullptr;
    TempContainer::writeFile((*staged)->path() + "/index.ios.bundle", text);
    return std::move(*staged);
  }
  std::string installedText(const std::string& name) {
    return TempContainer::readFile(bundles() + "/" + name + "/index.ios.bundle");
  }
  static std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempContainer container_;
};

// A setNewBundle that lands between the stage and the commit (a long download or copy) is seen by the
// commit: the files of a bundle now on trial are never swapped, whatever the caller looked at before.
TEST_F(Installer, TheCommitReadsTheRecordAgainUnderItsWriteLock) {
  ASSERT_TRUE(bundle_installer::commit(staged("B", "v1"), Origin::tool, Replace::never).ok());
  auto v2 = staged("B", "v2");
  ASSERT_TRUE(v2);
  Result<bool> installed = bundle_record::install(std::string("B"));
  ASSERT_TRUE(installed.ok() && *installed) << installed.status().message();
  auto committed = bundle_installer::commit(std::move(v2), Origin::tool, Replace::any);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.status().code(), bundle_installer::kInUse) << committed.status().message();
  EXPECT_EQ(installedText("B"), "v1");
  EXPECT_EQ(entries(staging() + "/work"), std::vector<std::string>{});
  // Nor is it removed while the record names it.
  auto removed = bundle_installer::remove("B", false);
  EXPECT_EQ(removed.status().code(), bundle_installer::kInUse);
  EXPECT_EQ(installedText("B"), "v1");
}

// A setNewBundle from another thread (or process) waits for a commit under way, so the record and the
// folder never disagree in between.
TEST_F(Installer, ASetNewBundleWaitsForTheCommitUnderWay) {
  BundleRecord::installed("A", "default", -1).store();
  std::atomic<bool> inside{false}, installed{false};
  std::thread writer;
  auto committed = bundle_record::whileNotInUse("B", [&] {
    inside = true;
    writer = std::thread([&] {
      EXPECT_TRUE(bundle_record::install(std::string("B")).ok());
      installed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(installed.load()) << "a setNewBundle landed inside the commit";
  });
  ASSERT_TRUE(committed.ok()) << committed.status().message();
  EXPECT_TRUE(*committed);
  writer.join();
  EXPECT_TRUE(inside.load());
  EXPECT_TRUE(installed.load());
}

TEST_F(Installer, OneHolderPerNameAndNoNameInTheStagingFolder) {
  const std::string name = "a-secret-name";
  auto first = bundle_installer::stage(name, false);
  ASSERT_TRUE(first.ok()) << first.status().message();
  auto second = bundle_installer::stage(name, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), bundle_installer::kBusy);
  EXPECT_TRUE(bundle_installer::stage("another", false).ok()) << "another name goes ahead";
  for (auto it = fs::recursive_directory_iterator(staging()); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_EQ(it->path().filename().string().find("secret"), std::string::npos) << it->path();
  EXPECT_FALSE(fs::exists(bundles())) << "staging makes nothing in Documents/bundles/";
  first->reset();
  EXPECT_TRUE(bundle_installer::stage(name, false).ok()) << "the lock goes with its holder";
}

// Which folders count as made here: the one the installer put in place, not one put under the same
// name by anyone else afterwards; automatic work refuses the others, a person's wish does not.
TEST_F(Installer, OnlyAFolderItMadeCountsAsItsOwn) {
  ASSERT_TRUE(bundle_installer::commit(staged("B", "v1"), Origin::download, Replace::never).ok());
  EXPECT_EQ(bundle_installer::madeBy("B"), Origin::download);
  auto taken = bundle_installer::commit(staged("B", "v2"), Origin::download, Replace::never);
  EXPECT_EQ(taken.status().code(), bundle_installer::kExists);
  auto replaced = bundle_installer::commit(staged("B", "v2"), Origin::download, Replace::madeHere);
  ASSERT_TRUE(replaced.ok()) << replaced.status().message();
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ(installedText("B"), "v2");

  // The script unpacks a folder of its own under the name.
  fs::remove_all(bundles() + "/B");
  TempContainer::writeFile(bundles() + "/B/index.ios.bundle", "the script's");
  EXPECT_EQ(bundle_installer::madeBy("B"), std::nullopt);
  EXPECT_EQ(bundle_installer::commit(staged("B", "v3"), Origin::download, Replace::madeHere).status().code(),
            bundle_installer::kExists);
  EXPECT_EQ(bundle_installer::remove("B", true).status().code(), bundle_installer::kExists);
  EXPECT_EQ(installedText("B"), "the script's");
  auto removed = bundle_installer::remove("B", false);
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(removed->size, 12u);
  EXPECT_EQ(entries(bundles()), std::vector<std::string>{});
  EXPECT_EQ(entries(staging() + "/work"), std::vector<std::string>{});
  EXPECT_EQ(bundle_installer::remove("B", false).status().code(), bundle_installer::kMissing);
}

// The earlier layout's leftovers go once, and only those its runs marked; afterwards no name is
// anyone's but the script's.
TEST_F(Installer, TheEarlierLayoutIsCleanedOnce) {
  TempContainer::writeFile(bundles() + "/.partial/0123.a1b2c3/index.ios.bundle", "half a download");
  TempContainer::writeFile(bundles() + "/.B.partial-Ab12Cd/.tavrel-device-temporary", "");
  TempContainer::writeFile(bundles() + "/.B.old-Ab12Cd/index.ios.bundle", "unmarked");
  auto removed = bundle_installer::cleanUp();
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  EXPECT_EQ(*removed, std::vector<std::string>{".B.partial-Ab12Cd"});
  EXPECT_EQ(entries(bundles()), std::vector<std::string>{".B.old-Ab12Cd"});

  TempContainer::writeFile(bundles() + "/.C.partial-Ab12Cd/.tavrel-device-temporary", "");
  removed = bundle_installer::cleanUp();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, std::vector<std::string>{});
  EXPECT_EQ(entries(bundles()), (std::vector<std::string>{".B.old-Ab12Cd", ".C.partial-Ab12Cd"}));
  bundle_installer::Listing listing = bundle_installer::list(bundle_record::Record{});
  EXPECT_EQ(listing.bundles.size(), 2u) << "both are bundles of the script's";
  EXPECT_EQ(listing.leftovers, std::vector<std::string>{});
}

// What a commit wrote is durable before it is renamed: the bundles folder never holds a staged name.
TEST_F(Installer, TheBundlesFolderHoldsBundleFoldersOnly) {
  for (const char* name : {"A", ".partial", ".A.partial-abc123"})
    ASSERT_TRUE(bundle_installer::commit(staged(name, name), Origin::tool, Replace::never).ok()) << name;
  EXPECT_EQ(entries(bundles()), (std::vector<std::string>{".A.partial-abc123", ".partial", "A"}));
  EXPECT_EQ(installedText(".partial"), ".partial");
  EXPECT_EQ(bundle_installer::list(bundle_record::Record{}).bundles.size(), 3u);
}

}  // namespace
