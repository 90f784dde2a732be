// Kill at any moment. The real shell is started again and again in one container and ended with
// SIGKILL at a random moment: before, during or after its start's selection writes the record, during a
// reset of another version's record, or while its bundle (tests/fixtures/reliability/kill_writer.js,
// which logs every operation as it begins and ends) installs bundles, marks itself working and reloads.
// Every bundle of the package, the built-in one included, is such a writer, so the loop never stops.
//
// After each kill the store must open and pass SQLite's integrity check; each key must hold the value
// that the completed operations left or the one that the operation cut short would have left; no
// completed start (one that logged "JsBundleUpdate: using=") may be missing from the counter; and the
// record must make the next start choose a bundle that the record before or after the cut operation
// would have chosen, uncounted only where that one would be.
//
// TAVREL_KILLS sets the number of kills (default 1000; the long form is 5000); TAVREL_KILL_SEED the seed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "platform/foundation/entry_log.h"
#include "tests/reliability/update_model.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

using namespace update_model;
namespace fs = std::filesystem;

long fromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::string show(const std::optional<std::string>& v) { return v.value_or("(null)"); }
std::string showRetry(const BundleRecord& r) { return std::to_string(retryOf(r)); }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Reads the record straight from the file, as a fresh process would, after checking that SQLite finds
// the file sound. False, with `problem`, when it does not.
bool readStore(const std::string& path, State& record, std::string& problem) {
  record = State{};
  if (!fs::exists(path)) return true;  // killed before the store was first opened
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    problem = "cannot open: " + std::string(sqlite3_errmsg(db));
    sqlite3_close(db);
    return false;
  }
  auto rows = [&](const char* sql, std::vector<std::vector<std::string>>& out) {
    return sqlite3_exec(
        db, sql,
        [](void* data, int n, char** values, char**) {
          auto& table = *static_cast<std::vector<std::vector<std::string>>*>(data);
          table.emplace_back();
          for (int i = 0; i < n; ++i) table.back().push_back(values[i] ? values[i] : "");
          return 0;
        },
        &out, nullptr);
  };
  std::vector<std::vector<std::string>> check, table, values;
  bool sound = false;
  if (rows("PRAGMA integrity_check", check) != SQLITE_OK) {
    problem = "integrity check failed to run: " + std::string(sqlite3_errmsg(db));
  } else if (check.size() != 1 || check[0][0] != "ok") {
    problem = "integrity check: " + (check.empty() ? std::string("no answer") : check[0][0]);
  } else if (rows("SELECT name FROM sqlite_schema WHERE name = 'settings'", table) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  } else if (table.empty()) {
    sound = true;  // killed between making the file and making its table
  } else if (rows("SELECT key, typeof(value), value FROM settings", values) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  } else {
    sound = true;
    for (const auto& row : values) {
      const std::string &key = row[0], &type = row[1], &value = row[2];
      bool isRetry = key == "retry" || key == "fallbackRetry";
      if (type != (isRetry ? "integer" : "text")) {
        problem = "\"" + key + "\" holds a value of type " + type;
        sound = false;
      } else if (key == "fallbackRetry") {
        record.fallbackRetry = std::strtoll(value.c_str(), nullptr, 10);
      } else if (key == "fallbackFor") {
        record.fallbackFor = value;
      } else if (isRetry) {
        record.retry = std::strtoll(value.c_str(), nullptr, 10);
      } else if (key == "binaryVersion") {
        record.binaryVersion = value;
      } else if (key == "current") {
        record.current = value;
      } else if (key == "old") {
        record.old = value;
      }
    }
  }
  sqlite3_close(db);
  return sound;
}

// One life of the shell, replayed from its log against the model.
struct Life {
  State done;                // after every operation that completed
  std::optional<State> cut;  // after the operation in flight at the kill
  std::string phase = "the launch, before its start";
  bool retryCountedByStart = false;  // the last completed write of "retry" was a counted start
  int starts = 0, countedStarts = 0, operations = 0;
  std::vector<std::string> errors;
};

Life replay(const State& before, const std::vector<std::string>& lines, const std::string& documents) {
  Life life;
  life.done = before;
  life.cut = afterStart(before);  // the launch's start is in flight from the first moment
  std::string running;
  const std::string bundlePrefix = "file://" + documents + "/bundles/";
  auto fail = [&](const std::string& line, const std::string& why) {
    life.errors.push_back(why + " (log line: \"" + line + "\")");
  };
  bool inStart = true;
  bool installRefused = false;
  for (const std::string& line : lines) {
    if (startsWith(line, "JsBundleUpdate: ")) {
      if (!inStart) {
        if (line.find("markCurrentWorking ignored") != std::string::npos) {
          if (life.phase != "markCurrentWorking" || !(life.cut == life.done))
            fail(line, "a working mark was ignored that the model says takes effect");
        } else if (line.find("markCurrentWorking from the old bundle ") != std::string::npos) {
          if (life.phase != "markCurrentWorking" || !standsIn(life.done) || life.done.old != running)
            fail(line, "an old bundle's working mark that the model does not expect");
        } else {
          fail(line, "an updater line outside a start that the model does not expect");
        }
        continue;
      }
      State seen = resetIfOtherVersion(life.done);
      std::string text = line.substr(16);
      auto expect = [&](const std::string& key, const std::string& want) {
        if (startsWith(text, key + "=") && text != key + "=" + want)
          fail(line, "the start should have logged " + key + "=" + want);
      };
      expect("binaryVersion", show(seen.binaryVersion));
      expect("current", show(seen.current));
      expect("old", show(seen.old));
      expect("retry", showRetry(seen));
      expect("currentFailed", failed(seen) ? "1" : "0");
      if (text == "Binary version changed, resetting settings" && isCurrentVersion(life.done))
        fail(line, "a reset of a record of this version");
      if (startsWith(text, "using=")) {
        std::string location = text.substr(6);
        if (location == "null") {
          running = kBuiltIn;
        } else if (startsWith(location, bundlePrefix) && location.size() > bundlePrefix.size() + 17) {
          running = location.substr(bundlePrefix.size(), location.size() - bundlePrefix.size() - 17);
        } else {
          fail(line, "an unexpected location");
        }
        Choice choice = choose(life.done);
        if (running != choice.name) fail(line, "the start chose another bundle than " + choice.name);
        life.done = afterStart(life.done);
        life.cut.reset();
        life.phase = "between operations";
        life.retryCountedByStart = choice.counted;
        ++life.starts;
        life.countedStarts += choice.counted;
        inStart = false;
      }
      continue;
    }
    if (startsWith(line, "NSUserDefaults: ")) {
      fail(line, "the store reported a problem");
      continue;
    }
    if (!startsWith(line, "writer ")) continue;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string who = line.substr(7, colon - 7), text = line.substr(colon + 2);
    if (who != running) fail(line, "the log names another bundle than the one the start chose, " + running);
    std::istringstream words(text);
    std::string verb, method, rest;
    words >> verb >> method;
    std::getline(words >> std::ws, rest);
    if (verb == "begin") {
      life.phase = method;
      if (method == "markCurrentWorking") {
        life.cut = afterWorkingMark(life.done, running);
      } else if (method == "setNewBundle") {
        std::optional<State> installed = afterInstall(life.done, rest);
        installRefused = !installed;
        life.cut = installed.value_or(life.done);
      } else if (method == "reloadApp") {
        // The reload's start may follow at any moment; the start it makes is what is in flight.
        life.phase = "a reload, before its start";
        life.cut = afterStart(life.done);
        inStart = true;
      } else {
        life.cut = life.done;
      }
    } else if (verb == "end" && method == "reloadApp") {
      // A settlement after the reload has torn the start down is dropped; the start ends the reload.
    } else if (verb == "end" && life.cut) {
      if (method == "getCurrent" && rest != currentQuery(life.done).value_or("undefined"))
        fail(line, "getCurrent disagrees with the model");
      if (method == "getCurrentFailed" && rest != failedQuery(life.done).value_or("undefined"))
        fail(line, "getCurrentFailed disagrees with the model");
      if (method == "setNewBundle" && (rest == "ok") == installRefused)
        fail(line,
             installRefused ? "an install the model refuses succeeded" : "an install the model allows was refused");
      if (life.cut->retry != life.done.retry) life.retryCountedByStart = false;
      life.done = *life.cut;
      life.cut.reset();
      life.phase = "between operations";
      ++life.operations;
    } else if (verb != "running") {
      fail(line, "the writer reports a problem");
    }
  }
  return life;
}

struct Figures {
  long kills = 0, damaged = 0, lostStarts = 0, lostHistory = 0, wrongKeys = 0, unsafe = 0, otherErrors = 0;
  long starts = 0, countedStarts = 0, operations = 0, versionChanges = 0, writesLandedInStart = 0, inReset = 0;
  std::map<std::string, long> byPhase;
};

class KillAtAnyMoment : public ::testing::Test {
 protected:
  void SetUp() override {
    // A package of our own: the real executable beside a built-in bundle that is a writer too.
    package_ = container_.dataHome() + "/Tavrel.app";
    fs::create_directories(package_);
    fs::copy_file(TavrelExecutable(), package_ + "/Tavrel");
    putWriter(package_ + "/main.jsbundle", kBuiltIn, "k0");
    putWriter(bundle("k0"), "k0", "k1");
    putWriter(bundle("k1"), "k1", kBuiltIn);
  }

  std::string bundle(const std::string& name) {
    return container_.documents() + "/bundles/" + name + "/index.ios.bundle";
  }

  static void putWriter(const std::string& path, const std::string& name, const std::string& other) {
    std::string writer =
        TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/kill_writer.js");
    TempContainer::writeFile(
        path, "const writer = { name: \"" + name + "\", other: \"" + other + "\", marks: 2, log: true };\n" + writer);
  }

  size_t damagedFiles() const {
    size_t n = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(container_.storePath()).parent_path(), ignored))
      n += entry.path().filename().string().find(".damaged-") != std::string::npos;
    return n;
  }

  TempContainer container_;
  std::string package_;
};

TEST_F(KillAtAnyMoment, EveryKillLeavesASoundRecordAndNoCompletedStartIsLost) {
  const long kills = fromEnvironment("TAVREL_KILLS", 1000);
  const auto seed = static_cast<uint64_t>(fromEnvironment("TAVREL_KILL_SEED", std::random_device{}()));
  std::printf("kill test: %ld kills, seed %llu (TAVREL_KILL_SEED)\n", kills, static_cast<unsigned long long>(seed));
  SCOPED_TRACE("TAVREL_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };

  Figures f;
  State record;  // the store starts empty: the first start resets it
  // Half the kills are aimed at the launch's start, the rest spread over the writing that follows.
  // The aim is the shortest delay after which a start had logged its choice, learnt as the test goes.
  double startMicros = 20000;
  int failuresShown = 0;
  for (long kill = 0; kill < kills; ++kill) {
    if (chance(0.2) && isCurrentVersion(record)) {
      // A record left by another binary version: this start resets it.
      NSUserDefaults("bundleSettings").setObject(std::string("0.9.0"), "binaryVersion");
      record.binaryVersion = "0.9.0";
      ++f.versionChanges;
    }
    double window = chance(0.5) ? 1.5 * startMicros : 8 * startMicros;
    auto delay = std::chrono::microseconds(static_cast<long>(std::uniform_real_distribution<>(0, window)(random)));

    ShellProcess shell({package_ + "/Tavrel"});
    std::this_thread::sleep_for(delay);
    shell.signal(SIGKILL);
    int status = shell.wait();
    std::string output = shell.output();
    // Only whole lines: the last one may have been cut by the kill.
    std::vector<std::string> lines;
    {
      std::istringstream in(output.substr(0, output.rfind('\n') + 1));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    if (status != 128 + SIGKILL) {
      ADD_FAILURE() << "kill " << kill << ": the shell ended by itself with status " << status << "\n" << output;
      break;
    }
    ++f.kills;
    if (output.find("JsBundleUpdate: using=") != std::string::npos)
      startMicros = std::min(startMicros, static_cast<double>(delay.count()));

    Life life = replay(record, lines, container_.documents());
    f.starts += life.starts;
    f.countedStarts += life.countedStarts;
    f.operations += life.operations;
    ++f.byPhase[life.phase];

    State stored;
    std::string problem;
    std::vector<std::string> errors = life.errors;
    f.otherErrors += static_cast<long>(errors.size());
    if (!readStore(container_.storePath(), stored, problem) || damagedFiles() > 0) {
      ++f.damaged;
      errors.push_back("the store is damaged: " + (problem.empty() ? "a damaged file was moved aside" : problem));
    } else {
      auto keyHolds = [&](auto member) {
        return stored.*member == life.done.*member || (life.cut && stored.*member == (*life.cut).*member);
      };
      bool keysHold = keyHolds(&BundleRecord::binaryVersion) && keyHolds(&BundleRecord::current) &&
                      keyHolds(&BundleRecord::old) && keyHolds(&BundleRecord::retry) && keyHolds(&State::fallbackFor) &&
                      keyHolds(&State::fallbackRetry);
      if (!keysHold) {
        ++f.wrongKeys;
        if (!keyHolds(&BundleRecord::retry) && life.retryCountedByStart) ++f.lostStarts;
        std::ostringstream why;
        why << "the store holds " << stored << "; the completed operations left " << life.done;
        if (life.cut) why << " and the one cut short would have left " << *life.cut;
        errors.push_back(why.str());
      }
      bool inStart = life.phase == "the launch, before its start" || life.phase == "a reload, before its start";
      if (inStart && !(stored == life.done)) ++f.writesLandedInStart;
      if (inStart && !isCurrentVersion(life.done)) ++f.inReset;
      // What the next start makes of the record.
      Choice next = choose(stored), before = choose(life.done);
      std::optional<Choice> after;
      if (life.cut) after = choose(*life.cut);
      bool named = next.name == before.name || (after && next.name == after->name);
      bool uncountedAllowed = next == before || (after && next == *after);
      if (!named || (!next.counted && !uncountedAllowed)) {
        ++f.unsafe;
        std::ostringstream why;
        why << "after the kill the next start runs " << next.name << (next.counted ? " counted" : " uncounted")
            << " from " << stored << "; before the cut operation it would run " << before.name
            << (before.counted ? " counted" : " uncounted");
        if (after) why << ", after it " << after->name << (after->counted ? " counted" : " uncounted");
        errors.push_back(why.str());
      }
    }
    // The start history: every start that logged its choice is in it, whole, after the kill.
    {
      std::string historyError;
      long recorded = 0;
      for (const EntryLog::Entry& e :
           EntryLog::read(container_.container() + "/Library/Preferences/startHistory", &historyError))
        recorded += e.text.find("kind=start") != std::string::npos &&
                    e.text.find("\tpid=" + std::to_string(shell.pid()) + "\t") != std::string::npos;
      if (!historyError.empty()) errors.push_back("the start history cannot be read: " + historyError);
      if (recorded < life.starts) {
        ++f.lostHistory;
        errors.push_back("the start history holds " + std::to_string(recorded) + " of the " +
                         std::to_string(life.starts) + " starts that logged their choice");
      }
    }
    if (!errors.empty() && failuresShown++ < 5) {
      std::ostringstream all;
      for (const auto& e : errors) all << "\n  " << e;
      ADD_FAILURE() << "kill " << kill << " after " << delay.count() << " us, in " << life.phase << ":" << all.str()
                    << "\nlog:\n"
                    << output;
    }
    record = stored;
    if (f.damaged > 0) break;  // a damaged record cannot be told from a lost one any more
  }

  std::printf(
      "kill test: %ld kills, %ld damaged stores, %ld lost starts, %ld kills that lost a start from the history, "
      "%ld keys off the model, %ld unsafe records, %ld other disagreements\n",
      f.kills, f.damaged, f.lostStarts, f.lostHistory, f.wrongKeys, f.unsafe, f.otherErrors);
  std::printf(
      "kill test: %ld starts completed (%ld counted), %ld module operations completed, %ld records of another "
      "version (%ld kills while a reset was due), %ld kills after a start's write and before its log\n",
      f.starts, f.countedStarts, f.operations, f.versionChanges, f.inReset, f.writesLandedInStart);
  for (const auto& [phase, n] : f.byPhase) std::printf("kill test: %5ld kills in %s\n", n, phase.c_str());
  EXPECT_EQ(f.kills, kills);
  EXPECT_EQ(f.damaged, 0);
  EXPECT_EQ(f.lostStarts, 0);
  EXPECT_EQ(f.lostHistory, 0);
  EXPECT_EQ(f.wrongKeys, 0);
  EXPECT_EQ(f.unsafe, 0);
  EXPECT_EQ(f.otherErrors, 0);
  // The kills must have met what they are meant for, or the figures above prove nothing.
  EXPECT_GT(f.byPhase["the launch, before its start"] + f.byPhase["a reload, before its start"], 0);
  EXPECT_GT(f.byPhase["setNewBundle"], 0);
  EXPECT_GT(f.byPhase["markCurrentWorking"], 0);
  EXPECT_GT(f.versionChanges, 0);
}

}  // namespace
