// tavrel-device status over a real store in a temporary container: the state in each kind of record,
// the bundle the next start runs (checked against what the real shell then runs), the listing of
// Documents/bundles/, a running shell, a store whose folder takes no new file, and that the store is
// only ever read and nothing in the container is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "tests/support/bundle_record.h"
#include "tests/support/printable.h"
#include "tests/support/shell_process.h"
#include "tests/tools/devtool_support.h"

namespace {

using R = BundleRecord;
constexpr int64_t kAbsent = BundleRecord::kAbsent;

// Where the next start's bundle is: the built-in one, none, or the downloaded bundle of that name.
const std::string kBuiltIn = "(built-in)";
const std::string kNone = "(none)";

struct StateCase {
  const char* title;
  std::optional<BundleRecord> record;  // nothing: no store at all
  std::vector<std::string> installed;  // bundle folders in Documents/bundles/
  const char* state;                   // the JSON code
  const char* stateText;               // the start of the state in words
  const char* runs;                    // built-in, current or old
  std::optional<std::string> bundle;   // the name chosen
  std::string location;                // kBuiltIn, kNone or a downloaded bundle's name
  bool exists;
  const char* because;               // a part of the reason
  const char* problem;               // a part of what happens instead, or nullptr
  const char* storeBytes = nullptr;  // instead of a record: the store's file holds these bytes
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.title; }

const StateCase kStates[] = {
    {.title = "NoStore",
     .record = std::nullopt,
     .installed = {},
     .state = "first-launch",
     .stateText = "first launch: the next start resets the record and runs the built-in bundle",
     .runs = "built-in",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "there is no store yet",
     .problem = nullptr},
    {.title = "OtherBinaryVersion",
     .record = R{"0.9", "B", "A", -1},
     .installed = {"A", "B"},
     .state = "first-launch",
     .stateText = "first launch: the record was written under binary version \"0.9\", this shell is 1.0.0",
     .runs = "built-in",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "binary version \"0.9\" is not 1.0.0",
     .problem = nullptr},
    {.title = "UnreadableStore",
     .record = std::nullopt,
     .installed = {"A", "B"},
     .state = "first-launch",
     .stateText = "first launch: the store is not readable (file is not a database); the next start sets it aside",
     .runs = "built-in",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "the store is not readable: file is not a database",
     .problem = nullptr,
     .storeBytes = "these bytes are no database"},
    {.title = "NoBinaryVersion",
     .record = R{std::nullopt, "B", "A", 1},
     .installed = {"A", "B"},
     .state = "first-launch",
     .stateText = "first launch: the next start resets the record",
     .runs = "built-in",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "the record holds no binary version",
     .problem = nullptr},
    {.title = "Working",
     .record = R::installed("B", "A", -1),
     .installed = {"A", "B"},
     .state = "working",
     .stateText = "working",
     .runs = "current",
     .bundle = "B",
     .location = "B",
     .exists = true,
     .because = "retry -1 is the working mark",
     .problem = nullptr},
    {.title = "BuiltInWorking",
     .record = R::installed("default", "default", -1),
     .installed = {},
     .state = "working",
     .stateText = "working",
     .runs = "current",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "not counted",
     .problem = nullptr},
    {.title = "InstalledNotStarted",
     .record = R::installed("B", "A", 0),
     .installed = {"A", "B"},
     .state = "on-trial",
     .stateText = "on trial, not started yet: start 1 of 2 comes next",
     .runs = "current",
     .bundle = "B",
     .location = "B",
     .exists = true,
     .because = "the start is counted (retry 1)",
     .problem = nullptr},
    {.title = "OneStartCounted",
     .record = R::installed("B", "A", 1),
     .installed = {"A", "B"},
     .state = "on-trial",
     .stateText = "on trial, start 1 of 2 counted: start 2 of 2 comes next",
     .runs = "current",
     .bundle = "B",
     .location = "B",
     .exists = true,
     .because = "the start after it runs the old bundle \"A\"",
     .problem = nullptr},
    {.title = "RetryMissingReadsAsZero",
     .record = R::installed("B", "A", kAbsent),
     .installed = {"A", "B"},
     .state = "on-trial",
     .stateText = "on trial, not started yet",
     .runs = "current",
     .bundle = "B",
     .location = "B",
     .exists = true,
     .because = "retry 0 is not above 1",
     .problem = nullptr},
    {.title = "Failed",
     .record = R::installed("B", "A", 2),
     .installed = {"A", "B"},
     .state = "failed",
     .stateText = "failed, the old bundle runs instead",
     .runs = "old",
     .bundle = "A",
     .location = "A",
     .exists = true,
     .because = "the current bundle \"B\" has failed",
     .problem = nullptr},
    {.title = "FailedLongAgo",
     .record = R::installed("B", "A", 9),
     .installed = {"A", "B"},
     .state = "failed",
     .stateText = "failed, the old bundle runs instead",
     .runs = "old",
     .bundle = "A",
     .location = "A",
     .exists = true,
     .because = "the start is counted (retry 10)",
     .problem = nullptr},
    {.title = "FailedOverTheBuiltIn",
     .record = R::installed("B", "default", 2),
     .installed = {"B"},
     .state = "failed",
     .stateText = "failed, the old bundle runs instead",
     .runs = "old",
     .bundle = "default",
     .location = kBuiltIn,
     .exists = true,
     .because = "retry 2 is above 1",
     .problem = nullptr},
    {.title = "NoCurrentName",
     .record = R::installed(std::nullopt, "A", -1),
     .installed = {"A"},
     .state = "working",
     .stateText = "working",
     .runs = "current",
     .bundle = std::nullopt,
     .location = kBuiltIn,
     .exists = true,
     .because = "no name is stored under \"current\"",
     .problem = nullptr},
    {.title = "NameFormsNoLocation",
     .record = R::installed("../x", "A", 0),
     .installed = {"A"},
     .state = "on-trial",
     .stateText = "on trial",
     .runs = "current",
     .bundle = "../x",
     .location = kNone,
     .exists = false,
     .because = "retry 0",
     .problem = "forms no location (it holds a \"/\")"},
    {.title = "BundleFileMissing",
     .record = R::installed("B", "A", -1),
     .installed = {"A"},
     .state = "working",
     .stateText = "working",
     .runs = "current",
     .bundle = "B",
     .location = "B",
     .exists = false,
     .because = "the working mark",
     .problem = "the file is missing"},
};

class StatusState : public ::testing::TestWithParam<StateCase> {
 protected:
  void SetUp() override {
    const StateCase& c = GetParam();
    if (c.record) c.record->store();
    if (c.storeBytes) TempContainer::writeFile(container_.storePath(), c.storeBytes);
    for (const std::string& name : c.installed)
      MakeBundleFolder(container_.documents() + "/bundles/" + name, ProbeScript(name, "silent"));
  }

  std::string expectedLocation() const {
    const std::string& l = GetParam().location;
    if (l == kBuiltIn) return BuiltInBundleURL();
    if (l == kNone) return "";
    return DownloadedBundleURL(container_, l);
  }

  // The record as it was seeded, or no store file at all: status only reads.
  void expectStoreUntouched() const {
    const StateCase& c = GetParam();
    if (c.storeBytes) {
      EXPECT_EQ(TempContainer::readFile(container_.storePath()), c.storeBytes);
      return;
    }
    if (!c.record) {
      EXPECT_FALSE(std::filesystem::exists(container_.storePath())) << "status made a store";
      return;
    }
    EXPECT_EQ(BundleRecord::stored(), *c.record);
  }

  TempContainer container_;
};

TEST_P(StatusState, JsonNamesTheStateAndTheNextStartsBundle) {
  const StateCase& c = GetParam();
  ToolRun run = Tool({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(JsonMember(run.output, "state"), std::string("\"state\": \"") + c.state + "\"") << run.output;
  EXPECT_EQ(JsonMember(run.output, "stateText").rfind("\"stateText\": \"" + Printable(c.stateText), 0), 0u)
      << run.output;
  std::string next = JsonMember(run.output, "next");
  EXPECT_NE(next.find(std::string("\n    \"runs\": \"") + c.runs + "\",\n"), std::string::npos) << next;
  std::string bundle = c.bundle ? "\"" + *c.bundle + "\"" : "null";
  EXPECT_NE(next.find("\n    \"bundle\": " + bundle + ",\n"), std::string::npos) << next;
  EXPECT_NE(next.find(std::string("\n    \"builtIn\": ") + (c.location == kBuiltIn ? "true" : "false") + ",\n"),
            std::string::npos)
      << next;
  std::string location = expectedLocation().empty() ? "null" : "\"" + expectedLocation() + "\"";
  EXPECT_NE(next.find("\n    \"location\": " + location + ",\n"), std::string::npos) << next;
  EXPECT_NE(next.find(std::string("\n    \"exists\": ") + (c.exists ? "true" : "false") + ",\n"), std::string::npos)
      << next;
  EXPECT_NE(next.find(Printable(c.because)), std::string::npos) << next;
  if (c.problem)
    EXPECT_NE(next.find(Printable(c.problem)), std::string::npos) << next;
  else
    EXPECT_NE(next.find("\n    \"problem\": null\n"), std::string::npos) << next;
  EXPECT_NE(
      JsonMember(run.output, "store").find(std::string("\"exists\": ") + (c.record || c.storeBytes ? "true" : "false")),
      std::string::npos)
      << run.output;
  expectStoreUntouched();
}

TEST_P(StatusState, TextSaysTheSame) {
  const StateCase& c = GetParam();
  ToolRun run = Tool({"status"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("\nState:      ") + c.stateText), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Container:  " + container_.container() + "\n"), std::string::npos) << run.output;
  std::string location = expectedLocation().empty() ? "none" : expectedLocation();
  EXPECT_NE(run.output.find("\n  location: " + location + "\n"), std::string::npos) << run.output;
  if (!expectedLocation().empty()) {
    EXPECT_NE(run.output.find(std::string("\n  file:     ") + (c.exists ? "present" : "missing") + "\n"),
              std::string::npos)
        << run.output;
  }
  size_t at = run.output.find("\nNext start: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  std::string nextLine = run.output.substr(at + 13, run.output.find('\n', at + 1) - at - 13);
  if (std::string(c.state) == "first-launch") {
    EXPECT_EQ(nextLine, "resets the record, then runs the built-in bundle");
  } else if (!c.bundle) {
    EXPECT_EQ(nextLine, "runs the built-in bundle, as no name is stored under \"current\"");
  } else {
    std::string who = c.location == kBuiltIn ? "the built-in bundle" : "\"" + *c.bundle + "\"";
    EXPECT_EQ(nextLine.rfind("runs " + who + " (" + c.runs + ")", 0), 0u) << nextLine;
  }
  EXPECT_NE(run.output.find(c.because), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("\n  so:       ") != std::string::npos, c.problem != nullptr) << run.output;
  if (c.record && c.record->binaryVersion == "1.0.0" && c.record->current) {
    EXPECT_NE(run.output.find("Record:     binaryVersion=1.0.0 current=" + *c.record->current + " "), std::string::npos)
        << run.output;
  }
  expectStoreUntouched();
}

// The real shell, started on the container as it is, does what status said it would: the comparison is
// with the tool's own answer, so that the two cannot drift apart.
void ExpectTheShellRunsWhatStatusSays() {
  ToolRun run = Tool({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::string next = JsonMember(run.output, "next");
  auto member = [&](const std::string& key) {
    size_t at = next.find("\n    \"" + key + "\": ");
    if (at == std::string::npos) return std::string("(missing)");
    at += key.size() + 9;
    std::string value = next.substr(at, next.find('\n', at) - at);
    if (!value.empty() && value.back() == ',') value.pop_back();
    return value;
  };
  bool failed = JsonMember(run.output, "state") == "\"state\": \"failed\"";

  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine(member("location") == "null" ? "forms no location" : "JsBundleUpdate: using="))
      << run.output << shell.output();
  shell.signal(SIGKILL);
  shell.wait();
  EXPECT_EQ(!shell.linesWith("Binary version changed, resetting settings").empty(), member("resets") == "true")
      << run.output << shell.output();
  EXPECT_EQ(!shell.linesWith("JsBundleUpdate: currentFailed=1").empty(), failed) << run.output << shell.output();
  std::vector<std::string> using_ = shell.linesWith("JsBundleUpdate: using=");
  if (member("location") == "null") {
    EXPECT_TRUE(using_.empty()) << shell.output();
  } else if (member("builtIn") == "true") {
    EXPECT_EQ(using_, std::vector<std::string>{"JsBundleUpdate: using=null"}) << run.output << shell.output();
  } else {
    std::string location = member("location");
    EXPECT_EQ(using_, std::vector<std::string>{"JsBundleUpdate: using=" + location.substr(1, location.size() - 2)})
        << run.output << shell.output();
  }
}

TEST_P(StatusState, TheShellRunsWhatStatusSaid) { ExpectTheShellRunsWhatStatusSays(); }

INSTANTIATE_TEST_SUITE_P(Table, StatusState, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.title); });

// Every store file of the store fuzzer's corpus, each a kind of file that status and the shell must
// judge alike: damaged, foreign, of a newer format, holding values of other types.
std::vector<std::string> StoreCorpus() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::string(TAVREL_TEST_FIXTURES) + "/../fuzz/corpus/fuzz_store_bytes", error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class StatusOnStoreFile : public ::testing::TestWithParam<std::string> {
 protected:
  TempContainer container_;
};

TEST_P(StatusOnStoreFile, TheShellRunsWhatStatusSaid) {
  TempContainer::writeFile(
      container_.storePath(),
      TempContainer::readFile(std::string(TAVREL_TEST_FIXTURES) + "/../fuzz/corpus/fuzz_store_bytes/" + GetParam()));
  for (const char* name : {"A", "B", "fuzzed"})
    MakeBundleFolder(container_.documents() + "/bundles/" + name, ProbeScript(name, "silent"));
  ExpectTheShellRunsWhatStatusSays();
}

INSTANTIATE_TEST_SUITE_P(Corpus, StatusOnStoreFile, ::testing::ValuesIn(StoreCorpus()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// Makes a folder take no new file for as long as it lives: by its mode, or for root, whom the mode does
// not stop, by the immutable attribute, which stops everyone. Files already in it can still be written.
class FolderTakingNoNewFile {
 public:
  explicit FolderTakingNoNewFile(std::string folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      made_ = ::chmod(folder_.c_str(), 0500) == 0;
      if (!made_) why_ = std::string("chmod: ") + std::strerror(errno);
      return;
    }
    made_ = setImmutable(true);
  }
  ~FolderTakingNoNewFile() {
    if (!made_) return;
    if (::geteuid() != 0)
      ::chmod(folder_.c_str(), 0700);
    else
      setImmutable(false);
  }
  FolderTakingNoNewFile(const FolderTakingNoNewFile&) = delete;
  FolderTakingNoNewFile& operator=(const FolderTakingNoNewFile&) = delete;

  bool made() const { return made_; }
  const std::string& why() const { return why_; }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!done) why_ = std::string("the file system keeps no immutable attribute here: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return done;
  }

  std::string folder_;
  bool made_ = false;
  std::string why_;
};

// Writes the record as another program would, in SQLite's default rollback-journal mode, and closes it.
void StoreInRollbackJournalMode(const std::string& path, const BundleRecord& r) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA journal_mode=DELETE; CREATE TABLE settings(key TEXT PRIMARY KEY NOT NULL, value);"
      "INSERT INTO settings VALUES('binaryVersion', '" +
      *r.binaryVersion + "'), ('current', '" + *r.current + "'), ('old', '" + *r.old + "'), ('retry', " +
      std::to_string(r.retry) + ");";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// The names of every file under `root`, with the size and a hash of its bytes, folders marked with a
// trailing slash: a picture of the container to compare before and after a run that must change
// nothing. The log's index (-shm) counts by its name only: it is shared memory that every reader marks.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  auto summary = [](const std::string& bytes) {
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  };
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().string().substr(root.size());
    if (it->is_directory(error))
      files[name + "/"] = "";
    else
      files[name] = name.ends_with("-shm") ? "" : summary(TempContainer::readFile(it->path().string()));
  }
  return files;
}

// A store whose folder takes no new file. A start in rollback-journal mode needs a journal file made
// beside the store for every write, so it cannot count, and runs the old bundle instead; one in log
// mode with its log files there writes through them and counts. Status says the same, and changes
// nothing.
struct NoNewFileCase {
  const char* title;
  bool rollbackJournal;  // the store is in rollback-journal mode, else in log mode with its files there
  bool folderTakesNoNewFile;
  bool writable;     // status --json: store.writable
  const char* runs;  // status --json: next.runs
};
void PrintTo(const NoNewFileCase& c, std::ostream* os) { *os << c.title; }

class StatusOnAStoreWithoutNewFiles : public ::testing::TestWithParam<NoNewFileCase> {
 protected:
  TempContainer container_;
};

TEST_P(StatusOnAStoreWithoutNewFiles, SaysWhatTheShellRunsAndChangesNothing) {
  const NoNewFileCase& c = GetParam();
  for (const char* name : {"A", "B"})
    MakeBundleFolder(container_.documents() + "/bundles/" + name, ProbeScript(name, "silent"));
  const BundleRecord onTrial = BundleRecord::installed("B", "A", 1);
  if (c.rollbackJournal)
    ASSERT_NO_FATAL_FAILURE(StoreInRollbackJournalMode(container_.storePath(), onTrial));
  else
    onTrial.store();
  const std::string preferences = container_.container() + "/Library/Preferences";
  std::optional<FolderTakingNoNewFile> locked;
  if (c.folderTakesNoNewFile) {
    locked.emplace(preferences);
    if (!locked->made()) GTEST_SKIP() << locked->why();
  }
  std::map<std::string, std::string> before = Snapshot(container_.container());

  ToolRun run = Tool({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(JsonMember(run.output, "store").find(std::string("\"writable\": ") + (c.writable ? "true" : "false")),
            std::string::npos)
      << run.output;
  EXPECT_NE(JsonMember(run.output, "next").find(std::string("\"runs\": \"") + c.runs + "\""), std::string::npos)
      << run.output;
  EXPECT_EQ(Snapshot(container_.container()), before) << "status changed the container";
  ExpectTheShellRunsWhatStatusSays();
}

INSTANTIATE_TEST_SUITE_P(Table, StatusOnAStoreWithoutNewFiles,
                         ::testing::Values(NoNewFileCase{"RollbackJournal", true, true, false, "old"},
                                           NoNewFileCase{"RollbackJournalInAFolderThatTakesThem", true, false, true,
                                                         "current"},
                                           NoNewFileCase{"LogWithItsFiles", false, true, true, "current"}),
                         [](const auto& info) { return std::string(info.param.title); });

// Status only looks: whatever the container holds, or lacks, it is as it was after status ran, and
// the next start's bundle is still located where the start will find it.
struct UntouchedCase {
  const char* title;
  std::optional<BundleRecord> record;  // nothing: no container at all
  std::string location;                // kBuiltIn or a downloaded bundle's name
};
void PrintTo(const UntouchedCase& c, std::ostream* os) { *os << c.title; }

class StatusLeavesTheContainer : public ::testing::TestWithParam<UntouchedCase> {
 protected:
  TempContainer container_;
};

TEST_P(StatusLeavesTheContainer, AsItFoundIt) {
  const UntouchedCase& c = GetParam();
  if (c.record) c.record->store();
  std::map<std::string, std::string> before = Snapshot(container_.dataHome());
  std::string location = c.location == kBuiltIn ? BuiltInBundleURL() : DownloadedBundleURL(container_, c.location);
  for (const char* format : {"--json", ""}) {
    SCOPED_TRACE(format);
    std::vector<std::string> arguments = {"status"};
    if (*format) arguments.push_back(format);
    ToolRun run = Tool(arguments);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(location), std::string::npos) << run.output;
    EXPECT_EQ(Snapshot(container_.dataHome()), before) << "status made or changed something";
    EXPECT_FALSE(std::filesystem::exists(container_.documents()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StatusLeavesTheContainer,
                         ::testing::Values(UntouchedCase{"NoContainer", std::nullopt, kBuiltIn},
                                           UntouchedCase{"ADownloadedBundleWithoutDocuments",
                                                         BundleRecord::installed("B", "A", 0), "B"}),
                         [](const auto& info) { return std::string(info.param.title); });

// remove-bundle of a bundle that is not there changes nothing, and makes no folder to look in.
TEST_P(StatusLeavesTheContainer, AndSoDoesRemovingABundleThatIsNotThere) {
  const UntouchedCase& c = GetParam();
  if (c.record) c.record->store();
  std::map<std::string, std::string> before = Snapshot(container_.dataHome());
  ToolRun run = Tool({"remove-bundle", "X"});
  EXPECT_EQ(run.status, 66) << run.output;
  EXPECT_NE(run.output.find("no bundle \"X\" in " + container_.documents() + "/bundles; nothing removed"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Snapshot(container_.dataHome()), before) << "remove-bundle made or changed something";
}

class Status : public ::testing::Test {
 protected:
  std::string bundles() const { return container_.documents() + "/bundles"; }
  TempContainer container_;
};

TEST_F(Status, ListsTheBundlesWithTheirSizesAndRoles) {
  BundleRecord::installed("C", "B", 2).store();
  TempContainer::writeFile(bundles() + "/B/index.ios.bundle", std::string(1000, 'b'));
  TempContainer::writeFile(bundles() + "/B/assets/logo.png", std::string(24, 'p'));
  std::filesystem::create_symlink("logo.png", bundles() + "/B/assets/alias.png");
  TempContainer::writeFile(bundles() + "/C/index.ios.bundle", "throw 1;");
  TempContainer::writeFile(bundles() + "/unpacking/part.js", "x");
  TempContainer::writeFile(bundles() + "/.C.partial-a1B2c3/index.ios.bundle", "half");
  TempContainer::writeFile(bundles() + "/.C.partial-a1B2c3/.tavrel-device-temporary", "");

  // The sizes are measured on request only (--sizes): measuring walks every folder's tree, which with
  // thousands of folders takes far longer than the rest of status (bench/status_bench.cpp).
  ToolRun run = Tool({"status", "--sizes", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(JsonMember(run.output, "sizes"), "\"sizes\": true");
  EXPECT_EQ(JsonMember(run.output, "bundles"),
            "\"bundles\": [\n"
            "    {\n      \"name\": \"B\",\n      \"folder\": true,\n      \"size\": 1024,\n"
            "      \"hasBundleFile\": true,\n      \"current\": false,\n      \"old\": true,\n      \"next\": true\n"
            "    },\n"
            "    {\n      \"name\": \"C\",\n      \"folder\": true,\n      \"size\": 8,\n"
            "      \"hasBundleFile\": true,\n      \"current\": true,\n      \"old\": false,\n      \"next\": false\n"
            "    },\n"
            "    {\n      \"name\": \"unpacking\",\n      \"folder\": true,\n      \"size\": 1,\n"
            "      \"hasBundleFile\": false,\n      \"current\": false,\n      \"old\": false,\n      \"next\": false\n"
            "    }\n"
            "  ]");
  EXPECT_EQ(JsonMember(run.output, "leftovers"), "\"leftovers\": [\n    \".C.partial-a1B2c3\"\n  ]");
  EXPECT_EQ(JsonMember(run.output, "bundlesFolder"), "\"bundlesFolder\": \"" + bundles() + "\"");

  ToolRun text = Tool({"status", "--sizes"});
  auto line = [](const ToolRun& run, const std::string& start) {
    size_t at = run.output.find("\n" + start);
    return at == std::string::npos ? std::string() : run.output.substr(at + 1, run.output.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(line(text, "Bundles in "), "Bundles in " + bundles() + ":");
  EXPECT_TRUE(line(text, "  B ").ends_with(" 1.0 kB  old, runs next")) << text.output;
  EXPECT_TRUE(line(text, "  C ").ends_with(" 8 bytes  current")) << text.output;
  EXPECT_TRUE(line(text, "  unpacking ").ends_with(" 1 byte  no index.ios.bundle")) << text.output;
  EXPECT_TRUE(line(text, "  .C.partial-a1B2c3 ")
                  .ends_with("left by an interrupted install or removal; the next "
                             "install-bundle removes it"))
      << text.output;

  // Without --sizes the same bundles, roles and leftovers, and both forms say the sizes are left out.
  ToolRun plain = Tool({"status"});
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(line(plain, "Bundles in "), "Bundles in " + bundles() + " (sizes left out: status --sizes measures them):");
  EXPECT_EQ(line(plain, "  B "), "  B          old, runs next") << plain.output;
  EXPECT_EQ(line(plain, "  C "), "  C          current") << plain.output;
  EXPECT_EQ(line(plain, "  unpacking "), "  unpacking  no index.ios.bundle") << plain.output;
  EXPECT_NE(line(plain, "  .C.partial-a1B2c3 "), "") << plain.output;
  ToolRun plainJson = Tool({"status", "--json"});
  ASSERT_EQ(plainJson.status, 0) << plainJson.output;
  EXPECT_EQ(JsonMember(plainJson.output, "sizes"), "\"sizes\": false");
  std::string unsized = JsonMember(run.output, "bundles");
  for (const char* size : {"1024", "8", "1"}) {
    size_t at = unsized.find(std::string("\"size\": ") + size + ",");
    ASSERT_NE(at, std::string::npos) << unsized;
    unsized.replace(at, std::strlen("\"size\": ") + std::strlen(size), "\"size\": null");
  }
  EXPECT_EQ(JsonMember(plainJson.output, "bundles"), unsized);
  EXPECT_EQ(JsonMember(plainJson.output, "leftovers"), JsonMember(run.output, "leftovers"));
}

// Thousands of folders, told apart by the type readdir gives: each is listed once, in order, with its
// own findings, also where entries are links, FIFOs or plain files instead of folders, or where a
// folder's bundle file is one of them.
TEST_F(Status, ListsThousandsOfFoldersEachOnceInOrder) {
  constexpr int kFolders = 3000;
  BundleRecord::installed("f01238", "f00005", 2).store();
  std::map<std::string, std::string> expected;  // name -> what the line says after the name
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "f%05d", i);
    return std::string(text);
  };
  for (int i = 0; i < kFolders; ++i) {
    std::string folder = bundles() + "/" + name(i);
    switch (i % 7) {
      case 0:  // no bundle file
        TempContainer::writeFile(folder + "/assets/a.js", "x");
        expected[name(i)] = "no index.ios.bundle";
        break;
      case 1:  // a link in place of the folder
        std::filesystem::create_directories(bundles());
        std::filesystem::create_directory_symlink(name(i - 1), folder);
        expected[name(i)] = "not a folder";
        break;
      case 2:  // a FIFO in place of the bundle file
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::mkfifo((folder + "/index.ios.bundle").c_str(), 0600), 0);
        expected[name(i)] = "no index.ios.bundle";
        break;
      case 3:  // a FIFO in place of the folder
        std::filesystem::create_directories(bundles());
        ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
        expected[name(i)] = "not a folder";
        break;
      case 4:  // a link in place of the bundle file
        TempContainer::writeFile(folder + "/real.js", "x");
        std::filesystem::create_symlink("real.js", folder + "/index.ios.bundle");
        expected[name(i)] = "no index.ios.bundle";
        break;
      default:
        TempContainer::writeFile(folder + "/index.ios.bundle", "x");
        expected[name(i)] = "";
    }
  }
  expected["f01238"] = "current";
  expected["f00005"] = "old, runs next";  // retry 2: the current one failed, the old one runs

  ToolRun run = Tool({"status"});
  ASSERT_EQ(run.status, 0) << run.output.substr(0, 4000);
  std::vector<std::pair<std::string, std::string>> listed;
  size_t at = run.output.find("\nBundles in ");
  ASSERT_NE(at, std::string::npos) << run.output.substr(0, 4000);
  at = run.output.find('\n', at + 1) + 1;
  for (size_t end; (end = run.output.find('\n', at)) != std::string::npos && run.output.compare(at, 3, "  f") == 0;
       at = end + 1) {
    std::string line = run.output.substr(at + 2, end - at - 2);
    std::string notes = line.size() > 8 ? line.substr(8) : "";
    listed.emplace_back(line.substr(0, 6), notes);
  }
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(listed, Lines(expected.begin(), expected.end()));

  ToolRun json = Tool({"status", "--json"});
  ASSERT_EQ(json.status, 0);
  std::string members = JsonMember(json.output, "bundles");
  size_t folders = 0;
  for (size_t found = 0; (found = members.find("\"folder\": true", found)) != std::string::npos; ++found) ++folders;
  EXPECT_EQ(folders, size_t(kFolders - (kFolders + 5) / 7 - (kFolders + 3) / 7)) << "links and FIFOs are no folder";
}

TEST_F(Status, AnUnreadableStoreIsReportedAndLeftAsItIs) {
  const std::string garbage = "this is no database, but a file that only looks like a store";
  TempContainer::writeFile(container_.storePath(), garbage);
  ToolRun run = Tool({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(JsonMember(run.output, "state"), "\"state\": \"first-launch\"");
  std::string store = JsonMember(run.output, "store");
  EXPECT_NE(store.find("\"readable\": false"), std::string::npos) << store;
  EXPECT_NE(store.find("\"error\": \"file is not a database\""), std::string::npos) << store;
  EXPECT_NE(JsonMember(run.output, "stateText").find("the store is not readable"), std::string::npos) << run.output;
  EXPECT_EQ(TempContainer::readFile(container_.storePath()), garbage);
  EXPECT_EQ(Entries(container_.container() + "/Library/Preferences"),
            std::vector<std::string>{"bundleSettings.sqlite"});
}

TEST_F(Status, ReadsAlongsideARunningShellWithoutDisturbingIt) {
  MakeBundleFolder(bundles() + "/B", ProbeScript("B", "silent"));
  MakeBundleFolder(bundles() + "/A", ProbeScript("A", "confirm"));
  BundleRecord::installed("B", "A", 0).store();
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("probe B: ready")) << shell.output();

  ToolRun run = Tool({"status", "--json"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(JsonMember(run.output, "shell"),
            "\"shell\": {\n    \"running\": true,\n    \"pid\": " + std::to_string(shell.pid()) + "\n  }");
  EXPECT_EQ(JsonMember(run.output, "record"),
            "\"record\": {\n    \"binaryVersion\": \"1.0.0\",\n    \"current\": \"B\",\n    \"old\": \"A\",\n"
            "    \"retry\": 1\n  }");
  EXPECT_EQ(JsonMember(run.output, "stateText"),
            "\"stateText\": \"on trial, start 1 of 2 counted: start 2 of 2 comes next\"");
  EXPECT_EQ(JsonMember(run.output, "trial"), "\"trial\": {\n    \"counted\": 1,\n    \"of\": 2\n  }");
  ToolRun text = Tool({"status"});
  EXPECT_NE(text.output.find("Shell:      running (pid " + std::to_string(shell.pid()) + ")"), std::string::npos)
      << text.output;

  // The shell goes on as before: it answers, and its next start counts on the record it left.
  EXPECT_EQ(Tool({"orientations"}).status, 0);
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "A", 1));
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();

  ToolRun after = Tool({"status", "--json"});
  EXPECT_EQ(JsonMember(after.output, "shell"), "\"shell\": {\n    \"running\": false,\n    \"pid\": null\n  }");
  ShellProcess second({TavrelExecutable()});
  ASSERT_TRUE(second.waitForLine("probe B: ready")) << second.output();
  EXPECT_FALSE(second.linesWith("JsBundleUpdate: retry=1").empty()) << second.output();
}

}  // namespace
