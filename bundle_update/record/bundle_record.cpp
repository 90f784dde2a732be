#include "bundle_update/record/bundle_record.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "bundle_update/record/bundle_layout.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_string.h"
#include "platform/foundation/ns_user_defaults.h"

namespace bundle_record {

namespace {

// The project's version (project(VERSION) in CMakeLists.txt), which --version prints too.
constexpr const char* kBinaryVersion = TAVREL_VERSION;
constexpr const char* kBuiltInName = "default";
constexpr int32_t kAttemptLimit = 1;
constexpr int32_t kWorkingMark = -1;

constexpr const char* kSuiteName = "bundleSettings";
constexpr const char* kBinaryVersionKey = "binaryVersion";
constexpr const char* kCurrentKey = "current";
constexpr const char* kOldKey = "old";
constexpr const char* kRetryKey = "retry";
// Keys an earlier shell wrote beside the four, for the old bundle's starts in place of the failed
// current one. The history says that now; an install or a reset removes them.
constexpr const char* kFallbackForKey = "fallbackFor";
constexpr const char* kFallbackRetryKey = "fallbackRetry";
constexpr const char* kKeys[] = {kBinaryVersionKey, kCurrentKey,     kOldKey,
                                 kRetryKey,         kFallbackForKey, kFallbackRetryKey};
// The counter a confirmed current bundle's decision takes once its streak failed it.
constexpr int64_t kFailedRetry = kAttemptLimit + 1;

// Set once this process ends through the fatal path: no working mark is written after it.
std::atomic<bool> gEnding{false};

std::optional<int64_t> readInteger(NSUserDefaults& settings, const char* key) {
  // Read as text to tell a missing counter from a stored 0; the text of a stored integer reads back as
  // that integer, and a stored string as integerForKey reads it.
  if (std::optional<std::string> text = settings.stringForKey(key)) return std::strtoll(text->c_str(), nullptr, 10);
  return std::nullopt;
}

int64_t plusOne(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

// "bundles/%@/index.ios.bundle", relative to the documents folder.
const std::string& downloadedBundleFormat() {
  static const std::string format = std::string(bundle_layout::kBundlesFolder) + "/%@/" + bundle_layout::kBundleFile;
  return format;
}

Record readKeys(NSUserDefaults& settings) {
  Record record;
  record.binaryVersion = settings.stringForKey(kBinaryVersionKey);
  record.current = settings.stringForKey(kCurrentKey);
  record.old = settings.stringForKey(kOldKey);
  record.retry = readInteger(settings, kRetryKey);
  return record;
}

void removeFallback(NSUserDefaults& settings) {
  settings.removeObjectForKey(kFallbackForKey);
  settings.removeObjectForKey(kFallbackRetryKey);
}

Record resetRecord() {
  Record reset;
  reset.binaryVersion = kBinaryVersion;
  reset.current = reset.old = kBuiltInName;
  reset.retry = kWorkingMark;
  return reset;
}

}  // namespace

std::string binaryVersion() { return kBinaryVersion; }
std::string builtInName() { return kBuiltInName; }
const char* suiteName() { return kSuiteName; }

bool isCurrentFailed(int64_t retry) { return retry > kAttemptLimit; }

const char* entryName(Entry entry) {
  switch (entry) {
    case Entry::current:
      return kCurrentKey;
    case Entry::old:
      return kOldKey;
    case Entry::builtIn:
      break;
  }
  return "built-in";
}

bool Choice::runsBuiltIn() const { return !name || *name == kBuiltInName; }

namespace {

std::string runName(const std::optional<std::string>& name) { return name.value_or(kBuiltInName); }

// The starts of the record's current trial, newest first, as long as `take` returns true: back to the
// first start after the install or the reset that began it, which belongs to it. A start made under
// another binary version or another current name, or one during which an install came, ends the walk:
// an install or a reset came between.
template <typename Take>
void walkTrial(const Record& record, const Past& past, Take take) {
  // A counter of 0 is an install that no start has seen yet.
  if (record.retryValue() == 0) return;
  for (auto it = past.starts.rbegin(); it != past.starts.rend(); ++it) {
    if (!it->sameVersion || it->current != record.current || it->installedAfter) return;
    if (!take(*it)) return;
    if (it->fresh || (it->from == Entry::current && it->retry == 0)) return;
  }
}

}  // namespace

Streaks streaksOf(const Record& record, const Past& past) {
  Streaks streaks;
  const std::string current = runName(record.current), old = runName(record.old);
  bool currentEnded = false, oldEnded = false;
  walkTrial(record, past, [&](const PastStart& s) {
    bool failed = s.verdict == Verdict::failed;
    if (streaks.recent < kRecentStarts) {
      ++streaks.recent;
      streaks.recentFailed += failed;
    }
    if (failed && s.bundle == kBuiltInName) streaks.builtInFailed = true;
    if (s.from == Entry::builtIn) streaks.lastResortBegun = true;
    // A streak counts failed starts and passes over neutral ones; a good start ends it.
    auto count = [&](int& streak, bool& ended) {
      if (ended || s.verdict == Verdict::neutral) return;
      if (failed)
        ++streak;
      else
        ended = true;
    };
    if (s.from == Entry::current && s.bundle == current) count(streaks.current, currentEnded);
    if (s.from == Entry::old && s.bundle == old) count(streaks.old, oldEnded);
    return true;
  });
  return streaks;
}

Choice decide(const std::optional<Record>& record, const Past& past) {
  Choice choice;
  if (!record) {
    // Resetting a record that could not be read would drop names that are still there.
    choice.reason = Reason::unreadable;
    choice.name = kBuiltInName;
    return choice;
  }
  bool resets = record->binaryVersion != kBinaryVersion;
  choice.record = resets ? resetRecord() : *record;
  choice.historyKnown = past.known;
  if (!resets && past.known) choice.streaks = streaksOf(choice.record, past);
  choice.retry = choice.record.retryValue();
  if (choice.retry == kWorkingMark && choice.streaks.current >= kCurrentStreakLimit) {
    choice.failedByStreak = true;
    choice.retry = kFailedRetry;
  }
  choice.counted = !resets && choice.retry != kWorkingMark;
  // The decision uses the value read, not the one written. The counter stops at its maximum.
  if (choice.counted) choice.countedRetry = plusOne(choice.retry);
  choice.failed = isCurrentFailed(choice.retry);
  choice.from = choice.failed ? Entry::old : Entry::current;
  choice.name = choice.failed ? choice.record.old : choice.record.current;
  choice.reason = resets                         ? Reason::reset
                  : choice.retry == kWorkingMark ? Reason::confirmed
                  : choice.failed                ? Reason::failed
                                                 : Reason::trial;
  // A downloaded old bundle that keeps failing in place of the failed current one gives way to the
  // built-in bundle, for as long as the current one stays failed; but never to a built-in bundle whose
  // own starts failed, which would only trade one crash loop for another.
  if (choice.reason == Reason::failed && !choice.runsBuiltIn() &&
      (choice.streaks.old >= kOldStreakLimit || choice.streaks.lastResortBegun)) {
    if (choice.streaks.builtInFailed) {
      choice.noneKnownToWork = true;
    } else {
      choice.reason = Reason::lastResort;
      choice.from = Entry::builtIn;
      choice.name = kBuiltInName;
    }
  }
  return choice;
}

State stateOf(const Choice& choice) {
  switch (choice.reason) {
    case Reason::reset:
      return State::firstLaunch;
    case Reason::unreadable:
      return State::unreadable;
    case Reason::confirmed:
      return State::working;
    case Reason::trial:
    case Reason::uncounted:
      return State::onTrial;
    case Reason::failed:
      return State::failed;
    case Reason::lastResort:
      break;
  }
  return State::lastResort;
}

const char* stateCode(State state) {
  switch (state) {
    case State::firstLaunch:
      return "first-launch";
    case State::unreadable:
      return "unreadable";
    case State::working:
      return "working";
    case State::onTrial:
      return "on-trial";
    case State::failed:
      return "failed";
    case State::lastResort:
      break;
  }
  return "last-resort";
}

Choice withoutCount(const Choice& planned) {
  if (!planned.counted) return planned;
  Choice choice = planned;
  if (planned.reason == Reason::lastResort) {
    choice.counted = false;
    choice.countedRetry = choice.retry;
    return choice;
  }
  choice.reason = Reason::uncounted;
  choice.counted = false;
  choice.countedRetry = choice.retry;
  choice.from = Entry::old;
  choice.name = choice.record.old;
  return choice;
}

namespace {

// Why `name` can form no location, or nothing when it can.
std::optional<std::string> nameFault(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it is \"" + std::string(name) + "\"";
  // One path component: the file system takes no longer name, so a download refused at its rename
  // would have fetched everything for nothing.
  if (name.size() > kMaxNameBytes) return "it is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  // Script strings with a lone surrogate arrive as bytes that are not UTF-8, so they are refused here.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return "it is not valid UTF-8";
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '/') return "it holds a \"/\"";
    if (c == 0) return "it holds a NUL character";
    if (g_unichar_iscntrl(c)) return "it holds a control character";
  }
  return std::nullopt;
}

}  // namespace

Status checkName(std::string_view name) {
  if (std::optional<std::string> fault = nameFault(name)) return Status::Error(*fault);
  return Status::OK();
}

std::optional<NSURL> builtInLocation() { return NSBundle::mainBundle().URLForResource("main", "jsbundle"); }

std::optional<NSURL> locationForName(const std::optional<std::string>& name) {
  // Also none through a link at Documents or Documents/bundles (locationProblem says which).
  if (!name || !locationProblem(*name).ok()) return std::nullopt;
  if (*name == kBuiltInName) return builtInLocation();
  std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  // No documents folder, no location: never one beside where it should be.
  if (documents.empty()) return std::nullopt;
  // With its slash, so that the bundle resolves inside the folder, whatever has the name meanwhile.
  NSURL documentsURL = NSURL::fileURLWithPath(documents.front() + "/");
  // The name stands as exactly one escaped path segment, so it cannot leave Documents/bundles/.
  std::optional<NSURL> url =
      NSURL::URLWithString(NSStringWithFormat(downloadedBundleFormat(), NSURLEscapePathComponent(*name)), documentsURL);
  if (!url) return std::nullopt;
  return url->absoluteURL();
}

std::optional<NSURL> locationOf(const Choice& choice) {
  return choice.runsBuiltIn() ? builtInLocation() : locationForName(choice.name);
}

Status guardStore(const std::function<void()>& work) {
  try {
    work();
    return Status::OK();
  } catch (const NSException& e) {
    return Status::Error(e.reason());
  }
}

namespace {

// The record as `settings` holds it, in one transaction.
Record readFrom(NSUserDefaults& settings) {
  Record record;
  settings.performTransaction([&] { record = readKeys(settings); });
  return record;
}

// What `work` returns on the record's store, opened anew.
template <typename T, typename Work>
Result<T> onRecord(Work work) {
  std::optional<T> value;
  Status guarded = guardStore([&] {
    NSUserDefaults settings(kSuiteName);
    value = work(settings);
  });
  if (!guarded.ok()) return guarded;
  return std::move(*value);
}

}  // namespace

Selection beginStart(const Past& past) {
  Selection start;
  // A file found damaged is set aside by the store, and the second attempt then begins a new record.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool read = false;
    start = Selection{};
    Status guarded = guardStore([&] {
      NSUserDefaults settings(kSuiteName);
      // One transaction: no install or working mark, of this process or another, comes between the
      // read and the count that depends on it.
      settings.performTransaction([&] {
        Record record = readKeys(settings);
        read = true;
        start.choice = decide(record, past);
        if (start.choice.reason == Reason::reset) {
          const Record& reset = start.choice.record;
          settings.setObject(reset.current, kCurrentKey);
          settings.setObject(reset.old, kOldKey);
          settings.setInteger(*reset.retry, kRetryKey);
          removeFallback(settings);
          settings.setObject(reset.binaryVersion, kBinaryVersionKey);
        } else if (start.choice.counted) {
          settings.setInteger(start.choice.countedRetry, kRetryKey);
        }
      });
      settings.synchronize();
    });
    if (guarded.ok()) return start;
    if (read) {
      start.writeStatus = guarded;
      start.choice = withoutCount(start.choice);
      return start;
    }
    start.readStatus = guarded;
    start.choice = decide(std::nullopt);
  }
  return start;
}

Result<Record> read() {
  return onRecord<Record>([](NSUserDefaults& settings) { return readFrom(settings); });
}

Result<bool> install(const std::optional<std::string>& name) {
  return onRecord<bool>([&](NSUserDefaults& settings) {
    bool installed = false;
    settings.performTransaction([&] {
      std::optional<std::string> current = settings.stringForKey(kCurrentKey);
      int64_t retry = settings.integerForKey(kRetryKey);
      if (current == name) return;
      // "old" is what a failing bundle rolls back to, so only a bundle that has confirmed itself becomes
      // it: one still on trial may never run well, and one that is rolled back to cannot confirm itself.
      if (retry == kWorkingMark) settings.setObject(current, kOldKey);
      settings.setObject(name, kCurrentKey);
      settings.setInteger(0, kRetryKey);
      // A new trial: what the old bundle did in place of the previous current one is not carried over.
      removeFallback(settings);
      installed = true;
    });
    settings.synchronize();
    return installed;
  });
}

Result<bool> installRelease(const std::string& name, const std::function<bool(const std::string&)>& mayFallBackTo) {
  return onRecord<bool>([&](NSUserDefaults& settings) {
    bool installed = false;
    settings.performTransaction([&] {
      std::optional<std::string> current = settings.stringForKey(kCurrentKey);
      std::optional<std::string> old = settings.stringForKey(kOldKey);
      if (current == name) return;
      // Never the new current itself: a rollback to the old release falls back past it.
      auto usable = [&](const std::optional<std::string>& n) { return n && *n != name && mayFallBackTo(*n); };
      std::string fallback = kBuiltInName;
      if (usable(current) && settings.integerForKey(kRetryKey) == kWorkingMark)
        fallback = *current;
      else if (usable(old))
        fallback = *old;
      settings.setObject(fallback, kOldKey);
      settings.setObject(name, kCurrentKey);
      settings.setInteger(0, kRetryKey);
      removeFallback(settings);
      installed = true;
    });
    settings.synchronize();
    return installed;
  });
}

Result<bool> dropOld(const std::function<bool(const std::string&)>& mayFallBackTo) {
  return onRecord<bool>([&](NSUserDefaults& settings) {
    bool dropped = false;
    settings.performTransaction([&] {
      std::optional<std::string> old = settings.stringForKey(kOldKey);
      if (!old || *old == kBuiltInName || mayFallBackTo(*old)) return;
      settings.setObject(std::string(kBuiltInName), kOldKey);
      dropped = true;
    });
    settings.synchronize();
    return dropped;
  });
}

Result<Mark> markWorking(const std::optional<NSURL>& running) {
  return onRecord<Mark>([&](NSUserDefaults& settings) {
    Mark mark;
    settings.performTransaction([&] {
      Record record = readKeys(settings);
      // Only the bundle that is running can vouch for itself: an old bundle running in place of a failed
      // current one, or a bundle that has just installed another, must not confirm the current name. An
      // absent current ran as the built-in bundle.
      std::optional<NSURL> location = record.current ? locationForName(record.current) : builtInLocation();
      mark.current = record.current;
      mark.currentLocation = location;
      // Checked inside the transaction, so that the fatal path's revocation and a mark never cross.
      if (gEnding.load()) {
        mark.ending = true;
        return;
      }
      if (location && running && *location == *running) {
        settings.setInteger(kWorkingMark, kRetryKey);
        mark.written = true;
        return;
      }
      std::optional<NSURL> oldLocation = locationForName(record.old);
      if (isCurrentFailed(record.retryValue()) && record.old != kBuiltInName && oldLocation && running &&
          *oldLocation == *running) {
        mark.fallback = true;
        mark.old = record.old;
      }
    });
    settings.synchronize();
    return mark;
  });
}

void endingThroughFatalPath() { gEnding.store(true); }

void allowMarksAgainForTesting() { gEnding.store(false); }

Choice Inspection::next(const Past& past) const {
  switch (store) {
    case Store::missing:
      return decide(Record{}, past);
    case Store::damaged:
      // On what the start carries over into the new store; an empty record when nothing comes.
      return decide(record, past);
    case Store::unopenable:
      return decide(std::nullopt);
    case Store::readable:
      break;
  }
  Choice choice = decide(record, past);
  return writable ? choice : withoutCount(choice);
}

namespace {

// Whether the kernel lets this user write `path` (an immutable file refuses even its owner).
bool mayWrite(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Whether a write transaction can happen on the store file at `path`, judged without opening it for
// writing. A write goes to the file and to its write-ahead log, and SQLite makes a missing log, or its
// index, in the folder; a file in another journal mode is switched to the log at its open, and when
// that fails, each transaction makes its rollback journal in the folder and removes it at the end.
bool takesWrites(const std::string& path) {
  if (!mayWrite(path)) return false;
  const std::string folder = path.substr(0, path.find_last_of('/'));
  auto folderTakesNewFiles = [&] { return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0; };
  // Bytes 18 and 19 of the header, the file format's write and read versions, are 2 in log mode.
  unsigned char versions[2] = {0, 0};
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  bool logMode =
      fd.get() >= 0 && ::pread(fd.get(), versions, sizeof versions, 18) == 2 && versions[0] == 2 && versions[1] == 2;
  if (!logMode) return folderTakesNewFiles();
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string file = path + suffix;
    if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) != 0 ? !folderTakesNewFiles() : !mayWrite(file))
      return false;
  }
  return true;
}

}  // namespace

Inspection inspect() {
  Inspection inspection;
  SuiteInspection suite = NSUserDefaults::inspectSuite(kSuiteName);
  inspection.path = suite.path;
  inspection.error = suite.reason;
  inspection.store = suite.state;
  bool carried = suite.state == SuiteInspection::State::damaged && suite.defaults;
  if (suite.state != SuiteInspection::State::readable && !carried) return inspection;
  if (Status readable = guardStore([&] { inspection.record = readFrom(*suite.defaults); }); !readable.ok()) {
    inspection.store = Inspection::Store::unopenable;
    inspection.error = readable.message();
    return inspection;
  }
  if (carried) return inspection;
  // A store that takes no write cannot count a start.
  inspection.writable = takesWrites(inspection.path);
  return inspection;
}

Status erase() {
  Inspection found = inspect();
  if (found.store == Inspection::Store::missing) return Status::OK();
  // A damaged store that still holds a record is opened as a start opens it (set aside, its keys
  // carried over), so that its record is deleted rather than brought back by the next start.
  bool carried = found.store == Inspection::Store::damaged && !found.record.empty();
  if (found.store != Inspection::Store::readable && !carried) return Status::Error(found.error);
  return guardStore([] {
    NSUserDefaults settings(kSuiteName);
    settings.performTransaction([&] {
      for (const char* key : kKeys) settings.removeObjectForKey(key);
    });
    settings.synchronize();
  });
}

bool names(const Record& record, std::string_view name) { return record.current == name || record.old == name; }

Result<bool> whileNotInUse(const std::string& name, const std::function<void()>& commit) {
  SuiteInspection suite = NSUserDefaults::inspectSuite(kSuiteName);
  if (suite.state == SuiteInspection::State::unopenable)
    return Status::Error("the bundle record cannot be read (" + suite.reason + ")");
  if (suite.state != SuiteInspection::State::readable) {
    // A damaged store's next start carries its record over: the bundles it names are still in use.
    Record carried;
    if (suite.defaults) {
      Status readable = guardStore([&] { carried = readFrom(*suite.defaults); });
      if (!readable.ok()) return Status::Error("the bundle record cannot be read (" + readable.message() + ")");
    }
    if (names(carried, name)) return false;
    commit();
    return true;
  }
  bool ran = false;
  // A store that takes no write takes no setNewBundle either: one look is enough.
  if (::faccessat(AT_FDCWD, suite.path.c_str(), W_OK, AT_EACCESS) != 0) {
    Record record;
    Status readable = guardStore([&] { record = readFrom(*suite.defaults); });
    if (!readable.ok()) return Status::Error("the bundle record cannot be read (" + readable.message() + ")");
    if (names(record, name)) return false;
    commit();
    return true;
  }
  suite.defaults.reset();
  Status guarded = guardStore([&] {
    NSUserDefaults settings(kSuiteName);
    // The write lock is taken at the transaction's start, so every setNewBundle waits for the commit.
    settings.performTransaction([&] {
      Record record = readKeys(settings);
      if (names(record, name)) return;
      commit();
      ran = true;
    });
  });
  // What `commit` did stands: it changed no key, so the failed end of the transaction undid nothing.
  if (!guarded.ok() && !ran) return Status::Error("the bundle record cannot be read (" + guarded.message() + ")");
  return ran;
}

Status locationProblem(std::string_view name) {
  if (Status usable = checkName(name); !usable.ok()) return usable;
  if (name == kBuiltInName)
    return builtInLocation() ? Status::OK() : Status::Error("the package holds no built-in bundle");
  std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  if (documents.empty()) return Status::Error("the documents folder cannot be found or made");
  // The lookup above follows links; a location through one would run a bundle from anywhere at all.
  for (const std::string& folder : {documents.front(), documents.front() + "/" + bundle_layout::kBundlesFolder})
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_SYMLINK))
      return Status::Error(folder + " is a symbolic link, and downloaded bundles run only from inside the container");
  return Status::OK();
}

}  // namespace bundle_record
