// The README's "Trying an update", step by step with the real shell: a bundle put in place with
// install-bundle, installed by the built-in app through its link, watched with status; then a bundle
// that throws at start, its two crashes and the rollback.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

class TryingAnUpdate : public ::testing::Test {
 protected:
  // The state and the next start's bundle as status --json gives them.
  void expectStatus(const std::string& state, const std::string& stateText, const std::string& runs,
                    const std::string& bundle) {
    ToolRun run = Tool({"status", "--json"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(JsonMember(run.output, "state"), "\"state\": \"" + state + "\"") << run.output;
    EXPECT_EQ(JsonMember(run.output, "stateText"), "\"stateText\": \"" + stateText + "\"") << run.output;
    std::string next = JsonMember(run.output, "next");
    EXPECT_NE(next.find("\"runs\": \"" + runs + "\",\n    \"bundle\": \"" + bundle + "\","), std::string::npos) << next;
  }

  std::string source(const std::string& name, const std::string& mode) {
    std::string folder = container_.dataHome() + "/downloads/" + name;
    MakeBundleFolder(folder, ProbeScript(name, mode));
    return folder;
  }

  static void sendLink(const std::string& link) {
    std::string out;
    ASSERT_EQ(RunToEnd({TavrelExecutable(), link}, &out), 0) << out;
  }

  TempContainer container_;
};

TEST_F(TryingAnUpdate, InstallThenABundleThatThrowsAndTheRollback) {
  auto shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  ASSERT_TRUE(shell->waitForLine("app: confirmed that this bundle works")) << shell->output();
  expectStatus("working", "working", "current", "default");

  ToolRun installB = Tool({"install-bundle", source("B", "confirm"), "B"});
  ASSERT_EQ(installB.status, 0) << installB.output;
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1)) << "only put in place";
  sendLink("tavrel://install?bundle=B");
  ASSERT_TRUE(shell->waitForLine("probe B: confirmed")) << shell->output();
  expectStatus("working", "working", "current", "B");

  // C throws at start: the reload into it ends the shell, its first counted start.
  ASSERT_EQ(Tool({"install-bundle", source("C", "crash"), "C"}).status, 0);
  sendLink("tavrel://install?bundle=C");
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  expectStatus("on-trial", "on trial, start 1 of 2 counted: start 2 of 2 comes next", "current", "C");

  shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  EXPECT_EQ(shell->wait(), 70) << shell->output();
  expectStatus("failed", "failed, the old bundle runs instead", "old", "B");

  shell = std::make_unique<ShellProcess>(std::vector<std::string>{TavrelExecutable()});
  ASSERT_TRUE(shell->waitForLine("probe B: ready")) << shell->output();
  expectStatus("failed", "failed, the old bundle runs instead", "old", "B");
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("C", "B", 3));
  EXPECT_EQ(Tool({"remove-bundle", "C"}).status, 77) << "C is still the current bundle";
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait(), 0) << shell->output();
}

}  // namespace
