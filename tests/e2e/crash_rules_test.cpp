// The crash rules across real process ends: which ends the start history counts as failed, good or
// neither, and that no bundle the rules have seen fail holds the application in a crash loop. The real
// shell over a real store in a temporary container; bundles are made from tests/fixtures/e2e/probe.js.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFatalStatus = 70;
constexpr const char* kMounted = "Tavrel: mounted Tavrel";

std::string confirmedFailedLine(const std::string& current, const std::string& old) {
  return "JsBundleUpdate: the confirmed bundle \"" + current +
         "\" failed 3 starts in a row: it has failed, and the old bundle \"" + old + "\" runs in its place";
}

class CrashRules : public ::testing::Test {
 protected:
  static std::string probe(const std::string& name, const std::string& mode) {
    return "const probe = { name: \"" + name + "\", mode: \"" + mode + "\" };\n" +
           TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/e2e/probe.js");
  }
  // Puts a downloaded bundle `name` into Documents/bundles/ that behaves as `mode` says.
  void putBundle(const std::string& name, const std::string& mode) {
    TempContainer::writeFile(container_.documents() + "/bundles/" + name + "/index.ios.bundle", probe(name, mode));
  }

  // From now on the shell runs from a package of its own, whose built-in bundle is a probe "default"
  // of `mode`: the executable finds its package beside itself.
  void useBuiltInProbe(const std::string& mode) {
    fs::path built = fs::path(TavrelExecutable()).parent_path();
    fs::path package = fs::path(container_.dataHome()) / "Probe.app";
    fs::create_directories(package);
    fs::copy_file(built / "Tavrel", package / "Tavrel");
    if (fs::exists(built / "libtavrel-net.so")) fs::copy_file(built / "libtavrel-net.so", package / "libtavrel-net.so");
    TempContainer::writeFile(package / "main.jsbundle", probe("default", mode));
    executable_ = package / "Tavrel";
  }

  std::unique_ptr<ShellProcess> launch(std::map<std::string, std::string> env = {}) {
    return std::make_unique<ShellProcess>(std::vector<std::string>{executable_}, std::move(env));
  }

  static void stop(ShellProcess& shell) {
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }

  // The updater's lines of a start: the selection's block, then the shell's own lines about it.
  static std::vector<std::string> updaterLines(const ShellProcess& shell) {
    return shell.linesWith("JsBundleUpdate: ");
  }
  static std::vector<std::string> firstOf(std::vector<std::string> lines, size_t n) {
    if (lines.size() > n) lines.resize(n);
    return lines;
  }

  // The selection's block of a start of this binary version that decided on `retry` and ran `ran`.
  std::vector<std::string> block(const std::string& current, const std::string& old, int64_t retry,
                                 const std::string& ran) {
    return {"JsBundleUpdate: binaryVersion=1.0.0",
            "JsBundleUpdate: current=" + current,
            std::string("JsBundleUpdate: currentFailed=") + (retry > 1 ? "1" : "0"),
            "JsBundleUpdate: old=" + old,
            "JsBundleUpdate: retry=" + std::to_string(retry),
            ran == "default"
                ? std::string("JsBundleUpdate: using=null")
                : "JsBundleUpdate: using=file://" + container_.documents() + "/bundles/" + ran + "/index.ios.bundle"};
  }
  // Whether the start chose as `want` says, once its block is written: a start that chose another
  // bundle fails the test at once rather than at the end of a wait for a line that never comes.
  static ::testing::AssertionResult chose(ShellProcess& shell, const std::vector<std::string>& want) {
    if (!shell.waitForLine("JsBundleUpdate: using="))
      return ::testing::AssertionFailure() << "no choice logged:\n" << shell.output();
    std::vector<std::string> got = firstOf(updaterLines(shell), want.size());
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "chose otherwise:\n" << shell.output();
  }
  static std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }

  // What `tavrel-device status` says of the container now.
  static std::string status(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{(fs::path(TavrelExecutable()).parent_path().parent_path() / "tavrel-device").string(),
                                  "status"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string out;
    EXPECT_EQ(RunToEnd(argv, &out), 0) << out;
    return out;
  }

  static void expectRecord(const BundleRecord& want) { EXPECT_EQ(BundleRecord::stored(), want); }

  TempContainer container_;
  std::string executable_ = TavrelExecutable();
};

template <typename Row>
class CrashRulesTable : public CrashRules, public ::testing::WithParamInterface<Row> {};

// --- The loop that the earlier rules made: the built-in bundle failed as the current one, and came
// back as the last resort once the old bundle had failed in its place, and so on for ever.

struct LoopRow {
  const char* name;
  const char* oldMode;
  struct Launch {
    const char* ran;
    std::vector<std::string> explained;  // the shell's own lines after the block
  };
  std::vector<Launch> launches;
};

std::string noneLeftLine(int oldFailed) {
  return "JsBundleUpdate: no bundle is left that is known to work: the old bundle \"A\" failed " +
         std::to_string(oldFailed) +
         " starts in a row in place of the failed current bundle \"default\", and the built-in bundle failed too; "
         "the old bundle runs on";
}

void PrintTo(const LoopRow& row, std::ostream* out) { *out << row.name; }

class CrashRulesBuiltInLoop : public CrashRulesTable<LoopRow> {};

TEST_P(CrashRulesBuiltInLoop, TheBuiltInBundleThatFailedAsTheCurrentOneNeverRunsAgain) {
  const LoopRow& row = GetParam();
  useBuiltInProbe("crash");
  putBundle("A", row.oldMode);
  BundleRecord::installed("default", "A", 0).store();

  int builtInRuns = 0;
  for (size_t i = 0; i < row.launches.size(); ++i) {
    const LoopRow::Launch& l = row.launches[i];
    const int64_t retry = static_cast<int64_t>(i);
    SCOPED_TRACE("launch " + std::to_string(i + 1) + ", retry " + std::to_string(retry));
    auto shell = launch();
    const std::string ran = l.ran;
    if (ran == "A" && std::string(row.oldMode) == "silent") {
      ASSERT_TRUE(chose(*shell, block("default", "A", retry, ran)));
      ASSERT_TRUE(shell->waitForLine("probe A: ready")) << shell->output();
      EXPECT_FALSE(shell->linesWith("probe A: current=A failed=default").empty()) << shell->output();
      stop(*shell);
    } else {
      EXPECT_EQ(shell->wait(), kFatalStatus) << shell->output();
      EXPECT_FALSE(shell->linesWith("probe " + ran + " fails at start").empty()) << shell->output();
    }
    builtInRuns += !shell->linesWith("probe default").empty();
    EXPECT_EQ(updaterLines(*shell), plus(block("default", "A", retry, ran), l.explained)) << shell->output();
    expectRecord(BundleRecord::installed("default", "A", retry + 1));
  }
  EXPECT_EQ(builtInRuns, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashRulesBuiltInLoop,
    ::testing::Values(
        // A mounts and never confirms: its starts are good, so it runs for as long as the current stays failed.
        LoopRow{
            "QuietOldBundle", "silent", {{"default", {}}, {"default", {}}, {"A", {}}, {"A", {}}, {"A", {}}, {"A", {}}}},
        // Both fail: the old bundle is the lesser evil, and the log says that nothing is known to work.
        LoopRow{"CrashingOldBundle",
                "crash",
                {{"default", {}},
                 {"default", {}},
                 {"A", {}},
                 {"A", {}},
                 {"A", {noneLeftLine(2)}},
                 {"A", {noneLeftLine(3)}}}}),
    [](const ::testing::TestParamInfo<LoopRow>& info) { return std::string(info.param.name); });

// --- The old bundle in place of the failed current one that mounts and never confirms runs on: each
// of its starts mounted, so none counts against it.
TEST_F(CrashRules, AQuietOldBundleRunsOnInPlaceOfTheFailedCurrentOne) {
  putBundle("A", "silent");
  BundleRecord::installed("B", "A", 2).store();
  for (int64_t retry = 2; retry < 8; ++retry) {
    SCOPED_TRACE("retry " + std::to_string(retry));
    auto shell = launch();
    ASSERT_TRUE(chose(*shell, block("B", "A", retry, "A")));
    ASSERT_TRUE(shell->waitForLine("probe A: ready")) << shell->output();
    EXPECT_FALSE(shell->linesWith(kMounted).empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("probe A: current=A failed=B").empty()) << shell->output();
    stop(*shell);
    EXPECT_EQ(updaterLines(*shell), block("B", "A", retry, "A")) << shell->output();
    expectRecord(BundleRecord::installed("B", "A", retry + 1));
  }
}

// --- A confirmed bundle that throws soon after its mount: each such start failed, though it mounted
// and wrote its working mark, and three of them fail it.
TEST_F(CrashRules, AConfirmedBundleThatThrowsSoonAfterItsMountFailsAfterThreeStarts) {
  putBundle("C", "crash-later");
  putBundle("B", "confirm");
  BundleRecord::installed("C", "B", -1).store();

  struct After {
    const char* state;
    int streak;
  } afters[] = {{"working", 1}, {"working", 2}, {"failed", 3}};
  for (const After& after : afters) {
    SCOPED_TRACE("launch " + std::to_string(after.streak));
    auto shell = launch();
    EXPECT_EQ(shell->wait(), kFatalStatus) << shell->output();
    EXPECT_FALSE(shell->linesWith("probe C: confirmed").empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("Tavrel: fatal: ").empty()) << shell->output();
    EXPECT_FALSE(shell->linesWith("probe C fails after its mount").empty()) << shell->output();
    std::vector<std::string> lines = shell->lines();
    auto at = [&](const std::string& text) {
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
      return lines.size();
    };
    EXPECT_LT(at(kMounted), at("Tavrel: fatal: ")) << shell->output();
    EXPECT_EQ(updaterLines(*shell), block("C", "B", -1, "C")) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", -1));

    std::string json = status({"--json"});
    EXPECT_NE(json.find("\n  \"state\": \"" + std::string(after.state) + "\","), std::string::npos) << json;
    EXPECT_NE(json.find("\"currentStreak\": " + std::to_string(after.streak) + ","), std::string::npos) << json;
    std::string text = status();
    EXPECT_NE(text.find("failing: " + std::to_string(after.streak) + " of the last 3 starts failed"), std::string::npos)
        << text;
  }

  auto shell = launch();
  ASSERT_TRUE(chose(*shell, block("C", "B", 2, "B")));
  ASSERT_TRUE(shell->waitForLine("probe B: confirmed")) << shell->output();
  EXPECT_FALSE(shell->linesWith("probe B: current=B failed=C").empty()) << shell->output();
  EXPECT_EQ(firstOf(updaterLines(*shell), 7), plus(block("C", "B", 2, "B"), {confirmedFailedLine("C", "B")}))
      << shell->output();
  expectRecord(BundleRecord::installed("C", "B", 3));
  stop(*shell);
}

// --- Ends that count for nothing, and their counterpart. C is confirmed and never mounts ("spin"); each
// start is ended once C began, by a signal, under a boot id of the row's.

struct End {
  int signal;
  const char* boot;
};
struct NeutralRow {
  const char* name;
  std::vector<End> ends;
  const char* nextBoot;  // of the start after them
  bool failsCurrent;     // whether that start runs the old bundle B
};

void PrintTo(const NeutralRow& row, std::ostream* out) { *out << row.name; }

class CrashRulesEnds : public CrashRulesTable<NeutralRow> {};

TEST_P(CrashRulesEnds, OnlyAStartThatDiedBeforeItsMountInItsOwnBootCountsAgainstTheConfirmedBundle) {
  const NeutralRow& row = GetParam();
  putBundle("C", "spin");
  putBundle("B", "confirm");
  BundleRecord::installed("C", "B", -1).store();

  for (size_t i = 0; i < row.ends.size(); ++i) {
    const End& end = row.ends[i];
    SCOPED_TRACE("start " + std::to_string(i + 1) + " in " + end.boot + " ended by " + strsignal(end.signal));
    auto shell = launch({{"TAVREL_BOOT_ID", end.boot}});
    ASSERT_TRUE(chose(*shell, block("C", "B", -1, "C")));
    ASSERT_TRUE(shell->waitForLine("probe C: began")) << shell->output();
    shell->signal(end.signal);
    EXPECT_EQ(shell->wait(), end.signal == SIGKILL ? 128 + SIGKILL : 0) << shell->output();
    EXPECT_EQ(updaterLines(*shell), block("C", "B", -1, "C")) << shell->output();
    EXPECT_TRUE(shell->linesWith(kMounted).empty()) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", -1));
  }

  auto shell = launch({{"TAVREL_BOOT_ID", row.nextBoot}});
  if (row.failsCurrent) {
    ASSERT_TRUE(chose(*shell, block("C", "B", 2, "B")));
    ASSERT_TRUE(shell->waitForLine("probe B: confirmed")) << shell->output();
    EXPECT_EQ(firstOf(updaterLines(*shell), 7), plus(block("C", "B", 2, "B"), {confirmedFailedLine("C", "B")}))
        << shell->output();
    expectRecord(BundleRecord::installed("C", "B", 3));
  } else {
    ASSERT_TRUE(chose(*shell, block("C", "B", -1, "C")));
    ASSERT_TRUE(shell->waitForLine("probe C: began")) << shell->output();
    EXPECT_EQ(updaterLines(*shell), block("C", "B", -1, "C")) << shell->output();
    expectRecord(BundleRecord::installed("C", "B", -1));
  }
  stop(*shell);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashRulesEnds,
    ::testing::Values(
        // Ended on purpose before it showed anything: no sign that the bundle is broken.
        NeutralRow{
            "SigtermBeforeTheMount", {{SIGTERM, "boot-1"}, {SIGTERM, "boot-1"}, {SIGTERM, "boot-1"}}, "boot-1", false},
        // Each killed start is followed by one in another boot: a power cut may have lost its mount.
        NeutralRow{"SigkillBeforeTheMountThenAnotherBoot",
                   {{SIGKILL, "boot-1"}, {SIGKILL, "boot-2"}, {SIGKILL, "boot-3"}},
                   "boot-4",
                   false},
        // The newest kill is followed by a reboot: the two before it count, it does not.
        NeutralRow{"SigkillBeforeTheMountThenARebootAfterTheThird",
                   {{SIGKILL, "boot-1"}, {SIGKILL, "boot-1"}, {SIGKILL, "boot-1"}},
                   "boot-2",
                   false},
        NeutralRow{"SigkillBeforeTheMountInTheSameBoot",
                   {{SIGKILL, "boot-1"}, {SIGKILL, "boot-1"}, {SIGKILL, "boot-1"}},
                   "boot-1",
                   true},
        // A neutral end between failed ones neither counts nor breaks the streak.
        NeutralRow{"ASigtermBetweenThemLeavesTheStreak",
                   {{SIGKILL, "boot-1"}, {SIGTERM, "boot-1"}, {SIGKILL, "boot-1"}, {SIGKILL, "boot-1"}},
                   "boot-1",
                   true},
        // Of four kills only the two followed by a start in their own boot count: two fail nothing.
        NeutralRow{"OnlyKillsFollowedInTheirOwnBootCount",
                   {{SIGKILL, "boot-1"}, {SIGKILL, "boot-2"}, {SIGKILL, "boot-2"}, {SIGKILL, "boot-3"}},
                   "boot-3",
                   false}),
    [](const ::testing::TestParamInfo<NeutralRow>& info) { return std::string(info.param.name); });

}  // namespace
