// Kills a writer of the real store with SIGKILL at random moments and checks, after each kill, what a
// fresh process finds: a sound file that holds exactly the writes of a prefix of the writer's
// operations, including every write the writer saw return.
//
// TAVREL_KILL_RUNS sets the number of kills (300 by default); TAVREL_KILL_SEED repeats a run.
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

TEST(UserDefaultsKill, EveryKillLeavesASoundStoreHoldingAPrefixOfTheWrites) {
  TempContainer container;
  const std::string path = container.storePath();
  const unsigned long runs = fromEnvironment("TAVREL_KILL_RUNS", 300);
  const auto seed = static_cast<unsigned>(fromEnvironment("TAVREL_KILL_SEED", std::random_device{}()));
  SCOPED_TRACE("TAVREL_KILL_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);

  int64_t returned = 0;  // the last step whose writes a writer saw return
  int64_t found = 0;     // the counter the last check found
  int killedMidStep = 0;
  for (unsigned long run = 0; run < runs; ++run) {
    SCOPED_TRACE("kill " + std::to_string(run + 1));
    HelperProcess writer({"steps", "bundleSettings"});
    // Some kills land while the writer opens the store (and recovers what the last one left), the
    // others after a few steps; a short random pause moves each into the middle of a write.
    int steps = std::uniform_int_distribution<int>(-1, 6)(rng);
    std::vector<std::string> lines;
    if (steps >= 0) {
      for (int i = 0; i <= steps; ++i) {
        std::optional<std::string> line = writer.readLine();
        ASSERT_TRUE(line) << "the writer ended: " << ::testing::PrintToString(lines);
        lines.push_back(*line);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    writer.kill(SIGKILL);
    for (const std::string& line : writer.readRest()) lines.push_back(line);
    int status = writer.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself: " << ::testing::PrintToString(lines);

    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        // A new writer, after the kill of the last one, starts from what the fresh check found.
        ASSERT_EQ(lines[0], "start " + std::to_string(found));
      } else {
        ASSERT_EQ(lines[i].rfind("step ", 0), 0u) << lines[i];
        returned = std::stoll(lines[i].substr(5));
      }
    }

    if (!fs::exists(path)) {
      ASSERT_EQ(found, 0) << "the store file went away";
      continue;
    }
    // Half the checks leave the journal as the killed writer left it, for the next writer to recover.
    StoreFile file(path, /*keepJournal=*/rng() % 2 == 0);
    ASSERT_TRUE(file.isOpen()) << file.error();
    ASSERT_EQ(file.integrityCheck(), "ok");
    Rows rows = file.rows();
    int64_t counter = rows.count(kill_steps::kCounterKey) ? std::stoll(rows[kill_steps::kCounterKey].text) : 0;
    EXPECT_GE(counter, returned) << "a write that had returned was lost";
    EXPECT_GE(counter, found);
    size_t prefix = 0;
    while (prefix < kill_steps::opsOfStep(counter + 1).size() - 1 && rows != stateAfter(counter, prefix)) ++prefix;
    ASSERT_EQ(rows, stateAfter(counter, prefix)) << "no prefix of the writes leaves\n"
                                                 << describe(rows) << "after step " << counter;
    if (prefix > 0) ++killedMidStep;
    found = counter;
  }
  EXPECT_GT(found, 0) << "no writer got through a step";
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path(), ignored))
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
  RecordProperty("steps", static_cast<int>(found));
  RecordProperty("killed_mid_step", killedMidStep);
}

}  // namespace
