// A model of the whole update cycle. Random sequences of events (installs, starts that crash,
// confirm, hang and are killed, or just run; reloads; working marks; a new binary version; a damaged
// store file; a kill in the middle of a start's or an install's writes) are driven through the real
// selection, JsBundleUpdate::getBundleURL, and the real module methods, called in this process on
// JsBundleUpdate instances that carry the location of the start they belong to, as the runtime's do.
// After every step the store, the chosen bundle and the two queries are compared with the reference
// model of tests/reliability/update_model.h, and two properties are checked. While a bundle that has
// confirmed itself exists, no bundle that has never confirmed runs for more than two starts in a row,
// counted or not, unless an install gave it a new trial. A reset makes the built-in
// bundle the working one, so it counts as confirmed from then on, and every bundle confirmed before
// the reset is forgotten with its name. And in the sequences where the built-in bundle itself works
// (half of them; in the others it crashes like any bundle), no more than four starts in a row crash
// before they mount, whatever was installed, confirmed or killed: a crash goes through the fatal
// path, which is told whether the start had mounted (JsBundleUpdate::fatalEnd, called here as the
// runtime calls it).
//
// TAVREL_MODEL_SEQUENCES sets the number of sequences (default 10000), TAVREL_MODEL_SEED the seed of the
// first (default 1; sequence i uses seed + i, so a failing one is replayed alone with its own seed and
// TAVREL_MODEL_SEQUENCES=1).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "bundle_update/bundle_record.h"
#include "bundle_update/js_bundle_update.h"
#include "platform/foundation/ns_bundle.h"
#include "tests/reliability/update_model.h"
#include "tests/support/bundle_record.h"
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

enum class Outcome { crashes, confirms, hangsAndIsKilled, runs, confirmsThenCrashes, crashesAfterItMounts };
const char* kOutcomeNames[] = {
    "crashes before it mounts", "confirms", "hangs and is killed", "runs", "confirms, then crashes before it mounts",
    "crashes after it mounts"};

// One sequence: the real shell code and the model side by side.
class Sequence {
 public:
  Sequence(uint64_t seed, const std::string& package, const std::string& documents)
      : random_(seed), package_(package), documents_(documents), builtInWorks_(seed % 2 == 0) {}

  // Runs a sequence of 1 to 40 events; returns the first disagreement, or nothing.
  std::optional<std::string> run() {
    int steps = std::uniform_int_distribution<int>(1, 40)(random_);
    for (int i = 0; i < steps && !failure_; ++i) {
      step();
      if (!failure_) compareQueries();
    }
    if (!failure_) return std::nullopt;
    std::ostringstream out;
    out << *failure_ << "\nevents:";
    for (size_t i = 0; i < events_.size(); ++i) out << "\n  " << i + 1 << ". " << events_[i];
    out << "\nmodel: " << model_;
    return out.str();
  }

  static inline std::map<std::string, long> figures;
  static inline long steps = 0;

 private:
  void step() {
    if (!up_) {
      switch (pick({10, 1, 1, 2})) {
        case 0:
          return start(outcome(), "launch");
        case 1:
          return newBinaryVersion();
        case 2:
          return damageStore();
        case 3:
          return cutStart();
      }
    } else {
      switch (pick({3, 4, 2, 1, 1})) {
        case 0:
          return start(outcome(), "reload");
        case 1:
          return install(name());
        case 2:
          return workingMark();
        case 3:
          return cutInstall(name());
        case 4:
          return kill();
      }
    }
  }

  // --- Events

  void start(Outcome outcome, const char* how) {
    Choice want = choose(model_);
    if (builtInWorks_ && want.name == kBuiltIn && crashesBeforeMount(outcome)) outcome = Outcome::runs;
    note(std::string(how) + ": a start that " + kOutcomeNames[static_cast<int>(outcome)]);
    if (!isCurrentVersion(model_)) confirmed_ = {kBuiltIn};
    std::optional<NSURL> url = JsBundleUpdate::getBundleURL();
    State before = model_;
    model_ = afterStart(model_);
    if (!url || url->absoluteString() != location(want.name)) {
      fail("the start chose " + (url ? url->absoluteString() : std::string("no location")) + ", the model " +
           location(want.name));
      return;
    }
    if (!compareStore()) return;
    running_ = want.name;
    runningURL_ = url;
    up_ = true;
    checkRow(want.name);
    checkCrashRow(crashesBeforeMount(outcome));
    if (outcome == Outcome::confirms || outcome == Outcome::confirmsThenCrashes) workingMark();
    if (outcome == Outcome::crashes || outcome == Outcome::confirmsThenCrashes ||
        outcome == Outcome::crashesAfterItMounts) {
      bool mounted = outcome == Outcome::crashesAfterItMounts;
      JsBundleUpdate::fatalEnd(FatalEnd{"a crash of the model test", url, mounted});
      if (!mounted) model_ = afterCrashBeforeMount(before, model_, want.name);
      compareStore();
      allowMarks();
    }
    if (outcome != Outcome::confirms && outcome != Outcome::runs) up_ = false;
  }

  static bool crashesBeforeMount(Outcome o) { return o == Outcome::crashes || o == Outcome::confirmsThenCrashes; }

  void install(const std::optional<std::string>& name) {
    note("install", " " + show(name));
    std::optional<State> want;
    std::string refusal;
    if (!name) {
      refusal = "The bundle name is not usable: it is missing";
    } else if (JsBundleUpdate::bundleNameProblem(*name)) {
      refusal = "The bundle name is not usable: " + *JsBundleUpdate::bundleNameProblem(*name);
    } else {
      want = afterInstall(model_, *name);
      if (!want) refusal = "The current and new bundle are the same";
    }
    Settlement s =
        call([&](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.setNewBundle(name, y, n); });
    if (want) {
      if (!s.resolved || s.value) fail("setNewBundle did not resolve without a value: " + s.code + s.message);
      model_ = *want;
      newTrial();
    } else if (s.resolved || s.code != "%@: ERROR, setNewBundle, " || s.message != refusal) {
      fail("setNewBundle settled with \"" + s.code + s.message + "\", the model refuses with " + refusal);
    }
    compareStore();
  }

  void workingMark() {
    note("working mark", " from " + running_);
    Settlement s =
        call([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.markCurrentWorking(y, n); });
    if (!s.resolved || s.value) fail("markCurrentWorking did not resolve without a value: " + s.code + s.message);
    State next = afterWorkingMark(model_, running_);
    if (next.retry == -1 && model_.current == running_) confirmed_.insert(running_);
    model_ = next;
    compareStore();
  }

  void kill() {
    note("kill");
    up_ = false;
  }

  void newBinaryVersion() {
    std::string version = "0.9." + std::to_string(++versions_);
    note("a new binary version", ": the record was written under " + version);
    NSUserDefaults("bundleSettings").setObject(version, "binaryVersion");
    model_.binaryVersion = version;
  }

  void damageStore() {
    static const char* kinds[] = {"garbage", "a database header over garbage", "an empty file"};
    int kind = pick({1, 1, 1});
    note("a damaged store file", std::string(": replaced by ") + kinds[kind]);
    std::string path = NSUserDefaults("bundleSettings").storePath();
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

  // A launch killed after `writes` of its start's file writes.
  void cutStart() {
    long writes = std::uniform_int_distribution<long>(0, 12)(random_);
    note("a launch killed inside its start's writes", ": after " + std::to_string(writes) + " file writes");
    State before = model_, after = afterStart(model_);
    write_cut::budget = writes;
    JsBundleUpdate::getBundleURL();
    write_cut::budget = -1;
    afterCut(before, after);
  }

  // An install killed after `writes` of its file writes.
  void cutInstall(const std::optional<std::string>& name) {
    long writes = std::uniform_int_distribution<long>(0, 12)(random_);
    note("an install killed inside its writes",
         ": " + show(name) + " after " + std::to_string(writes) + " file writes");
    State before = model_;
    State after =
        name && !JsBundleUpdate::bundleNameProblem(*name) ? afterInstall(model_, *name).value_or(model_) : model_;
    write_cut::budget = writes;
    call([&](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.setNewBundle(name, y, n); });
    write_cut::budget = -1;
    afterCut(before, after);
  }

  // After a kill inside an operation each key holds its value from before or after it, and the next
  // start runs what one of them would run, uncounted only where that one would be. The model goes on
  // from what the store holds.
  void afterCut(const State& before, const State& after) {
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
    Choice next = choose(stored), was = choose(before), would = choose(after);
    bool named = next.name == was.name || next.name == would.name;
    if (!named || (!next.counted && !(next == was) && !(next == would))) {
      std::ostringstream why;
      why << "after the kill the next start runs " << next.name << (next.counted ? " counted" : " uncounted")
          << " from " << stored;
      fail(why.str());
      return;
    }
    if (!(stored == before) && !(stored == after)) ++figures["kills that left a record between two operations"];
    if (!(stored == before)) newTrial();
    if (!isCurrentVersion(before) && isCurrentVersion(stored)) confirmed_ = {kBuiltIn};  // the reset was made
    model_ = stored;
  }

  // --- Checks

  // The property: at most two starts in a row of a bundle that never confirmed, while one that
  // confirmed exists.
  void checkRow(const std::string& ran) {
    row_ = ran == lastRan_ ? row_ + 1 : 1;
    lastRan_ = ran;
    if (row_ > 2 && !confirmed_.count(ran) && !confirmed_.empty())
      fail("the bundle " + ran + ", which never confirmed, runs for start " + std::to_string(row_) +
           " in a row while a bundle that confirmed exists");
  }

  // The last resort: while the built-in bundle works, at most four starts in a row crash before they
  // mount. A launch killed inside its start's writes ran nothing and leaves the row as it was.
  void checkCrashRow(bool crashed) {
    crashRow_ = crashed ? crashRow_ + 1 : 0;
    if (crashed)
      ++figures["starts that crashed before they mounted, as number " + std::to_string(crashRow_) + " in a row"];
    if (builtInWorks_ && crashRow_ > 4)
      fail(std::to_string(crashRow_) + " starts in a row crashed before they mounted, while the built-in bundle works");
  }

  // The fatal path refuses working marks for the rest of its process; the model test's next start
  // stands for a new process.
  static void allowMarks() { bundle_record::allowMarksAgainForTesting(); }

  // An install grants its bundle a new trial of two counted starts, even a bundle that installs itself
  // again: the row begins anew.
  void newTrial() { lastRan_.clear(); }

  bool compareStore() {
    State stored = State::stored();
    if (stored == model_) return true;
    std::ostringstream why;
    why << "the store holds " << stored;
    fail(why.str());
    return false;
  }

  void compareQueries() {
    Settlement current =
        call([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrent(y, n); });
    Settlement failed =
        call([](JsBundleUpdate& m, PromiseResolveBlock y, PromiseRejectBlock n) { m.getCurrentFailed(y, n); });
    if (!current.resolved || current.text() != currentQuery(model_))
      fail("getCurrent resolved with " + show(current.text()) + current.message + ", the model says " +
           show(currentQuery(model_)));
    if (!failed.resolved || failed.text() != failedQuery(model_))
      fail("getCurrentFailed resolved with " + show(failed.text()) + failed.message + ", the model says " +
           show(failedQuery(model_)));
  }

  // Calls a promise method on a fresh instance of the running start, and expects one settlement.
  template <typename Body>
  Settlement call(Body body) {
    JsBundleUpdate module;
    module.setBundleURLForTesting(up_ ? runningURL_ : std::nullopt);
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
    if (s.calls != 1) fail("a promise method settled " + std::to_string(s.calls) + " times");
    return s;
  }

  // --- Helpers

  std::string location(const std::string& name) const {
    return name == kBuiltIn ? "file://" + package_ + "/main.jsbundle"
                            : "file://" + documents_ + "/bundles/" + name + "/index.ios.bundle";
  }

  Outcome outcome() { return static_cast<Outcome>(pick({3, 4, 2, 3, 1, 1})); }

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
    if (!failure_) failure_ = "step " + std::to_string(events_.size()) + " (" + events_.back() + "): " + why;
  }

  std::mt19937_64 random_;
  std::string package_, documents_;
  State model_;  // the store starts empty
  bool up_ = false;
  std::string running_;
  std::optional<NSURL> runningURL_;
  std::set<std::string> confirmed_;
  std::string lastRan_;
  int row_ = 0;
  int crashRow_ = 0;
  bool builtInWorks_;
  int versions_ = 0;
  std::vector<std::string> events_;
  std::optional<std::string> failure_;
};

TEST(UpdateCycleModel, RandomSequencesAgreeWithTheModelAndNoUnconfirmedBundleKeepsRunning) {
  const long sequences = fromEnvironment("TAVREL_MODEL_SEQUENCES", 10000);
  const auto seed = static_cast<uint64_t>(fromEnvironment("TAVREL_MODEL_SEED", 1));
  write_cut::install();
  // The model checks what the shell decides, not what the disk keeps (the kill test does that), so the
  // container lives in memory where it can: a sequence then takes a fraction of a millisecond a step.
  std::optional<std::string> tmpdir;
  if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  TempContainer container;
  if (tmpdir)
    ::setenv("TMPDIR", tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::string package = container.dataHome() + "/Tavrel.app";
  TempContainer::writeFile(package + "/main.jsbundle", "1;");
  NSBundle::setMainBundlePath(package);
  std::string store = NSUserDefaults("bundleSettings").storePath();

  long failures = 0;
  for (long i = 0; i < sequences; ++i) {
    // Every sequence begins with no store at all.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store + suffix);
    StderrCapture log;
    std::optional<std::string> failure =
        Sequence(seed + static_cast<uint64_t>(i), package, container.documents()).run();
    std::string text = log.finish();
    if (failure && ++failures <= 3)
      ADD_FAILURE() << "sequence " << i << " (TAVREL_MODEL_SEED=" << seed + static_cast<uint64_t>(i)
                    << " TAVREL_MODEL_SEQUENCES=1): " << *failure << "\nlog:\n"
                    << text;
  }
  NSBundle::setMainBundlePath("");

  std::printf("model test: %ld sequences, %ld steps, %ld failing sequences, seed %llu, %ld file writes refused\n",
              sequences, Sequence::steps, failures, static_cast<unsigned long long>(seed), write_cut::refusals.load());
  for (const auto& [what, n] : Sequence::figures) std::printf("model test: %7ld %s\n", n, what.c_str());
  EXPECT_EQ(failures, 0);
}

}  // namespace
