// A store that cannot be written: a read-only store file, a read-only Preferences folder, a full disk
// (a file-size limit on the shell's process at the store's present size, with SIGXFSZ ignored, so that a
// write that needs room fails as it would on a full disk). The real shell still starts and runs a
// bundle: not the current one on trial, whose start cannot be counted, but the old one; the guarded
// module methods reject with their codes and the store's reason; and once the fault is gone the record
// is as it was and the next start writes again.
//
// Each fault meets the store in two states: as the shell leaves it (its journal files beside it), and
// after a clean close by another program, such as the sqlite3 tool, which removes them. Without them
// SQLite cannot even read a store it may not write, so the shell runs its built-in bundle.
//
// Read-only is a read-only bind mount in a mount namespace of the shell's own, which holds for root
// too (root ignores permission bits); where mount namespaces cannot be made, those cases are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/ns_url.h"
#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDone = "store probe: done";

enum class Fault { readOnlyFile, readOnlyFolder, fullDisk };

struct UnwritableCase {
  std::string name;
  Fault fault;
  bool cleanClose;   // the journal files were removed by another program's clean close
  std::string runs;  // the probe that runs: "A", "B" or "built-in"
  // What each guarded method answers, as the probe logs it; "<store>" stands for the store's path and
  // "<any>" for any text (which step fails first, a read, a write or the commit, is the store's business).
  std::map<std::string, std::string> outcomes;
};
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

std::string rejected(const std::string& method, const std::string& reason) {
  return "rejected code=[%@: ERROR, " + method + ", ] message=[" + reason + "]";
}
// The reason of a store that could not write, or could not read, for `cause`.
std::string cannotWrite(const std::string& cause) { return "could not <any> <store>: " + cause + "<any>"; }
std::string cannotRead(const std::string& cause) { return "could not <any> <store>: " + cause; }

// Reads work, writes fail: B's start cannot be counted, so A runs; A is not the current bundle, so its
// working mark is ignored without a write, and setNewBundle rejects.
std::map<std::string, std::string> writesRejected(const std::string& cause) {
  return {{"getCurrent", "resolved B"},
          {"getCurrentFailed", "resolved undefined"},
          {"markCurrentWorking", "resolved undefined"},
          {"setNewBundle", rejected("setNewBundle", cannotWrite(cause))}};
}
// Nothing can be read: every method rejects at its first read.
std::map<std::string, std::string> readsRejected(const std::string& cause) {
  return {{"getCurrent", rejected("getCurrent", cannotRead(cause))},
          {"getCurrentFailed", rejected("getCurrentFailed", cannotRead(cause))},
          {"markCurrentWorking", rejected("markCurrentWorking", cannotRead(cause))},
          {"setNewBundle", rejected("setNewBundle", cannotRead(cause))}};
}

std::string probe(const std::string& name) {
  return "const probeName = \"" + name + "\";\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/store_probe.js");
}

// The probe line `expected` stands for, as a pattern: every character literal but the placeholders.
std::regex outcomePattern(const std::string& expected, const std::string& store) {
  auto literal = [](const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
  };
  std::string pattern;
  for (size_t at = 0; at < expected.size();) {
    size_t next = expected.find('<', at);
    if (next == std::string::npos) next = expected.size();
    pattern += literal(expected.substr(at, next - at));
    if (next == expected.size()) break;
    if (expected.compare(next, 7, "<store>") == 0) {
      pattern += literal(store);
      at = next + 7;
    } else if (expected.compare(next, 5, "<any>") == 0) {
      pattern += ".*";
      at = next + 5;
    } else {
      pattern += "<";
      at = next + 1;
    }
  }
  return std::regex(pattern);
}

// Writes the record as another program would, and closes cleanly: the journal files go with the close.
void storeAndCloseCleanly(const std::string& path, const BundleRecord& r) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
      "INSERT INTO settings VALUES('binaryVersion', '" +
      *r.binaryVersion + "'), ('current', '" + *r.current + "'), ('old', '" + *r.old + "'), ('retry', " +
      std::to_string(r.retry) + ");";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(fs::exists(path + "-wal"));
  ASSERT_FALSE(fs::exists(path + "-shm"));
}

class UnwritableStore : public ::testing::TestWithParam<UnwritableCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"A", "B"})
      TempContainer::writeFile(container_.documents() + "/bundles/" + name + "/index.ios.bundle", probe(name));
    // A package of its own, so that whichever bundle runs reports what the module answers.
    std::string package = container_.dataHome() + "/Probe.app";
    fs::create_directories(package);
    fs::copy_file(TavrelExecutable(), package + "/Tavrel");
    TempContainer::writeFile(package + "/main.jsbundle", probe("built-in"));
    executable_ = package + "/Tavrel";
  }

  std::string preferences() const { return container_.container() + "/Library/Preferences"; }

  // The command that runs the shell with `fault` in force, or nothing (with the reason) when this
  // machine cannot make the fault.
  std::optional<std::vector<std::string>> faulty(Fault fault, std::string& why) {
    if (fault == Fault::fullDisk) {
      // No file may grow past the store's present end.
      uintmax_t limit = 0;
      for (const char* suffix : {"", "-wal"})
        if (fs::exists(container_.storePath() + suffix))
          limit = std::max(limit, fs::file_size(container_.storePath() + suffix));
      if (limit < 8192) {
        why = "the store is too small to leave room for the shell's log under its size: " + std::to_string(limit);
        return std::nullopt;
      }
      return std::vector<std::string>{"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=\"$1\" -- \"$0\"",
                                      executable_, std::to_string(limit)};
    }
    std::string target = fault == Fault::readOnlyFile ? container_.storePath() : preferences();
    std::vector<std::string> command = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) command.push_back("--map-root-user");
    command.insert(command.end(),
                   {"/bin/sh", "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && exec \"$0\"",
                    "/bin/true", target});
    std::string output;
    if (RunToEnd(command, &output) != 0) {
      why = "no read-only bind mount in a mount namespace here: " + output;
      return std::nullopt;
    }
    command[command.size() - 2] = executable_;
    return command;
  }

  TempContainer container_;
  std::string executable_;
};

TEST_P(UnwritableStore, TheShellRunsTheMethodsRejectAndNothingIsLostOnceItIsWritableAgain) {
  const UnwritableCase& c = GetParam();
  // B is on trial: its second start is due, and counting it is a write.
  const BundleRecord before = BundleRecord::installed("B", "A", 1);
  if (c.cleanClose) {
    storeAndCloseCleanly(container_.storePath(), before);
  } else {
    before.store();
  }
  std::string why;
  std::optional<std::vector<std::string>> command = faulty(c.fault, why);
  if (!command) GTEST_SKIP() << why;

  {
    ShellProcess shell(*command);
    ASSERT_TRUE(shell.waitForLine(kDone)) << shell.output();
    EXPECT_EQ(shell.linesWith("store probe: running as "),
              std::vector<std::string>{"store probe: running as " + c.runs})
        << shell.output();
    // The start could not be counted, and the shell said why, in one line.
    std::vector<std::string> why =
        shell.linesWith(c.runs == "A" ? "JsBundleUpdate: this start could not be counted (could not "
                                      : "JsBundleUpdate: settings error=could not ");
    EXPECT_EQ(why.size(), 1u) << shell.output();
    if (c.runs == "A") {
      EXPECT_TRUE(shell.linesWith("JsBundleUpdate: settings error=").empty()) << shell.output();
      EXPECT_EQ(shell.linesWith("JsBundleUpdate: using=").size(), 1u) << shell.output();
      EXPECT_NE(shell.output().find(
                    "JsBundleUpdate: using=" +
                    NSURL::fileURLWithPath(container_.documents() + "/bundles/A/index.ios.bundle").absoluteString()),
                std::string::npos)
          << shell.output();
    }
    for (const auto& [method, outcome] : c.outcomes) {
      std::vector<std::string> lines = shell.linesWith("store probe: " + method + " ");
      ASSERT_EQ(lines.size(), 1u) << method << ":\n" << shell.output();
      EXPECT_TRUE(
          std::regex_match(lines[0], outcomePattern("store probe: " + method + " " + outcome, container_.storePath())))
          << lines[0] << "\n  expected: " << outcome;
    }
    // setNewBundle also logs the reason it rejects with.
    std::string setNewBundle = shell.linesWith("store probe: setNewBundle ")[0];
    std::string reason = setNewBundle.substr(setNewBundle.find("message=[") + 9);
    EXPECT_EQ(shell.linesWith("JsBundleUpdate: setNewBundle error="),
              std::vector<std::string>{"JsBundleUpdate: setNewBundle error=" + reason.substr(0, reason.size() - 1)})
        << shell.output();
    shell.signal(SIGTERM);
    EXPECT_EQ(shell.wait(), 0) << shell.output();
  }

  // The fault is gone: the record is the one from before, whole, and nothing was set aside as damaged.
  EXPECT_EQ(BundleRecord::stored(), before);
  for (const auto& entry : fs::directory_iterator(preferences()))
    EXPECT_EQ(entry.path().filename().string().find(".damaged"), std::string::npos) << entry.path();

  // The next start counts, runs B, and every write goes through.
  ShellProcess shell({executable_});
  ASSERT_TRUE(shell.waitForLine(kDone)) << shell.output();
  EXPECT_EQ(shell.linesWith("store probe: running as B").size(), 1u) << shell.output();
  EXPECT_EQ(shell.linesWith("store probe: markCurrentWorking resolved undefined").size(), 1u) << shell.output();
  EXPECT_EQ(shell.linesWith("store probe: setNewBundle resolved undefined").size(), 1u) << shell.output();
  EXPECT_TRUE(shell.linesWith("JsBundleUpdate: settings error").empty()) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("next", "B", 0));
}

const std::string kReadOnly = "attempt to write a readonly database";

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableStore,
    ::testing::Values(
        UnwritableCase{"ReadOnlyFile", Fault::readOnlyFile, false, "A", writesRejected(kReadOnly)},
        UnwritableCase{"ReadOnlyFolder", Fault::readOnlyFolder, false, "A", writesRejected(kReadOnly)},
        UnwritableCase{"FullDisk", Fault::fullDisk, false, "A", writesRejected("disk I/O error")},
        UnwritableCase{"ReadOnlyFileAfterACleanClose", Fault::readOnlyFile, true, "A", writesRejected(kReadOnly)},
        UnwritableCase{"ReadOnlyFolderAfterACleanClose", Fault::readOnlyFolder, true, "built-in",
                       readsRejected("unable to open database file")},
        UnwritableCase{"FullDiskAfterACleanClose", Fault::fullDisk, true, "built-in", readsRejected("disk I/O error")}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) { return info.param.name; });

}  // namespace
