// The whole update cycle across real process exits: install, reload, confirm, and the rollback of a
// bundle that keeps failing. Downloaded bundles are made from tests/fixtures/e2e/probe.js.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

class UpdateCycle : public ::testing::Test {
 protected:
  // Puts a downloaded bundle `name` into Documents/bundles/ that behaves as `mode` says.
  void putBundle(const std::string& name, const std::string& mode) {
    std::string probe = TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/e2e/probe.js");
    TempContainer::writeFile(location(name),
                             "const probe = { name: \"" + name + "\", mode: \"" + mode + "\" };\n" + probe);
  }
  std::string location(const std::string& name) {
    return container_.documents() + "/bundles/" + name + "/index.ios.bundle";
  }

  std::unique_ptr<ShellProcess> launch() {
    return std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  }

  void sendURL(const std::string& url) {
    std::string out;
    ASSERT_EQ(RunToEnd({TavrelExecutable(), url}, &out), 0) << out;
  }

  // Ends a shell that is still running and expects it to stop cleanly.
  static void stop(ShellProcess& shell) {
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }

  static void expectRecord(const BundleRecord& want) { EXPECT_EQ(BundleRecord::stored(), want); }

  TempContainer container_;
};

TEST_F(UpdateCycle, InstallReloadAndConfirm) {
  putBundle("B", "confirm");
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  EXPECT_FALSE(shell->linesWith("app: binary version 1.0.0").empty());
  EXPECT_FALSE(shell->linesWith("app: current bundle default").empty());
  EXPECT_FALSE(shell->linesWith("app: failed bundle undefined").empty());
  expectRecord(BundleRecord::installed("default", "default", -1));

  sendURL("tavrel://install?bundle=B");
  ASSERT_TRUE(shell->waitForLine("probe B: confirmed")) << shell->output();
  EXPECT_FALSE(shell->linesWith("app: installed B").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: using=file://" + location("B")).empty()) << shell->output();
  // The first counted start of B: the record said retry 0 when it was chosen.
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: retry=0").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe B: current=B failed=undefined").empty()) << shell->output();
  expectRecord(BundleRecord::installed("B", "default", -1));
  stop(*shell);

  // Confirmed: the next launch runs B without counting.
  shell = launch();
  ASSERT_TRUE(shell->waitForLine("probe B: ready")) << shell->output();
  expectRecord(BundleRecord::installed("B", "default", -1));
  stop(*shell);
}

TEST_F(UpdateCycle, ABundleThatThrowsAtStartRunsTwiceThenTheOldBundleRuns) {
  putBundle("B", "confirm");
  putBundle("C", "crash");
  BundleRecord::installed("B", "default", -1).store();

  // B installs C and reloads into it; C throws and ends the process: its first counted start.
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine("probe B: ready")) << shell->output();
  sendURL("tavrel://install?bundle=C");
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe C fails at start").empty()) << shell->output();
  expectRecord(BundleRecord::installed("C", "B", 1));

  // The second counted start runs C again and fails again.
  shell = launch();
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: currentFailed=0").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("JsBundleUpdate: using=file://" + location("C")).empty()) << shell->output();
  expectRecord(BundleRecord::installed("C", "B", 2));

  // From the third start on, B runs. Its working mark does not confirm C, which stays failed, but
  // records that B works in C's place, so that B keeps running there.
  for (int64_t retryAfter : {3, 4}) {
    SCOPED_TRACE(retryAfter);
    shell = launch();
    ASSERT_TRUE(shell->waitForLine("probe B: ready")) << shell->output();
    EXPECT_FALSE(shell->linesWith("JsBundleUpdate: currentFailed=1").empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("JsBundleUpdate: using=file://" + location("B")).empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("probe B: current=B failed=C").empty()) << shell->output();
    EXPECT_TRUE(shell->waitForLine("JsBundleUpdate: markCurrentWorking from the old bundle B")) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", retryAfter));
    stop(*shell);
  }
}

TEST_F(UpdateCycle, ABundleThatConfirmsOnItsSecondCountedStartStays) {
  putBundle("D", "silent");
  BundleRecord::installed("D", "B", 0).store();

  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine("probe D: ready")) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe D: current=D failed=undefined").empty()) << shell->output();
  stop(*shell);
  expectRecord(BundleRecord::installed("D", "B", 1));

  // During the second counted start the record already says failed: the queries report the old
  // bundle as current and D as failed, though D runs and confirms itself.
  putBundle("D", "confirm");
  shell = launch();
  ASSERT_TRUE(shell->waitForLine("probe D: ready")) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe D: current=B failed=D").empty()) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe D: confirmed").empty());
  stop(*shell);
  expectRecord(BundleRecord::installed("D", "B", -1));

  shell = launch();
  ASSERT_TRUE(shell->waitForLine("probe D: ready")) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe D: current=D failed=undefined").empty()) << shell->output();
  stop(*shell);
  expectRecord(BundleRecord::installed("D", "B", -1));
}

TEST_F(UpdateCycle, AnInstallOfANameThatFormsNoLocationIsRefused) {
  auto shell = launch();
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  sendURL("tavrel://install?bundle=..%2Fescape");
  ASSERT_TRUE(shell->waitForLine("app: install of ../escape failed")) << shell->output();
  auto refusal = shell->linesWith("app: install of ../escape failed");
  EXPECT_NE(refusal[0].find("%@: ERROR, setNewBundle, The bundle name is not usable"), std::string::npos) << refusal[0];
  expectRecord(BundleRecord::installed("default", "default", -1));

  sendURL("tavrel://install?bundle=default");
  ASSERT_TRUE(shell->waitForLine("app: install of default failed")) << shell->output();
  EXPECT_FALSE(shell->linesWith("The current and new bundle are the same").empty());
  stop(*shell);
}

}  // namespace

namespace {

// Both downloaded bundles crash at start, the current one although it once confirmed itself: three
// failed starts in a row fail it, two of the old one in its place bring the built-in bundle as the last
// resort, which lasts. Five launches in a row crash, never more.
TEST_F(UpdateCycle, WhenBothDownloadedBundlesCrashTheBuiltInBundleIsTheLastResort) {
  putBundle("C", "crash");
  putBundle("B", "crash");
  BundleRecord::installed("C", "B", -1).store();

  // The updater's lines of a start: the selection's block, in order, then the shell's own lines.
  auto expected = [&](int64_t retry, const std::string& ran, std::vector<std::string> explained) {
    std::vector<std::string> lines{
        "JsBundleUpdate: binaryVersion=1.0.0",
        "JsBundleUpdate: current=C",
        std::string("JsBundleUpdate: currentFailed=") + (retry > 1 ? "1" : "0"),
        "JsBundleUpdate: old=B",
        "JsBundleUpdate: retry=" + std::to_string(retry),
        ran == "default" ? std::string("JsBundleUpdate: using=null") : "JsBundleUpdate: using=file://" + location(ran)};
    lines.insert(lines.end(), explained.begin(), explained.end());
    return lines;
  };
  const std::string failedByStreak =
      "JsBundleUpdate: the confirmed bundle \"C\" failed 3 starts in a row: it has failed, and the old bundle \"B\" "
      "runs in its place";
  const std::string lastResort =
      "JsBundleUpdate: the old bundle \"B\" failed 2 starts in a row in place of the failed current bundle \"C\"; "
      "running the built-in bundle as the last resort until an install or a reset";

  struct Launch {
    const char* ran;
    int64_t retry;       // the counter the start decides on
    int64_t retryAfter;  // what the record holds once it ended
    std::vector<std::string> explained;
  } launches[] = {
      {"C", -1, -1, {}}, {"C", -1, -1, {}}, {"C", -1, -1, {}}, {"B", 2, 3, {failedByStreak}}, {"B", 3, 4, {}},
  };
  for (const Launch& l : launches) {
    SCOPED_TRACE(std::string(l.ran) + " on retry " + std::to_string(l.retry));
    auto shell = launch();
    EXPECT_EQ(shell->wait(), 70) << shell->output();
    EXPECT_FALSE(shell->linesWith(std::string("probe ") + l.ran + " fails at start").empty()) << shell->output();
    EXPECT_EQ(shell->linesWith("JsBundleUpdate: "), expected(l.retry, l.ran, l.explained)) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", l.retryAfter));
  }

  // The built-in bundle works, and stays while C is the failed current bundle; the queries name it as
  // what runs in C's place.
  for (int64_t retry : {4, 5}) {
    SCOPED_TRACE("the built-in bundle on retry " + std::to_string(retry));
    auto shell = launch();
    ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
    EXPECT_FALSE(shell->linesWith("app: current bundle default").empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("app: failed bundle C").empty()) << shell->output();
    std::vector<std::string> lines = shell->linesWith("JsBundleUpdate: ");
    std::vector<std::string> want = expected(retry, "default", {lastResort});
    if (lines.size() > want.size()) lines.resize(want.size());
    EXPECT_EQ(lines, want) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", retry + 1));
    stop(*shell);
  }
}

}  // namespace
