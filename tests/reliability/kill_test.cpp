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
// would have chosen, uncounted only where that one would be. What a start chooses depends on the start
// history too (the crash rules of tests/reliability/update_model.h): a start killed before its mount
// failed, so the kills drive confirmed bundles into their streaks, the old bundle into the last resort
// and the built-in bundle into having failed; the model reads the history the shell wrote and judges
// each start in it itself.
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
#include <limits>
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

// The boot the shell runs in, as it reads it.
std::string currentBoot() {
  if (const char* given = std::getenv("TAVREL_BOOT_ID"); given && *given) return given;
  std::string boot = TempContainer::readFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return boot;
}

// One start as the start history holds it.
struct Recorded {
  int64_t seq = 0, pid = 0;
  bool reload = false;
  PastStart past;
  Ending ending;
};

// The starts among `entries` (oldest first), each with how it ended.
std::vector<Recorded> recordedStarts(const std::vector<EntryLog::Entry>& entries) {
  std::vector<Recorded> out;
  std::map<int64_t, size_t> bySeq;
  auto number = [](const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); };
  for (const EntryLog::Entry& e : entries) {
    std::map<std::string, std::string> f = fieldsOf(e.text);
    if (f["kind"] == "start") {
      Recorded r;
      r.seq = e.seq;
      r.pid = number(f["pid"]);
      r.reload = f["reload"] == "1";
      r.past.bundle = f.count("bundle") ? f["bundle"] : kBuiltIn;
      r.past.role = f["from"] == "old" ? Role::old : f["from"] == "built-in" ? Role::builtIn : Role::current;
      if (f.count("current")) r.past.current = f["current"];
      r.past.retry = number(f["retry"]);
      r.past.fresh = f["why"] == "fresh-record";
      if (f.count("boot")) r.ending.boot = f["boot"];
      bySeq[e.seq] = out.size();
      out.push_back(r);
      continue;
    }
    auto it = bySeq.find(number(f["start"]));
    if (it == bySeq.end()) continue;  // the end of a start older than the entries
    Ending& end = out[it->second].ending;
    if (f["kind"] == "mounted") end.mounted = true;
    if (f["kind"] == "ended") end.signal = true;
    if (f["kind"] == "fatal") {
      end.fatal = true;
      end.fatalMounted = f["mounted"] == "1";
      end.msSinceMount = number(f["sinceMount"]);
    }
  }
  return out;
}

// The first `count` of `starts`, judged: each against the start after it, the last against `upcoming`.
std::vector<PastStart> judged(const std::vector<Recorded>& starts, size_t count,
                              const std::optional<Following>& upcoming) {
  std::vector<PastStart> out;
  for (size_t i = 0; i < count; ++i) {
    std::optional<Following> next = upcoming;
    if (i + 1 < count)
      next = Following{starts[i + 1].reload && starts[i + 1].pid == starts[i].pid, starts[i + 1].ending.boot};
    out.push_back(starts[i].past);
    out.back().verdict = verdictOf(starts[i].ending, next);
  }
  return out;
}

// What a start may have chosen.
struct Candidate {
  Choice choice;
  Streaks streaks;
};

// The history as a life's starts read it: the entries after the kill, and where the window the launch
// read began. A start reads the newest kHistoryWindowBytes; a reload of the same life reads a window
// that begins no earlier than the launch's and holds at least the newest 7 KiB before it, so it is
// known only so far, and each window in between gives one candidate choice.
struct LifeHistory {
  std::vector<EntryLog::Entry> entries;
  std::vector<Recorded> starts;
  std::vector<size_t> life;  // indices in `starts` of this life's starts, in order
  int64_t launchFrom = std::numeric_limits<int64_t>::max();
  std::string boot;

  // The index in `starts` of the life's start `k`, or starts.size() when the history holds none.
  size_t indexOf(size_t k) const { return k < life.size() ? life[k] : starts.size(); }

  // The first start that the windows of start `k` may begin with, and the last.
  std::pair<size_t, size_t> windows(size_t k) const {
    auto firstFrom = [&](int64_t seq) {
      size_t i = 0;
      while (i < starts.size() && starts[i].seq < seq) ++i;
      return i;
    };
    size_t first = firstFrom(launchFrom);
    if (k == 0) return {first, first};
    int64_t before = k < life.size() ? starts[life[k]].seq : std::numeric_limits<int64_t>::max();
    size_t bytes = 0;
    int64_t held = before;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->seq >= before) continue;
      bytes += std::to_string(it->seq).size() + 18 + it->text.size() + 1;
      if (bytes > kHistoryWindowBytes - 1024) break;
      held = it->seq;
    }
    return {first, std::max(first, firstFrom(held))};
  }

  // What start `k` of the life may have chosen on `record`.
  std::vector<Candidate> choices(size_t k, const State& record) const {
    size_t at = indexOf(k);
    std::vector<PastStart> past = judged(starts, at, Following{k > 0, boot});
    return candidates(record, past, windows(k));
  }

  // What getCurrent may resolve with while start `k` runs: the running start has not ended.
  std::vector<std::optional<std::string>> currents(size_t k, const State& record) const {
    size_t at = indexOf(k);
    std::vector<PastStart> past = judged(starts, std::min(at + 1, starts.size()), std::nullopt);
    std::pair<size_t, size_t> range = windows(k);
    range.second = std::max(range.second, windows(life.size()).second);
    std::vector<std::optional<std::string>> out;
    for (const Candidate& c : candidates(record, past, range)) out.push_back(currentQuery(record, c.streaks));
    return out;
  }

  static std::vector<Candidate> candidates(const State& record, const std::vector<PastStart>& past,
                                           std::pair<size_t, size_t> range) {
    std::vector<Candidate> out;
    for (size_t from = range.first; from <= std::max(range.first, std::min(range.second, past.size())); ++from) {
      std::vector<PastStart> window(past.begin() + static_cast<std::ptrdiff_t>(std::min(from, past.size())),
                                    past.end());
      Streaks streaks = streaksOf(record, window);
      Candidate c{choose(record, streaks), streaks};
      if (std::none_of(out.begin(), out.end(),
                       [&](const Candidate& o) { return o.choice == c.choice && o.streaks == c.streaks; }))
        out.push_back(c);
    }
    return out;
  }
};

std::vector<State> cutsOf(const State& record, const std::vector<Candidate>& choices) {
  std::vector<State> out;
  for (const Candidate& c : choices) out.push_back(afterStart(record, c.choice));
  return out;
}

// One life of the shell, replayed from its log against the model.
struct Life {
  State done;               // after every operation that completed
  std::vector<State> cuts;  // after the operation in flight at the kill, as it may have gone
  std::string phase = "the launch, before its start";
  bool retryCountedByStart = false;  // the last completed write of "retry" was a counted start
  int starts = 0, countedStarts = 0, operations = 0;
  long ambiguous = 0;  // starts whose window of the history was not known, and mattered
  long failedByStreak = 0, lastResort = 0, noneKnownToWork = 0;
  std::vector<std::string> errors;
};

Life replay(const State& before, const std::vector<std::string>& lines, const std::string& documents,
            const LifeHistory& history) {
  Life life;
  life.done = before;
  // The launch's start is in flight from the first moment.
  std::vector<Candidate> pending = history.choices(0, before);
  life.cuts = cutsOf(before, pending);
  bool chosen = false;  // the start that runs has chosen: `pending` holds what it may have chosen
  size_t start = 0;     // the life's start that runs, or is in flight
  std::string running;
  const std::string bundlePrefix = "file://" + documents + "/bundles/";
  auto fail = [&](const std::string& line, const std::string& why) {
    life.errors.push_back(why + " (log line: \"" + line + "\")");
  };
  bool inStart = true;
  bool installRefused = false;
  // Keeps the candidates that `keep` allows; a line that none allows is an error.
  auto narrow = [&](const std::string& line, const std::string& why, auto keep) {
    std::vector<Candidate> kept;
    for (const Candidate& c : pending)
      if (keep(c)) kept.push_back(c);
    if (kept.empty() && !pending.empty()) {
      std::ostringstream all;
      for (const Candidate& c : pending) all << " " << c.choice;
      fail(line, why + "; the model's choices:" + all.str());
    }
    if (!kept.empty()) pending = kept;
  };
  for (const std::string& line : lines) {
    if (startsWith(line, "JsBundleUpdate: ")) {
      std::string text = line.substr(16);
      if (!inStart) {
        auto names = [&](const std::string& fragment) { return text.find(fragment) != std::string::npos; };
        auto quoted = [](const std::optional<std::string>& name) { return "\"" + name.value_or("(absent)") + "\""; };
        if (names("markCurrentWorking ignored")) {
          if (life.phase != "markCurrentWorking" || life.cuts.size() != 1 || !(life.cuts[0] == life.done))
            fail(line, "a working mark was ignored that the model says takes effect");
        } else if (names("markCurrentWorking from the old bundle ")) {
          if (life.phase != "markCurrentWorking" || !standsIn(life.done) || life.done.old != running)
            fail(line, "an old bundle's working mark that the model does not expect");
        } else if (startsWith(text, "the confirmed bundle ") && chosen) {
          narrow(line, "a streak that failed the current bundle, which the model does not see",
                 [&](const Candidate& c) {
                   return c.choice.failedByStreak &&
                          names(quoted(life.done.current) + " failed " + std::to_string(c.streaks.current) + " starts");
                 });
        } else if (names("as the last resort") && chosen) {
          narrow(line, "a last resort that the model does not see", [&](const Candidate& c) {
            return c.choice.role == Role::builtIn &&
                   names(quoted(life.done.old) + " failed " + std::to_string(c.streaks.old) + " starts");
          });
        } else if (startsWith(text, "no bundle is left that is known to work") && chosen) {
          narrow(line, "no bundle known to work, which the model does not see", [&](const Candidate& c) {
            return c.choice.noneKnownToWork &&
                   names(quoted(life.done.old) + " failed " + std::to_string(c.streaks.old) + " starts");
          });
        } else {
          fail(line, "an updater line outside a start that the model does not expect");
        }
        continue;
      }
      State seen = resetIfOtherVersion(life.done);
      auto expect = [&](const std::string& key, const std::string& want) {
        if (startsWith(text, key + "=") && text != key + "=" + want)
          fail(line, "the start should have logged " + key + "=" + want);
      };
      expect("binaryVersion", show(seen.binaryVersion));
      expect("current", show(seen.current));
      expect("old", show(seen.old));
      if (startsWith(text, "retry="))
        narrow(line, "a counter the model does not decide on",
               [&](const Candidate& c) { return text == "retry=" + std::to_string(c.choice.retry); });
      if (startsWith(text, "currentFailed="))
        narrow(line, "a failure the model does not see", [&](const Candidate& c) {
          return text == std::string("currentFailed=") + (c.choice.retry > 1 ? "1" : "0");
        });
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
        std::vector<Candidate> offered = pending;
        narrow(line, "the start chose another bundle", [&](const Candidate& c) { return c.choice.name == running; });
        life.ambiguous += std::any_of(offered.begin(), offered.end(),
                                      [&](const Candidate& c) { return !(c.choice == offered[0].choice); });
        const Choice& choice = pending.front().choice;
        life.failedByStreak += choice.failedByStreak;
        life.lastResort += choice.role == Role::builtIn;
        life.noneKnownToWork += choice.noneKnownToWork;
        life.done = afterStart(life.done, choice);
        life.cuts.clear();
        life.phase = "between operations";
        life.retryCountedByStart = choice.counted;
        ++life.starts;
        life.countedStarts += choice.counted;
        chosen = true;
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
        life.cuts = {afterWorkingMark(life.done, running)};
      } else if (method == "setNewBundle") {
        std::optional<State> installed = afterInstall(life.done, rest);
        installRefused = !installed;
        life.cuts = {installed.value_or(life.done)};
      } else if (method == "reloadApp") {
        // The reload's start may follow at any moment; the start it makes is what is in flight.
        life.phase = "a reload, before its start";
        pending = history.choices(++start, life.done);
        life.cuts = cutsOf(life.done, pending);
        chosen = false;
        inStart = true;
      } else {
        life.cuts = {life.done};
      }
    } else if (verb == "end" && method == "reloadApp") {
      // A settlement after the reload has torn the start down is dropped; the start ends the reload.
    } else if (verb == "end" && life.cuts.size() == 1) {
      if (method == "getCurrent") {
        std::vector<std::optional<std::string>> allowed = history.currents(start, life.done);
        if (std::none_of(allowed.begin(), allowed.end(), [&](auto& v) { return rest == v.value_or("undefined"); }))
          fail(line, "getCurrent disagrees with the model");
      }
      if (method == "getCurrentFailed" && rest != failedQuery(life.done).value_or("undefined"))
        fail(line, "getCurrentFailed disagrees with the model");
      if (method == "setNewBundle" && (rest == "ok") == installRefused)
        fail(line,
             installRefused ? "an install the model refuses succeeded" : "an install the model allows was refused");
      if (life.cuts[0].retry != life.done.retry) life.retryCountedByStart = false;
      life.done = life.cuts[0];
      life.cuts.clear();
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
  long ambiguous = 0, failedByStreak = 0, lastResort = 0, noneKnownToWork = 0;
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
  const std::string boot = currentBoot();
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

    // The window of the history that the launch's start reads: nothing writes it until then.
    const std::string historyPath = container_.container() + "/Library/Preferences/startHistory";
    LifeHistory history;
    history.boot = boot;
    for (const EntryLog::Entry& e : EntryLog::readNewest(historyPath, kHistoryWindowBytes).entries)
      history.launchFrom = std::min(history.launchFrom, e.seq);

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

    EntryLog::Contents historyRead = EntryLog::read(historyPath);
    history.entries = std::move(historyRead.entries);
    std::string historyError = historyRead.status.message();
    history.starts = recordedStarts(history.entries);
    for (size_t i = 0; i < history.starts.size(); ++i)
      if (history.starts[i].pid == shell.pid()) history.life.push_back(i);
    Life life = replay(record, lines, container_.documents(), history);
    f.ambiguous += life.ambiguous;
    f.failedByStreak += life.failedByStreak;
    f.lastResort += life.lastResort;
    f.noneKnownToWork += life.noneKnownToWork;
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
        return stored.*member == life.done.*member ||
               std::any_of(life.cuts.begin(), life.cuts.end(),
                           [&](const State& c) { return stored.*member == c.*member; });
      };
      bool keysHold = keyHolds(&BundleRecord::binaryVersion) && keyHolds(&BundleRecord::current) &&
                      keyHolds(&BundleRecord::old) && keyHolds(&BundleRecord::retry) && keyHolds(&State::fallbackFor) &&
                      keyHolds(&State::fallbackRetry);
      if (!keysHold) {
        ++f.wrongKeys;
        if (!keyHolds(&BundleRecord::retry) && life.retryCountedByStart) ++f.lostStarts;
        std::ostringstream why;
        why << "the store holds " << stored << "; the completed operations left " << life.done;
        for (const State& c : life.cuts) why << " and the one cut short would have left " << c;
        errors.push_back(why.str());
      }
      bool inStart = life.phase == "the launch, before its start" || life.phase == "a reload, before its start";
      if (inStart && !(stored == life.done)) ++f.writesLandedInStart;
      if (inStart && !isCurrentVersion(life.done)) ++f.inReset;
      // What the next start makes of the record, with the history as it reads it now.
      std::vector<PastStart> past;
      {
        int64_t from = std::numeric_limits<int64_t>::max();
        for (const EntryLog::Entry& e : EntryLog::readNewest(historyPath, kHistoryWindowBytes).entries)
          from = std::min(from, e.seq);
        std::vector<PastStart> all = judged(history.starts, history.starts.size(), Following{false, boot});
        for (size_t i = 0; i < all.size(); ++i)
          if (history.starts[i].seq >= from) past.push_back(all[i]);
      }
      auto nextStart = [&](const State& r) { return choose(r, streaksOf(r, past)); };
      Choice next = nextStart(stored), before = nextStart(life.done);
      std::vector<Choice> after;
      for (const State& c : life.cuts) after.push_back(nextStart(c));
      bool named = next.name == before.name ||
                   std::any_of(after.begin(), after.end(), [&](const Choice& a) { return next.name == a.name; });
      bool uncountedAllowed =
          next == before || std::any_of(after.begin(), after.end(), [&](const Choice& a) { return next == a; });
      if (!named || (!next.counted && !uncountedAllowed)) {
        ++f.unsafe;
        std::ostringstream why;
        why << "after the kill the next start runs " << next << " from " << stored
            << "; before the cut operation it would run " << before;
        for (const Choice& a : after) why << ", after it " << a;
        errors.push_back(why.str());
      }
    }
    // The start history: every start that logged its choice is in it, whole, after the kill.
    {
      long recorded = static_cast<long>(history.life.size());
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
  std::printf(
      "kill test: by the start history, %ld starts failed a confirmed bundle, %ld ran the last resort, %ld ran the "
      "old bundle with none known to work; %ld reloads read a window of it that mattered and was not known\n",
      f.failedByStreak, f.lastResort, f.noneKnownToWork, f.ambiguous);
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
