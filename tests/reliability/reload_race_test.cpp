// A reload raced by the start it ends. A bundle asks for a reload and, without waiting for it, writes
// the record: it installs another bundle (setNewBundle) or marks itself working (markCurrentWorking).
// The module calls a start queued before its reload must have finished before the next start reads
// and counts the record, so that nothing of the ended start writes after the next start has chosen.
//
// Each trial runs the real shell in one container on a record that puts the racer in place, on trial
// or confirmed, and lets it make one such reload; the shell is ended once the start after the reload
// runs. From the shell's log ("JsBundleUpdate: current=", "retry=", "currentFailed=", "using=") and the
// record at the end, every trial must show that
// - the record ends as the last start left it: what that start read, with its count (the stored retry
//   one up) when it was counted, and nothing written over it;
// - no start judged a bundle failed before two counted starts had run it;
// - a working mark that resolved is not overwritten by a count.
//
// TAVREL_RACE_TRIALS sets the number of trials (default 200).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

constexpr const char* kRunsAfterTheReload = " runs after the reload";
constexpr const char* kMarkSettled =
    "Tavrel: JsBundleUpdateModule.markCurrentWorking settled after its start was torn down; dropped";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// What one start logged of its choice.
struct Start {
  std::string current, old;
  int64_t retry = BundleRecord::kAbsent;
  bool failed = false;
  std::string ran;  // the bundle's name, "(built-in)" for the package's own
};

std::vector<Start> startsIn(const std::vector<std::string>& lines) {
  const std::string tag = "JsBundleUpdate: ";
  std::vector<Start> starts;
  Start start;
  for (const std::string& line : lines) {
    if (!startsWith(line, tag)) continue;
    std::string text = line.substr(tag.size());
    if (startsWith(text, "current=")) start.current = text.substr(8);
    if (startsWith(text, "old=")) start.old = text.substr(4);
    if (startsWith(text, "retry=")) start.retry = std::strtoll(text.c_str() + 6, nullptr, 10);
    if (startsWith(text, "currentFailed=")) start.failed = text == "currentFailed=1";
    if (startsWith(text, "using=")) {
      // file://.../Documents/bundles/<name>/index.ios.bundle, or null for the built-in bundle
      std::string location = text.substr(6);
      const std::string file = "/index.ios.bundle";
      size_t end = location.size() - std::min(location.size(), file.size());
      size_t slash = location.rfind('/', end - 1);
      start.ran =
          location == "null" || location.compare(end, std::string::npos, file) != 0 || slash == std::string::npos
              ? "(built-in)"
              : location.substr(slash + 1, end - slash - 1);
      starts.push_back(start);
      start = Start{};
    }
  }
  return starts;
}

struct Trial {
  const char* racer;  // "A" installs "victim", "B" marks itself working
  int64_t retry;      // the racer's retry in the record before the launch
};

struct Figures {
  long trials = 0, lostCounts = 0, writtenOver = 0, earlyFailures = 0, overwrittenMarks = 0, other = 0;
  long marksResolved = 0;
  std::map<std::string, long> secondStartRan;
};

class ReloadRace : public ::testing::Test {
 protected:
  void SetUp() override {
    putRacer("A", "setNewBundle", "\"victim\"");
    putRacer("B", "markCurrentWorking", "");
    putRacer("victim", "", "");
    putRacer("base", "", "");
  }

  void putRacer(const std::string& name, const std::string& then, const std::string& argument) {
    std::string racer =
        TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/reload_racer.js");
    std::string line = "const racer = { name: \"" + name + "\"" + (then.empty() ? "" : ", then: \"" + then + "\"") +
                       (argument.empty() ? "" : ", argument: " + argument) + " };\n";
    TempContainer::writeFile(container_.documents() + "/bundles/" + name + "/index.ios.bundle", line + racer);
  }

  TempContainer container_;
};

TEST_F(ReloadRace, NothingTheEndedStartQueuedWritesAfterTheNextStartHasChosen) {
  const char* given = std::getenv("TAVREL_RACE_TRIALS");
  const long trials = given && *given ? std::strtol(given, nullptr, 10) : 200;
  const Trial kinds[] = {{"A", -1}, {"A", 0}, {"A", 1}, {"B", 0}, {"B", 1}};
  Figures f;
  int failuresShown = 0;
  for (long trial = 0; trial < trials; ++trial) {
    const Trial& kind = kinds[trial % std::size(kinds)];
    const BundleRecord before = BundleRecord::installed(kind.racer, "base", kind.retry);
    before.store();

    // The link makes launch options, which only the first start sees: the racer races once.
    ShellProcess shell({TavrelExecutable(), "tavrel://race"});
    bool ran = shell.waitForLine(kRunsAfterTheReload, 20000);
    shell.signal(SIGTERM);
    int status = shell.wait();
    std::vector<std::string> lines = shell.lines();
    BundleRecord after = BundleRecord::stored();
    ++f.trials;

    std::vector<std::string> errors;
    std::vector<Start> starts = startsIn(lines);
    if (!ran || status != 0 || starts.size() != 2) {
      ++f.other;
      errors.push_back("expected two starts and a clean end, found " + std::to_string(starts.size()) +
                       " starts and status " + std::to_string(status));
    }
    if (starts.size() == 2) {
      const Start& last = starts[1];
      ++f.secondStartRan[last.ran];
      std::ostringstream record;
      record << after;
      // Nothing writes after the last start has chosen: the record ends as it read it, with its count.
      bool counted = last.retry != -1;
      if (counted && after.retry != last.retry + 1) {
        ++f.lostCounts;
        errors.push_back("the last start counted " + last.current + " at retry " + std::to_string(last.retry) +
                         ", but the record ends as " + record.str());
      } else if (after.current != last.current || after.old != last.old || (!counted && after.retry != -1)) {
        ++f.writtenOver;
        errors.push_back("the last start read current=" + last.current + " old=" + last.old +
                         " retry=" + std::to_string(last.retry) + " and ran " + last.ran + ", but the record ends as " +
                         record.str());
      }
      // A bundle is judged failed only after two counted starts ran it.
      std::map<std::string, int64_t> countedRuns{{before.current.value_or(""), kind.retry < 0 ? 0 : kind.retry}};
      for (const Start& start : starts) {
        if (start.failed && countedRuns[start.current] < 2) {
          ++f.earlyFailures;
          errors.push_back("a start judged " + start.current + " failed after " +
                           std::to_string(countedRuns[start.current]) + " counted starts had run it");
        }
        if (start.retry != -1 && start.ran == start.current) ++countedRuns[start.ran];
      }
      if (after.retry > 1 && after.current && countedRuns[*after.current] < 2) {
        ++f.earlyFailures;
        errors.push_back("the record ends judging " + *after.current + " failed after " +
                         std::to_string(countedRuns[*after.current]) + " counted starts had run it: " + record.str());
      }
    }
    // A working mark that resolved is not overwritten by a count.
    bool markResolved = false, markIgnored = false;
    for (const std::string& line : lines) {
      markResolved |= line == kMarkSettled;
      markIgnored |= line.find("markCurrentWorking ignored") != std::string::npos;
    }
    if (markResolved && !markIgnored) {
      ++f.marksResolved;
      if (after.retry != -1) {
        ++f.overwrittenMarks;
        std::ostringstream why;
        why << "the working mark resolved, but the record ends as " << after;
        errors.push_back(why.str());
      }
    }
    if (!errors.empty() && failuresShown++ < 5) {
      std::ostringstream all;
      for (const std::string& e : errors) all << "\n  " << e;
      ADD_FAILURE() << "trial " << trial << " (racer " << kind.racer << " at retry " << kind.retry << "):" << all.str()
                    << "\nlog:\n"
                    << shell.output();
    }
  }

  std::printf(
      "reload race: %ld trials, %ld lost counts, %ld records written after the last start chose, %ld early "
      "failures, %ld of %ld resolved working marks overwritten, %ld trials that went otherwise\n",
      f.trials, f.lostCounts, f.writtenOver, f.earlyFailures, f.overwrittenMarks, f.marksResolved, f.other);
  for (const auto& [name, n] : f.secondStartRan)
    std::printf("reload race: %5ld starts after the reload ran %s\n", n, name.c_str());
  EXPECT_EQ(f.lostCounts, 0);
  EXPECT_EQ(f.writtenOver, 0);
  EXPECT_EQ(f.earlyFailures, 0);
  EXPECT_EQ(f.overwrittenMarks, 0);
  EXPECT_EQ(f.other, 0);
  // The marks must have resolved in the trials made for them, or the figures above prove nothing.
  EXPECT_GT(f.marksResolved, 0);
}

}  // namespace
