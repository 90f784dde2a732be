// Interrupts a writer of the real store at random moments, with SIGKILL or with a power cut, and
// checks after each interruption what a fresh process finds: a sound file that holds exactly the
// writes of a prefix of the writer's operations, including every write the writer saw return.
//
// TAVREL_KILL_RUNS sets the number of interruptions of each kind (300 by default); TAVREL_KILL_SEED
// repeats a run.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/foundation/user_defaults_child.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::map<std::string, StoreFile::Row>;

// What the store holds after `steps` whole steps and the first `opsOfNext` operations of the next.
Rows stateAfter(int64_t steps, size_t opsOfNext) {
  Rows state;
  auto apply = [&state](const kill_steps::Op& op) {
    if (op.integer)
      state[op.key] = {"integer", std::to_string(*op.integer)};
    else if (op.text)
      state[op.key] = {"text", *op.text};
    else
      state.erase(op.key);
  };
  // Every step writes every key, so the last whole step alone says what they hold.
  if (steps > 0)
    for (const auto& op : kill_steps::opsOfStep(steps)) apply(op);
  std::vector<kill_steps::Op> next = kill_steps::opsOfStep(steps + 1);
  for (size_t i = 0; i < opsOfNext; ++i) apply(next[i]);
  return state;
}

std::string describe(const Rows& rows) {
  std::string text;
  for (const auto& [key, row] : rows)
    text += "  " + key + " = " + row.type + " " + row.text.substr(0, 24) + (row.text.size() > 24 ? "..." : "") + "\n";
  return text;
}

unsigned long fromEnvironment(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// Interrupts writer after writer of one store, and checks the store after each interruption.
class UserDefaultsInterrupted : public ::testing::Test {
 protected:
  UserDefaultsInterrupted()
      : runs_(fromEnvironment("TAVREL_KILL_RUNS", 300)),
        seed_(static_cast<unsigned>(fromEnvironment("TAVREL_KILL_SEED", std::random_device{}()))),
        rng_(seed_) {}

  // Takes what an interrupted writer reported: its start, then each step whose writes had returned.
  void takeReport(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        // A new writer starts from what the last check found.
        ASSERT_EQ(lines[0], "start " + std::to_string(found_));
      } else {
        ASSERT_EQ(lines[i].rfind("step ", 0), 0u) << lines[i];
        returned_ = std::stoll(lines[i].substr(5));
      }
    }
  }

  // Checks the store as a fresh process finds it: a sound file holding exactly the writes of a prefix
  // of the writer's operations, every write that had returned among them.
  void checkStore() {
    if (!fs::exists(path_)) {
      ASSERT_EQ(found_, 0) << "the store file went away";
      return;
    }
    // Half the checks leave the journal as the writer left it, for the next writer to recover.
    StoreFile file(path_, /*keepJournal=*/rng_() % 2 == 0);
    ASSERT_TRUE(file.isOpen()) << file.error();
    ASSERT_EQ(file.integrityCheck(), "ok");
    Rows rows = file.rows();
    int64_t counter = rows.count(kill_steps::kCounterKey) ? std::stoll(rows[kill_steps::kCounterKey].text) : 0;
    EXPECT_GE(counter, returned_) << "a write that had returned was lost";
    EXPECT_GE(counter, found_);
    size_t prefix = 0;
    while (prefix < kill_steps::opsOfStep(counter + 1).size() - 1 && rows != stateAfter(counter, prefix)) ++prefix;
    ASSERT_EQ(rows, stateAfter(counter, prefix)) << "no prefix of the writes leaves\n"
                                                 << describe(rows) << "after step " << counter;
    if (prefix > 0) ++midStep_;
    found_ = counter;
  }

  void checkEnd() {
    EXPECT_GT(found_, 0) << "no writer got through a step";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path(), ignored))
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
    RecordProperty("steps", static_cast<int>(found_));
    RecordProperty("interrupted_mid_step", midStep_);
  }

  TempContainer container_;
  const std::string path_ = container_.storePath();
  const unsigned long runs_;
  const unsigned seed_;
  std::mt19937 rng_;
  int64_t returned_ = 0;  // the last step whose writes a writer saw return
  int64_t found_ = 0;     // the counter the last check found
  int midStep_ = 0;
};

TEST_F(UserDefaultsInterrupted, EveryKillLeavesASoundStoreHoldingAPrefixOfTheWrites) {
  SCOPED_TRACE("TAVREL_KILL_SEED=" + std::to_string(seed_));
  for (unsigned long run = 0; run < runs_; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run + 1));
    HelperProcess writer({"steps", "bundleSettings"});
    // Some kills land while the writer opens the store (and recovers what the last one left), the
    // others after a few steps; a short random pause moves each into the middle of a write.
    int steps = std::uniform_int_distribution<int>(-1, 6)(rng_);
    std::vector<std::string> lines;
    for (int i = 0; i <= steps; ++i) {
      std::optional<std::string> line = writer.readLine();
      ASSERT_TRUE(line) << "the writer ended: " << ::testing::PrintToString(lines);
      lines.push_back(*line);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng_)));
    writer.kill(SIGKILL);
    for (const std::string& line : writer.readRest()) lines.push_back(line);
    int status = writer.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << ::testing::PrintToString(lines);
    ASSERT_NO_FATAL_FAILURE(takeReport(lines));
    ASSERT_NO_FATAL_FAILURE(checkStore());
  }
  checkEnd();
}

// A power cut loses what a kill keeps: the writes the disk had not been told to sync.
TEST_F(UserDefaultsInterrupted, EveryPowerCutLeavesASoundStoreWithEveryWriteThatReturned) {
  SCOPED_TRACE("TAVREL_KILL_SEED=" + std::to_string(seed_));
  for (unsigned long run = 0; run < runs_; ++run) {
    long cutAt = std::uniform_int_distribution<long>(1, 400)(rng_);
    SCOPED_TRACE("cut " + std::to_string(run + 1) + " at operation " + std::to_string(cutAt));
    HelperProcess writer({"power-cut", "bundleSettings", std::to_string(cutAt)});
    std::vector<std::string> lines = writer.readRest();
    int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !lines.empty() && lines.back() == "cut")
        << "the writer was not cut: " << ::testing::PrintToString(lines);
    lines.pop_back();
    ASSERT_NO_FATAL_FAILURE(takeReport(lines));
    ASSERT_NO_FATAL_FAILURE(checkStore());
  }
  checkEnd();
}

// A store is made without a sync of its own until its file is whole: a power cut at any moment of the
// first process's life leaves no store, an empty one, or one with every write that returned, and
// never one that the next open sets aside.
TEST_F(UserDefaultsInterrupted, EveryPowerCutWhileTheStoreIsMadeLeavesAStoreTheNextOpenKeeps) {
  for (long cutAt = 1; cutAt <= 60; ++cutAt) {
    SCOPED_TRACE("cut at operation " + std::to_string(cutAt) + " of a new store");
    fs::remove_all(fs::path(path_).parent_path());
    found_ = returned_ = 0;
    HelperProcess writer({"power-cut", "bundleSettings", std::to_string(cutAt)});
    std::vector<std::string> lines = writer.readRest();
    int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && !lines.empty() && lines.back() == "cut")
        << "the writer was not cut: " << ::testing::PrintToString(lines);
    lines.pop_back();
    ASSERT_NO_FATAL_FAILURE(takeReport(lines));
    // Opened as a start opens it: what it finds is kept, not set aside.
    HelperRun reopened = runHelper({"get", "bundleSettings", kill_steps::kCounterKey});
    ASSERT_EQ(reopened.exitCode, 0) << reopened.output();
    ASSERT_NO_FATAL_FAILURE(checkStore());
  }
  checkEnd();
}

}  // namespace
