// A model of the whole update cycle. Random sequences of events (installs; starts that crash before
// or after their mount, confirm, stay quiet, hang and are killed, are stopped by SIGTERM, or just run;
// reloads; working marks; power cuts that take the start history's newest lines; a new binary version;
// an earlier shell's keys; a damaged store file; a kill in the middle of a start's or an install's
// writes) are driven through the real selection, JsBundleUpdate::getBundleURL, and the real module
// methods, called in this process on JsBundleUpdate instances that carry the location of the start
// they belong to, as the runtime's do. Each launch stands for a new process and is told its ends as the
// runtime tells them: the mount, the fatal path (JsBundleUpdate::fatalEnd), SIGTERM, or nothing at all
// for a hard crash.
//
// After every step the store, the chosen bundle, the start the history recorded and the two queries are
// compared with the reference model of tests/reliability/update_model.h, and three properties are
// checked. While the built-in bundle works (half of the sequences; in the others it crashes like any
// bundle), no more than five starts in a row fail between two installs or resets (an install gives its
// bundle a trial of its own): failed as the start history tells it, so a start whose traces a power cut
// took is neutral, and a failure older than the newest 8 KiB that a start reads is forgotten. The last
// resort is entered only after two failed starts of the old bundle in place of the failed current one,
// or continues one begun since the last install or reset, and never runs a built-in bundle whose own
// starts failed since then. And while a bundle that has confirmed itself exists, no bundle that has
// never confirmed runs for more than two starts in a row, counted or not, unless an install gave it a
// new trial: the old bundle that runs in place of a failed one, and the built-in one as the last
// resort, confirmed before (every sequence begins with a reset, which makes the built-in bundle the
// working one; every bundle confirmed before a reset is forgotten with its name).
//
// TAVREL_MODEL_SEQUENCES sets the number of sequences (default 3000; 400 under a sanitizer),
// TAVREL_MODEL_SEED the seed of the first (default 1; sequence i uses seed + i, so a failing one is
// replayed alone with its own seed and TAVREL_MODEL_SEQUENCES=1).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "bundle_update/modules/js_bundle_update.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/entry_log.h"
#include "platform/foundation/ns_bundle.h"
#include "tests/reliability/update_model.h"
#include "tests/support/bundle_record.h"
#include "tests/support/sanitizer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

using namespace update_model;
namespace fs = std::filesystem;

// A kill in the middle of the store's writes, in this process: SQLite's default file system is wrapped
// so that, once armed, it lets a given number of file writes through and refuses every later one
// before it touches the file. What was written stays, nothing after it is, as after a kill; the
// transaction that met the refusal is rolled back by SQLite, as its journal would be at the next open.
namespace write_cut {

struct File {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* real = nullptr;
sqlite3_vfs shim;
std::atomic<long> budget{-1};  // writes still let through; -1 when not armed
std::atomic<long> refusals{0};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* methods(sqlite3_file* f) { return of(f)->real()->pMethods; }

bool letThrough() {
  long left = budget.load();
  while (left > 0 && !budget.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 0) return true;
  ++refusals;
  return false;
}

const sqlite3_io_methods kMethods = {
    3,
    [](sqlite3_file* f) { return methods(f)->xClose(of(f)->real()); },
    [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return methods(f)->xRead(of(f)->real(), b, n, o); },
    [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return letThrough() ? methods(f)->xWrite(of(f)->real(), b, n, o) : SQLITE_IOERR_WRITE;
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      return letThrough() ? methods(f)->xTruncate(of(f)->real(), size) : SQLITE_IOERR_TRUNCATE;
    },
    [](sqlite3_file* f, int flags) { return methods(f)->xSync(of(f)->real(), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(of(f)->real(), size); },
    [](sqlite3_file* f, int level) { return methods(f)->xLock(of(f)->real(), level); },
    [](sqlite3_file* f, int level) { return methods(f)->xUnlock(of(f)->real(), level); },
    [](sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(of(f)->real(), out); },
    [](sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(of(f)->real(), op, arg); },
    [](sqlite3_file* f) { return methods(f)->xSectorSize(of(f)->real()); },
    [](sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(of(f)->real()); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
      return methods(f)->xShmMap(of(f)->real(), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) { return methods(f)->xShmLock(of(f)->real(), offset, n, flags); },
    [](sqlite3_file* f) { methods(f)->xShmBarrier(of(f)->real()); },
    [](sqlite3_file* f, int deleteFlag) { return methods(f)->xShmUnmap(of(f)->real(), deleteFlag); },
    [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return methods(f)->xFetch(of(f)->real(), o, n, out); },
    [](sqlite3_file* f, sqlite3_int64 o, void* page) { return methods(f)->xUnfetch(of(f)->real(), o, page); },
};

int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = of(file);
  f->base.pMethods = nullptr;
  int rc = real->xOpen(real, name, f->real(), flags, outFlags);
  if (f->real()->pMethods != nullptr) f->base.pMethods = &kMethods;
  return rc;
}

// Makes the wrapper SQLite's default file system; the store opens its files through it from then on.
void install() {
  if (real != nullptr) return;
  real = sqlite3_vfs_find(nullptr);
  shim = *real;
  shim.zName = "tavrel-write-cut";
  shim.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  shim.xOpen = open;
  sqlite3_vfs_register(&shim, 1);
}

}  // namespace write_cut

long fromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("absent"); }

// How one promise call settled.
struct Settlement {
  int calls = 0;
  bool resolved = false;
  std::optional<PropertyValue> value;
  std::string code, message;
  std::optional<std::string> text() const {
    if (!value) return std::nullopt;
    const std::string* s = value->get<std::string>();
    return s ? *s : std::string("(not a string)");
  }
};

// Calls a promise method on a fresh instance of a start that runs `running` (none: no start runs), and
// returns how it settled; `calls` counts the settlements.
template <typename Body>
Settlement call(const std::optional<NSURL>& running, Body body) {
  JsBundleUpdate module;
  module.setBundleURLForTesting(running);
  Settlement s;
  body(
      module,
      [&s](const std::optional<PropertyValue>& value) {
        ++s.calls;
        s.resolved = true;
        s.value = value;
      },
      [&s](const std::string& code, const std::string& message, const std::optional<PropertyValue>&) {
        ++s.calls;
        s.code = code;
        s.message = message;
      });
  return s;
}

// The container the shell code runs in, in this process: a package with the built-in bundle, a boot
// of its own, and a pid for each launch. The model checks what the shell decides, not what the disk
// keeps (the kill test does that), so the container lives in memory where it can: a sequence then takes
// a fraction of a millisecond a step.
class InProcessShell {
 public:
  InProcessShell() : container_(inMemory()) {
    package_ = container_.dataHome() + "/Tavrel.app";
    TempContainer::writeFile(package_ + "/main.jsbundle", "1;");
    NSBundle::setMainBundlePath(package_);
    store_ = NSUserDefaults("bundleSettings").storePath();
    history_ = container_.container() + "/Library/Preferences/startHistory";
  }
  ~InProcessShell() {
    NSBundle::setMainBundlePath("");
    start_history::beginProcessForTesting(::getpid());
    ::unsetenv("TAVREL_BOOT_ID");
  }

  // No store and no history: a first launch. The history's writer keeps its file open from one
  // pretended process to the next, so the files are emptied, not removed.
  void clear() {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store_ + suffix);
    for (const char* suffix : {".0", ".1"})
      if (fs::exists(history_ + suffix)) fs::resize_file(history_ + suffix, 0);
    newBoot();
  }

  void newBoot() {
    boot_ = "model-boot-" + std::to_string(++boots_);
    ::setenv("TAVREL_BOOT_ID", boot_.c_str(), 1);
  }
  // The starts from now on are a new process's.
  int64_t newProcess() {
    start_history::beginProcessForTesting(++pid_);
    return pid_;
  }

  std::string location(const std::string& name) const {
    return name == kBuiltIn ? "file://" + package_ + "/main.jsbundle"
                            : "file://" + container_.documents() + "/bundles/" + name + "/index.ios.bundle";
  }

  const std::string& store() const { return store_; }
  const std::string& history() const { return history_; }
  const std::string& boot() const { return boot_; }

 private:
  static TempContainer inMemory() {
    std::optional<std::string> tmpdir;
    if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    struct Restore {
      std::optional<std::string>& tmpdir;
      ~Restore() {
        if (tmpdir)
          ::setenv("TMPDIR", tmpdir->c_str(), 1);
        else
          ::unsetenv("TMPDIR");
      }
    } restore{tmpdir};
    return {};
  }

  TempContainer container_;
  std::string package_, store_, history_, boot_;
  int boots_ = 0;
  int64_t pid_ = 3'000'000;
};

// How a start goes, as it begins.
enum class Outcome {
  failsBeforeMount,
  marksThenFailsBeforeMount,
  killedBeforeMount,
  stoppedBeforeMount,
  startsSlowly,
  runs,
  confirms,
  failsWithinAMinute,
  failsAfterAMinute,
  killedAfterMount,
  stoppedAfterMount,
};
const char* kOutcomeNames[] = {"ends through the fatal path before it mounts",
                               "marks itself working, then ends through the fatal path before it mounts",
                               "is killed before it mounts",
                               "is stopped by SIGTERM before it mounts",
                               "has not mounted yet",
                               "mounts and runs",
                               "mounts and confirms",
                               "mounts and ends through the fatal path within a minute",
                               "mounts and ends through the fatal path after a minute",
                               "mounts and is killed",
                               "mounts and is stopped by SIGTERM"};

// What the history's window holds, read once after each write to the history.
struct Window {
  int64_t from = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> starts;
};

// One start as the model knows it.
struct ModelStart {
  int64_t seq = 0;  // its history entry
  bool reload = false;
  PastStart past;  // the verdict is worked out when it is needed
  Ending ending;
  bool lost = false;  // a power cut took its history entry
  int installs = 0;   // install entries the history holds for it
};

// The earlier starts as a start would read them now.
struct Reading {
  std::vector<Verdict> verdicts;  // of every start of the sequence, lost ones neutral
  std::vector<PastStart> window;  // those that the newest kHistoryWindowBytes hold, with their verdicts
  int64_t from = std::numeric_limits<int64_t>::max();  // the oldest entry in it
  Streaks streaks;                                     // what they say
};

// One sequence: the real shell code and the model side by side.
class Sequence {
 public:
  Sequence(uint64_t seed, InProcessShell& shell) : random_(seed), shell_(shell), builtInWorks_(seed % 2 == 0) {
    for (const char* name : {"A", "B", "C"})
      if (pick({2, 1}) == 1) quiet_.insert(name);
  }

  // Runs a sequence of 1 to 40 events; returns the first disagreement, or nothing.
  std::optional<std::string> run() {
    int steps = std::uniform_int_distribution<int>(1, 40)(random_);
    for (int i = 0; i < steps && !failure_; ++i) {
      step();
      if (!failure_) compareQueries();
    }
    if (!failure_) checkFailedRun(read(std::nullopt));
    if (!failure_) return std::nullopt;
    std::ostringstream out;
    out << *failure_ << "\nbuilt-in bundle " << (builtInWorks_ ? "works" : "crashes like any") << "; quiet bundles:";
    for (const std::string& q : quiet_) out << " " << q;
    out << "\nevents:";
    for (size_t i = 0; i < events_.size(); ++i) out << "\n  " << i + 1 << ". " << events_[i];
    out << "\nmodel: " << model_;
    return out.str();
  }

  static inline std::map<std::string, long> figures;
  static inline long steps = 0;
  static inline int longestFailedRun = 0, longestFailedRunAnyBuiltIn = 0;

 private:
  void step() {
    if (!up_) {
      switch (pick({10, 1, 1, 2, 1, 1})) {
        case 0:
          return start(false);
        case 1:
          return newBinaryVersion();
        case 2:
          return damageStore();
        case 3:
          return cutStart();
        case 4:
          return powerCut();
        case 5:
          return earlierShellKeys();
      }
    } else {
      bool quiet = quiet_.count(running_) > 0;
      switch (pick({3, 4, quiet ? 0 : 2, 1, 1, 1, 1, mounted_ ? 0 : 2, 1})) {
        case 0:
          return start(true);
        case 1:
          return install(name());
        case 2:
          note("working mark", " from " + running_);
          return mark();
        case 3:
          return cutInstall(name());
        case 4:
          note("kill", mounted_ ? " after the mount" : " before the mount");
          return kill();
        case 5:
          note("SIGTERM", mounted_ ? " after the mount" : " before the mount");
          return stop();
        case 6:
          return crashEvent();
        case 7:
          note("mount");
          return mount();
        case 8:
          return powerCut();
      }
    }
  }

  // --- Events

  void start(bool reload) {
    if (!reload) shell_.newProcess();
    Reading before = read(Following{reload, shell_.boot()});
    if (failure_) return;
    Choice want = choose(model_, before.streaks);
    Outcome outcome = outcomeFor(want.name);
    note(std::string(reload ? "reload" : "launch") + ": a start that " + kOutcomeNames[static_cast<int>(outcome)],
         " (the model runs " + want.name + " from " + roleName(want.role) + ")");
    checkFailedRun(before);
    if (!starts_.empty() && !starts_.front().lost && starts_.front().seq < before.from)
      ++figures["starts that read a window without the sequence's first start"];
    if (want.reset) confirmed_ = {kBuiltIn};
    State decidedOn = resetIfOtherVersion(model_);
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    wrote();
    model_ = afterStart(model_, want);
    if (!url || url->absoluteString() != shell_.location(want.name)) {
      fail("the start chose " + (url ? url->absoluteString() : std::string("no location")) + ", the model " +
           shell_.location(want.name));
      return;
    }
    if (!compareStore()) return;
    if (!recordStart(want, decidedOn, reload)) return;
    running_ = want.name;
    runningURL_ = url;
    up_ = true;
    mounted_ = false;
    checkRow(want.name);
    checkLastResort(want);
    if (failure_) return;
    switch (outcome) {
      case Outcome::failsBeforeMount:
        return crash(0);
      case Outcome::marksThenFailsBeforeMount:
        mark();
        return crash(0);
      case Outcome::killedBeforeMount:
        return kill();
      case Outcome::stoppedBeforeMount:
        return stop();
      case Outcome::startsSlowly:
        return;
      case Outcome::runs:
        return mount();
      case Outcome::confirms:
        mount();
        return mark();
      case Outcome::failsWithinAMinute:
        mount();
        return crash(sinceMount(true));
      case Outcome::failsAfterAMinute:
        mount();
        return crash(sinceMount(false));
      case Outcome::killedAfterMount:
        mount();
        return kill();
      case Outcome::stoppedAfterMount:
        mount();
        return stop();
    }
  }

  // The start's own history entry: what it ran and why, in the process it belongs to.
  bool recordStart(const Choice& want, const State& decidedOn, bool reload) {
    EntryLog::Contents newestRead = EntryLog::readNewest(shell_.history(), 1024);
    std::string error = newestRead.status.message();
    std::vector<EntryLog::Entry> newest = std::move(newestRead.entries);
    const EntryLog::Entry* e = newest.empty() ? nullptr : &newest.back();
    auto is = [&](const char* key, const std::string& value) { return fieldOf(e->text, key) == value; };
    if (!e || !is("kind", "start") || (!starts_.empty() && e->seq <= starts_.back().seq) ||
        !is("reload", reload ? "1" : "0") || !is("bundle", want.name) || !is("from", roleName(want.role)) ||
        !is("boot", shell_.boot())) {
      fail("the history's newest entry is " + (e ? "\"" + e->text + "\"" : std::string("none")) + error +
           ", not the start the model makes");
      return false;
    }
    ModelStart s;
    s.seq = e->seq;
    s.reload = reload;
    s.past = {want.name, want.role, decidedOn.current, want.retry, want.reset};
    s.ending.boot = shell_.boot();
    starts_.push_back(s);
    ++figures[want.role == Role::current   ? "starts of the current bundle"
              : want.role == Role::builtIn ? "starts of the built-in bundle as the last resort"
              : want.noneKnownToWork       ? "starts of the old bundle, none being known to work"
              : want.failedByStreak        ? "starts of the old bundle, the confirmed current one failed by its streak"
                                           : "starts of the old bundle in place of the failed current one"];
    return true;
  }

  Outcome outcomeFor(const std::string& name) {
    auto o = static_cast<Outcome>(pick({3, 1, 2, 1, 1, 3, 4, 1, 1, 1, 1}));
    if (quiet_.count(name) && o == Outcome::confirms) o = Outcome::runs;
    if (quiet_.count(name) && o == Outcome::marksThenFailsBeforeMount) o = Outcome::failsBeforeMount;
    if (builtInWorks_ && name == kBuiltIn) {
      // The built-in bundle mounts at once and never fails.
      if (o == Outcome::failsWithinAMinute) o = Outcome::failsAfterAMinute;
      if (o == Outcome::failsBeforeMount || o == Outcome::marksThenFailsBeforeMount ||
          o == Outcome::killedBeforeMount || o == Outcome::startsSlowly)
        o = Outcome::confirms;
    }
    return o;
  }

  // A fatal end of the running start: before the mount, or within or after a minute of it.
  void crashEvent() {
    bool within = mounted_ && mayFail() && pick({1, 1}) == 0;
    note("a fatal end", !mounted_ ? " before the mount" : within ? " within a minute of the mount" : " after a minute");
    crash(mounted_ ? sinceMount(within) : 0);
  }

  int64_t sinceMount(bool within) {
    if (within)
      return pick({1, 4}) == 0 ? kFailureWindowMs - 1 : std::uniform_int_distribution<int64_t>(0, 59998)(random_);
    return pick({1, 4}) == 0 ? kFailureWindowMs : std::uniform_int_distribution<int64_t>(60001, 3'600'000)(random_);
  }

  bool mayFail() const { return !(builtInWorks_ && running_ == kBuiltIn); }

  void mount() {
    start_history::recordMounted();
    wrote();
    starts_.back().ending.mounted = true;
    mounted_ = true;
  }

  void crash(int64_t msSinceMount) {
    JsBundleUpdate::fatalEnd(FatalEnd{"a crash of the model test", runningURL_, mounted_, msSinceMount});
    // The fatal path refuses working marks for the rest of its process; the next start here stands for
    // a new process.
    bundle_record::allowMarksAgainForTesting();
    wrote();
    Ending& e = starts_.back().ending;
    e.fatal = true;
    e.fatalMounted = mounted_;
    e.msSinceMount = msSinceMount;
    up_ = false;
    compareStore();  // the fatal path writes nothing to the record
  }

  // A hard crash, or kill -9: nothing is told.
  void kill() { up_ = false; }

  void stop() {
    start_history::recordEndedBySignal();
    wrote();
    starts_.back().ending.signal = true;
    up_ = false;
  }

  void mark() {
    Settlement s = call(runningURL_, [](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) {
      m.markCurrentWorking(y, n);
    });
    wrote();  // the history records the mark
    if (s.calls != 1 || !s.resolved || s.value)
      fail("markCurrentWorking did not resolve once without a value: " + s.code + s.message);
    State next = afterWorkingMark(model_, running_);
    if (next.retry == -1 && currentName(model_) == running_) confirmed_.insert(running_);
    model_ = next;
    compareStore();
  }

  void install(const std::optional<std::string>& name) {
    note("install", " " + show(name));
    std::optional<State> want;
    std::string refusal;
    if (!name) {
      refusal = "The bundle name is not usable: it is missing";
    } else if (Status usable = JsBundleUpdate::checkBundleName(*name); !usable.ok()) {
      refusal = "The bundle name is not usable: " + usable.message();
    } else {
      want = afterInstall(model_, *name);
      if (!want) refusal = "The current and new bundle are the same";
    }
    Settlement s = call(runningURL_, [&](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) {
      m.setNewBundle(name, y, n);
    });
    if (s.calls != 1) fail("setNewBundle settled " + std::to_string(s.calls) + " times");
    if (want) {
      if (!s.resolved || s.value) fail("setNewBundle did not resolve without a value: " + s.code + s.message);
      model_ = *want;
      newTrial();
      installedDuringTheNewestStart();
    } else if (s.resolved || s.code != "%@: ERROR, setNewBundle, " || s.message != refusal) {
      fail("setNewBundle settled with \"" + s.code + s.message + "\", the model refuses with " + refusal);
    }
    compareStore();
  }

  void newBinaryVersion() {
    std::string version = "0.9." + std::to_string(++versions_);
    note("a new binary version", ": the record was written under " + version);
    NSUserDefaults("bundleSettings").setObject(version, "binaryVersion");
    model_.binaryVersion = version;
  }

  // The keys an earlier shell of ours wrote beside the four; this one reads them never.
  void earlierShellKeys() {
    std::string former = std::vector<std::string>{"A", "B", "C", kBuiltIn}[pick({1, 1, 1, 1})];
    int64_t retry = pick({1, 1, 1}) - 1;
    note("an earlier shell's keys", ": fallbackFor \"" + former + "\", fallbackRetry " + std::to_string(retry));
    NSUserDefaults settings("bundleSettings");
    settings.setObject(former, "fallbackFor");
    settings.setInteger(retry, "fallbackRetry");
    model_.fallbackFor = former;
    model_.fallbackRetry = retry;
    compareStore();
  }

  void damageStore() {
    static const char* kinds[] = {"garbage", "a database header over garbage", "an empty file"};
    int kind = pick({1, 1, 1});
    note("a damaged store file", std::string(": replaced by ") + kinds[kind]);
    const std::string& path = shell_.store();
    std::string bytes;
    if (kind != 2) {
      if (kind == 1) bytes.assign("SQLite format 3\0", 16);
      for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(random_());
    }
    TempContainer::writeFile(path + ".new", bytes);
    fs::rename(path + ".new", path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    model_ = State{};
    if (!compareStore()) return;
    // Kept aside once, with the journal SQLite may have made for it beside it; an empty file is an
    // empty store, not a damaged one.
    size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
      std::string file = entry.path().filename().string();
      if (file.find(".damaged-") == std::string::npos) continue;
      kept += !file.ends_with("-wal") && !file.ends_with("-shm");
      fs::remove(entry.path());
    }
    if (kept != (kind == 2 ? 0u : 1u))
      fail("the damaged file was not kept aside once: " + std::to_string(kept) + " files");
  }

  // The power goes: the process with it, the newest lines of the history that the disk had not kept
  // yet, and the boot.
  void powerCut() {
    int lines = pick({3, 2, 2, 1, 1});
    note("a power cut", ": the history loses its newest " + std::to_string(lines) + " lines");
    up_ = false;
    cutHistory(lines);
    shell_.newBoot();
  }

  // Cuts whole lines off the end of the history's newer file and takes from the model what they told.
  void cutHistory(int lines) {
    std::string newer;
    int64_t newest = 0;
    for (const char* suffix : {".0", ".1"}) {
      std::string path = shell_.history() + suffix;
      std::string text = fs::exists(path) ? TempContainer::readFile(path) : "";
      if (text.empty()) continue;
      size_t nl = text.rfind('\n', text.size() - 2);
      int64_t last = std::strtoll(text.c_str() + (nl == std::string::npos ? 0 : nl + 1), nullptr, 10);
      if (last > newest) {
        newest = last;
        newer = path;
      }
    }
    if (newer.empty()) return;
    std::string text = TempContainer::readFile(newer);
    size_t keep = text.size();
    for (int i = 0; i < lines && keep > 0; ++i) {
      size_t begin = keep > 1 ? text.rfind('\n', keep - 2) : std::string::npos;
      begin = begin == std::string::npos ? 0 : begin + 1;
      forget(text.substr(begin, keep - 1 - begin));
      keep = begin;
    }
    fs::resize_file(newer, keep);
    wrote();
  }

  // What one history line the power cut took told of a start.
  void forget(const std::string& line) {
    ++figures["history lines a power cut took"];
    int64_t seq = std::strtoll(line.c_str(), nullptr, 10);
    size_t textAt = line.find(' ', line.find(' ') + 1);
    std::string text = textAt == std::string::npos ? "" : line.substr(textAt + 1);
    std::optional<std::string> kind = fieldOf(text, "kind");
    int64_t of = kind == "start" ? seq : std::strtoll(fieldOf(text, "start").value_or("0").c_str(), nullptr, 10);
    auto it = std::find_if(starts_.begin(), starts_.end(), [&](const ModelStart& s) { return s.seq == of; });
    bool known = it != starts_.end() && !it->lost;
    if (known && kind == "start" && std::all_of(std::next(it), starts_.end(), [](auto& s) { return s.lost; })) {
      it->lost = true;
    } else if (known && kind == "mounted" && it->ending.mounted) {
      it->ending.mounted = false;
    } else if (known && kind == "fatal" && it->ending.fatal) {
      it->ending.fatal = false;
    } else if (known && kind == "ended" && it->ending.signal) {
      it->ending.signal = false;
    } else if (known && kind == "install" && it->installs > 0) {
      it->past.installedAfter = --it->installs > 0;
    } else if (!(known && kind == "confirmed")) {
      fail("the history held a line the model knows nothing of: \"" + line + "\"");
    }
  }

  // A launch killed after `writes` of its start's file writes. It is killed before it records the start
  // in the history, which comes after them: that entry goes again.
  void cutStart() {
    long writes = std::uniform_int_distribution<long>(0, 12)(random_);
    note("a launch killed inside its start's writes", ": after " + std::to_string(writes) + " file writes");
    shell_.newProcess();
    Reading past = read(Following{false, shell_.boot()});
    if (failure_) return;
    Streaks streaks = past.streaks;
    State before = model_, after = afterStart(model_, choose(model_, streaks));
    std::map<std::string, uintmax_t> sizes;
    for (const char* suffix : {".0", ".1"}) {
      std::string path = shell_.history() + suffix;
      sizes[path] = fs::exists(path) ? fs::file_size(path) : 0;
    }
    write_cut::budget = writes;
    JsBundleUpdate::getBundleURL();
    write_cut::budget = -1;
    for (const auto& [path, size] : sizes)
      if (fs::exists(path) && fs::file_size(path) > size) fs::resize_file(path, size);
    wrote();
    afterCut(before, after, streaks);
  }

  // An install killed after `writes` of its file writes.
  void cutInstall(const std::optional<std::string>& name) {
    long writes = std::uniform_int_distribution<long>(0, 12)(random_);
    note("an install killed inside its writes",
         ": " + show(name) + " after " + std::to_string(writes) + " file writes");
    State before = model_;
    State after =
        name && JsBundleUpdate::checkBundleName(*name).ok() ? afterInstall(model_, *name).value_or(model_) : model_;
    Streaks streaks = read(Following{false, shell_.boot()}).streaks;
    write_cut::budget = writes;
    Settlement s = call(runningURL_, [&](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) {
      m.setNewBundle(name, y, n);
    });
    write_cut::budget = -1;
    // The shell records an install that resolved with the start under way.
    if (s.resolved) installedDuringTheNewestStart();
    up_ = false;
    afterCut(before, after, streaks);
  }

  // After a kill inside an operation each key holds its value from before or after it, and the next
  // start runs what one of them would run, uncounted only where that one would be. The model goes on
  // from what the store holds.
  void afterCut(const State& before, const State& after, const Streaks& streaks) {
    up_ = false;
    State stored = State::stored();
    auto holds = [&](auto member) { return stored.*member == before.*member || stored.*member == after.*member; };
    if (!holds(&BundleRecord::binaryVersion) || !holds(&BundleRecord::current) || !holds(&BundleRecord::old) ||
        !holds(&BundleRecord::retry) || !holds(&State::fallbackFor) || !holds(&State::fallbackRetry)) {
      std::ostringstream why;
      why << "after the kill the store holds " << stored << ", neither the value before nor after for each key";
      fail(why.str());
      return;
    }
    Choice next = choose(stored, streaks), was = choose(before, streaks), would = choose(after, streaks);
    bool named = next.name == was.name || next.name == would.name;
    if (!named || (!next.counted && !(next == was) && !(next == would))) {
      std::ostringstream why;
      why << "after the kill the next start runs " << next << " from " << stored;
      fail(why.str());
      return;
    }
    if (!(stored == before) && !(stored == after)) ++figures["kills that left a record between two operations"];
    if (!(stored == before)) lastRan_.clear();
    if (!isCurrentVersion(before) && isCurrentVersion(stored)) confirmed_ = {kBuiltIn};  // the reset was made
    model_ = stored;
  }

  // --- The history as a start reads it

  // Every start's verdict, the newest one's against `upcoming` (nothing: it has not ended), and the
  // starts in the window of the history that a start reads, which must be the model's.
  Reading read(const std::optional<Following>& upcoming) {
    Reading r;
    r.verdicts.assign(starts_.size(), Verdict::neutral);
    std::optional<Following> next = upcoming;
    for (size_t i = starts_.size(); i-- > 0;) {
      if (starts_[i].lost) continue;
      r.verdicts[i] = verdictOf(starts_[i].ending, next);
      next = Following{starts_[i].reload, starts_[i].ending.boot};
    }
    if (!window_) {
      EntryLog::Contents windowRead = EntryLog::readNewest(shell_.history(), kHistoryWindowBytes);
      std::string error = windowRead.status.message();
      window_.emplace();
      for (const EntryLog::Entry& e : windowRead.entries) {
        window_->from = std::min(window_->from, e.seq);
        if (fieldOf(e.text, "kind") == "start") window_->starts.push_back(e.seq);
      }
      if (!error.empty()) fail("the history cannot be read: " + error);
    }
    r.from = window_->from;
    std::vector<int64_t> known;
    for (size_t i = 0; i < starts_.size(); ++i) {
      if (starts_[i].lost || starts_[i].seq < r.from) continue;
      known.push_back(starts_[i].seq);
      r.window.push_back(starts_[i].past);
      r.window.back().verdict = r.verdicts[i];
    }
    r.streaks = streaksOf(model_, r.window);
    if (window_->starts != known)
      fail("the history's newest " + std::to_string(kHistoryWindowBytes) + " bytes hold " +
           std::to_string(window_->starts.size()) + " starts, the model's " + std::to_string(known.size()));
    return r;
  }

  void wrote() { window_.reset(); }

  // --- Checks

  // The bound: while the built-in bundle works, at most five starts in a row fail between two installs
  // or resets. A run whose first failures the window no longer holds is not bounded.
  void checkFailedRun(const Reading& now) {
    int run = 0;
    size_t firstOfRun = 0;
    for (size_t i = 0; i < starts_.size(); ++i) {
      if (beginsAnew(i)) run = 0;
      if (now.verdicts[i] == Verdict::good) run = 0;
      if (now.verdicts[i] != Verdict::failed) continue;
      if (run++ == 0) firstOfRun = i;
    }
    longestFailedRunAnyBuiltIn = std::max(longestFailedRunAnyBuiltIn, run);
    if (!builtInWorks_) return;
    longestFailedRun = std::max(longestFailedRun, run);
    if (run <= kCurrentLimit + kOldLimit) return;
    if (starts_[firstOfRun].seq < now.from) {
      ++figures["runs of more than five failed starts that began before the window"];
      return;
    }
    fail(std::to_string(run) + " starts in a row failed while the built-in bundle works");
  }

  // The last resort: entered after two failed starts of the old bundle in place of the failed current
  // one, or continued since the last install or reset; never with a built-in bundle whose own starts
  // failed since then, as far as the window holds them.
  void checkLastResort(const Choice& ran) {
    if (ran.role != Role::builtIn) return;
    size_t at = starts_.size() - 1;
    Reading now = read(std::nullopt);
    size_t bound = at;
    while (bound > 0 && !beginsAnew(bound)) --bound;
    bool begun = false, builtInFailed = false;
    std::vector<Verdict> old;
    for (size_t i = bound; i < at; ++i) {
      if (starts_[i].lost) continue;
      begun |= starts_[i].past.role == Role::builtIn;
      builtInFailed |=
          starts_[i].past.bundle == kBuiltIn && now.verdicts[i] == Verdict::failed && starts_[i].seq >= now.from;
      if (starts_[i].past.role == Role::old && now.verdicts[i] != Verdict::neutral) old.push_back(now.verdicts[i]);
    }
    bool oldFailed = old.size() >= 2 && old.end()[-1] == Verdict::failed && old.end()[-2] == Verdict::failed;
    if (!begun && !oldFailed) fail("the last resort runs although the old bundle did not fail two starts in a row");
    if (builtInFailed) fail("the last resort runs the built-in bundle, whose own starts failed");
  }

  // Whether start `i` begins the starts of a trial, as far as the history shows it: it reset the
  // record, began a trial, or decided on another current name than the start before it.
  bool beginsAnew(size_t i) const {
    if (starts_[i].lost) return false;
    if (starts_[i].past.beginsTrial()) return true;
    for (size_t j = i; j-- > 0;)
      if (!starts_[j].lost) return starts_[j].past.current != starts_[i].past.current;
    return true;
  }

  // At most two starts in a row of a bundle that never confirmed, while one that confirmed exists.
  void checkRow(const std::string& ran) {
    row_ = ran == lastRan_ ? row_ + 1 : 1;
    lastRan_ = ran;
    if (row_ > 2 && !confirmed_.count(ran) && !confirmed_.empty())
      fail("the bundle " + ran + ", which never confirmed, runs for start " + std::to_string(row_) +
           " in a row while a bundle that confirmed exists");
  }

  // An install grants its bundle a new trial of two counted starts, even a bundle that installs itself
  // again: the row begins anew, and so do the streaks.
  void newTrial() { lastRan_.clear(); }

  void installedDuringTheNewestStart() {
    if (starts_.empty()) return;
    ++starts_.back().installs;
    starts_.back().past.installedAfter = true;
  }

  bool compareStore() {
    State stored = State::stored();
    if (stored == model_) return true;
    std::ostringstream why;
    why << "the store holds " << stored;
    fail(why.str());
    return false;
  }

  void compareQueries() {
    std::optional<NSURL> running = up_ ? runningURL_ : std::nullopt;
    Settlement current =
        call(running, [](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrent(y, n); });
    Settlement failed =
        call(running, [](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrentFailed(y, n); });
    std::optional<std::string> want = currentQuery(model_, read(std::nullopt).streaks);
    if (current.calls != 1 || failed.calls != 1) fail("a query did not settle once");
    if (!current.resolved || current.text() != want)
      fail("getCurrent resolved with " + show(current.text()) + current.message + ", the model says " + show(want));
    if (!failed.resolved || failed.text() != failedQuery(model_))
      fail("getCurrentFailed resolved with " + show(failed.text()) + failed.message + ", the model says " +
           show(failedQuery(model_)));
  }

  // --- Helpers

  std::optional<std::string> name() {
    static const char* pool[] = {"default", "A", "B", "C"};
    switch (pick({12, 1, 1})) {
      case 0:
        return pool[pick({1, 1, 1, 1})];
      case 1:
        return std::string(pick({1, 1}) ? "" : "../A");
      default:
        return std::nullopt;
    }
  }

  int pick(std::initializer_list<int> weights) {
    std::discrete_distribution<int> d(weights.begin(), weights.end());
    return d(random_);
  }

  // Records an event of the kind `kind` (what the figures count) with its details.
  void note(const std::string& kind, const std::string& details = "") {
    ++steps;
    ++figures["events: " + kind];
    events_.push_back(kind + details);
  }

  void fail(const std::string& why) {
    if (!failure_)
      failure_ =
          "step " + std::to_string(events_.size()) + " (" + (events_.empty() ? "" : events_.back()) + "): " + why;
  }

  std::mt19937_64 random_;
  InProcessShell& shell_;
  State model_;  // the store starts empty
  std::vector<ModelStart> starts_;
  std::optional<Window> window_;
  bool up_ = false, mounted_ = false;
  std::string running_;
  std::optional<NSURL> runningURL_;
  std::set<std::string> confirmed_;
  std::set<std::string> quiet_;  // bundles that never mark themselves working
  std::string lastRan_;
  int row_ = 0;
  bool builtInWorks_;
  int versions_ = 0;
  std::vector<std::string> events_;
  std::optional<std::string> failure_;
};

TEST(UpdateCycleModel, RandomSequencesAgreeWithTheModelAndNoUnconfirmedBundleKeepsRunning) {
  const long sequences = fromEnvironment("TAVREL_MODEL_SEQUENCES", kSanitized ? 400 : 3000);
  const auto seed = static_cast<uint64_t>(fromEnvironment("TAVREL_MODEL_SEED", 1));
  write_cut::install();
  InProcessShell shell;

  long failures = 0;
  for (long i = 0; i < sequences; ++i) {
    // Every sequence begins with no store and no history: a first launch.
    shell.clear();
    StderrCapture log;
    std::optional<std::string> failure = Sequence(seed + static_cast<uint64_t>(i), shell).run();
    std::string text = log.finish();
    if (failure && ++failures <= 3)
      ADD_FAILURE() << "sequence " << i << " (TAVREL_MODEL_SEED=" << seed + static_cast<uint64_t>(i)
                    << " TAVREL_MODEL_SEQUENCES=1): " << *failure << "\nlog:\n"
                    << text;
  }

  std::printf("model test: %ld sequences, %ld steps, %ld failing sequences, seed %llu, %ld file writes refused\n",
              sequences, Sequence::steps, failures, static_cast<unsigned long long>(seed), write_cut::refusals.load());
  std::printf(
      "model test: the longest run of failed starts: %d while the built-in bundle works, %d while it crashes too\n",
      Sequence::longestFailedRun, Sequence::longestFailedRunAnyBuiltIn);
  for (const auto& [what, n] : Sequence::figures) std::printf("model test: %7ld %s\n", n, what.c_str());
  EXPECT_EQ(failures, 0);
  // A run as long as the default must have met what the properties are about, or it proves nothing.
  if (sequences >= 400) {
    EXPECT_GT(Sequence::figures["starts of the built-in bundle as the last resort"], 0);
    EXPECT_GT(Sequence::figures["starts of the old bundle, the confirmed current one failed by its streak"], 0);
    EXPECT_GT(Sequence::figures["starts of the old bundle, none being known to work"], 0);
    EXPECT_GT(Sequence::figures["history lines a power cut took"], 0);
  }
}

// The loop of the rules before the start history's streaks: the built-in bundle, installed on trial
// over a downloaded bundle A that had confirmed itself, fails its two counted starts; A runs once in
// its place without a working mark; then the last resort runs the built-in bundle, which has just
// failed, and does so for ever. Now A runs on in its place whatever it does, since the built-in bundle
// failed: at most its own failures add to the two of the built-in bundle.
TEST(UpdateCycleModel, AFailedBuiltInBundleOnTrialLeavesTheOldBundleRunningAndNeverReturns) {
  struct Case {
    const char* what;
    int crashes;  // A's first starts in its place that end through the fatal path before they mount
    int longestFailedRun;
  };
  const Case cases[] = {
      {"A is quiet", 0, 2},
      {"A crashes twice before it mounts, then is quiet", 2, 4},
      {"A crashes at every start", 10, 12},  // with the built-in bundle failed too, nothing bounds it
  };
  const std::string noneLeft =
      "JsBundleUpdate: no bundle is left that is known to work: the old bundle \"A\" failed 2 starts in a row in "
      "place of the failed current bundle \"default\", and the built-in bundle failed too; the old bundle runs on";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessShell shell;
    shell.clear();
    StderrCapture log;
    std::optional<NSURL> running;
    int run = 0, longest = 0;  // failed starts in a row
    auto launch = [&] {
      shell.newProcess();
      running = JsBundleUpdate::getBundleURL();
      std::string location = running ? running->absoluteString() : "";
      return location == shell.location(kBuiltIn) ? kBuiltIn : location == shell.location("A") ? "A" : location;
    };
    auto mounts = [&] {
      start_history::recordMounted();
      run = 0;
    };
    auto crashes = [&] {
      JsBundleUpdate::fatalEnd(FatalEnd{"a crash of the test", running, false, 0});
      bundle_record::allowMarksAgainForTesting();
      longest = std::max(longest, ++run);
    };
    auto resolves = [&](auto method) {
      Settlement s = call(running, method);
      EXPECT_TRUE(s.resolved && s.calls == 1) << s.code << s.message;
      return s.text();
    };
    auto install = [&](const std::string& name) {
      resolves([&](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.setNewBundle(name, y, n); });
    };

    ASSERT_EQ(launch(), kBuiltIn);
    mounts();
    install("A");
    ASSERT_EQ(launch(), "A");
    mounts();
    resolves([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.markCurrentWorking(y, n); });
    install(kBuiltIn);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(launch(), kBuiltIn);
      crashes();
    }
    std::vector<std::string> ran;
    for (int i = 0; i < 10; ++i) {
      ran.push_back(launch());
      if (i < c.crashes)
        crashes();
      else
        mounts();
    }

    EXPECT_EQ(ran, std::vector<std::string>(10, "A"));
    EXPECT_EQ(longest, c.longestFailedRun);
    if (c.crashes < 10) {
      EXPECT_LE(longest, kCurrentLimit + kOldLimit);
    }
    EXPECT_EQ(log.count(noneLeft) > 0, c.crashes >= kOldLimit) << log.text();
    EXPECT_EQ(resolves([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrent(y, n); }),
              "A");
    EXPECT_EQ(
        resolves([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrentFailed(y, n); }),
        kBuiltIn);
  }
}

}  // namespace
