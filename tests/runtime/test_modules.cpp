/*
 * Gives the runtime's tests two native modules to call from scripts, and keeps what those calls
 * leave behind where the tests can read it. The module methods write into one process-wide Board,
 * from whichever thread runs them, and the functions in namespace board read it back as copies, so
 * both sides meet only under its mutex. A test normally calls reset(), runs a script, then polls
 * or reads the board. Instance counters and the main-loop turn counter live outside the Board and
 * keep their values across reset().
 */
#include "tests/runtime/test_modules.h"

#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/runtime/script_bridge.h"
#include "tests/runtime/value_text.h"

namespace {

// One mutex guards every field, and gateOpened waits on that same mutex. It is not recursive, so
// code that holds it must not call a board function that locks again.
struct Board {
  std::mutex mutex;
  std::vector<board::Report> reports;
  std::vector<board::Parked> parked;
  std::vector<std::string> finished;
  std::map<std::string, std::vector<std::thread::id>> threads;
  int atOnce = 0;
  int mostAtOnce = 0;
  std::vector<EventEmitter*> beacons;
  std::condition_variable gateOpened;
  bool gateClosed = false;
  bool gateWaiting = false;
};

// A function-local static is built on first use, with thread-safe initialization, so a module
// constructor can reach the board whenever it runs.
Board& theBoard() {
  static Board b;
  return b;
}

// Atomics, because instances are counted without the board's mutex. reset() leaves them alone, so
// a test has to compare against a value it read earlier.
std::atomic<int> probesMade{0};
std::atomic<int> probesAlive{0};

// Adds an entry for each call, so a thread that runs three calls appears three times.
void noteThread(const std::string& where) {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  b.threads[where].push_back(std::this_thread::get_id());
}

MethodRecord sync(std::string signature, std::function<PropertyValue(const NSArray&)> method) {
  MethodRecord r;
  r.nativeSignature = std::move(signature);
  r.isSynchronous = true;
  r.synchronousMethod = std::move(method);
  return r;
}

// Leaves isSynchronous at its default and fills promiseMethod instead of synchronousMethod, which
// is what sets these records apart from those of sync().
MethodRecord promise(std::string signature,
                     std::function<void(const NSArray&, PromiseResolveBlock, PromiseRejectBlock)> method) {
  MethodRecord r;
  r.nativeSignature = std::move(signature);
  r.promiseMethod = std::move(method);
  return r;
}

// A value that holds no string gives an empty string, so a wrong argument type shows up as an
// empty label or tag.
std::string text(const PropertyValue& v) {
  const std::string* s = v.get<std::string>();
  return s ? *s : std::string();
}

// Functions that promise methods asked the main loop to run, and how many it has run. Reached only
// under its lock: a thread sanitizer cannot see the hand-off through GLib's own locks.
struct MainLoopTurns {
  std::mutex mutex;
  std::condition_variable changed;
  // asked hands out tickets and ran counts finished turns. A call with ticket n may go on once ran
  // reaches n, so with two calls pending the first turn frees ticket 1 and the second frees ticket
  // 2.
  uint64_t asked = 0, ran = 0;
};

MainLoopTurns& mainLoopTurns() {
  static MainLoopTurns turns;
  return turns;
}

// A promise method that takes its time, then notes that it has run.
MethodRecord slowMethod() {
  return promise("slow:(NSString *)tag resolver:(resolve)resolve rejecter:(reject)reject",
                 [](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   // Noted before resolving, so whoever reacts to the resolution already finds the
                   // tag in finished().
                   board::noteFinished(text(a.at(0)));
                   resolve(std::nullopt);
                 });
}

}  // namespace

// A plain module with a method for every path a call can take.
class Probe : public NativeModule {
 public:
  // The pre-increment makes serials start at 1 and never repeat, so two calls of instance() that
  // return different numbers were served by different instances.
  Probe() : serial_(++probesMade) { ++probesAlive; }
  ~Probe() override { --probesAlive; }

  // Several lambdas capture this, so the records must not be invoked after the module is
  // destroyed.
  std::vector<MethodRecord> exportedMethods() override {
    return {
        sync("report:(NSString *)label values:(NSArray *)values",
             [](const NSArray& a) {
               // Splits the label from the rest: report("a", 1, 2) stores label "a" and values [1,
               // 2]. The label must be present, since the range starts one past the first
               // argument. The report is built before the lock is taken to keep the locked part
               // short.
               board::Report r{text(a.at(0)), NSArray(a.begin() + 1, a.end())};
               Board& b = theBoard();
               std::lock_guard lock(b.mutex);
               b.reports.push_back(std::move(r));
               return PropertyValue();
             }),
        sync("describe:(id)value", [](const NSArray& a) { return PropertyValue(ValueText(a.at(0))); }),
        sync("instance", [this](const NSArray&) { return PropertyValue(serial_); }),
        sync("bundleURL",
             [this](const NSArray&) {
               return bundleURL() ? PropertyValue(bundleURL()->absoluteString()) : PropertyValue();
             }),
        sync("sameBridgeURL", [this](const NSArray&) { return PropertyValue(bridge().bundleURL() == bundleURL()); }),
        sync("where",
             [](const NSArray&) {
               noteThread("sync");
               return PropertyValue();
             }),
        sync("reload:(NSString *)reason",
             [this](const NSArray& a) {
               bridge().reload(text(a.at(0)));
               return PropertyValue();
             }),
        sync("throwNative",
             [](const NSArray&) -> PropertyValue { throw std::runtime_error("the native side failed"); }),
        sync("quit:(double)status",
             [](const NSArray& a) -> PropertyValue {
               // _exit skips the flushing that exit does, so buffered output would be lost without
               // this.
               std::fflush(nullptr);
               ::_exit(static_cast<int>(*a.at(0).get<int64_t>()));
             }),
        sync("sleep:(double)milliseconds",
             [](const NSArray& a) {
               std::this_thread::sleep_for(std::chrono::milliseconds(*a.at(0).get<int64_t>()));
               return PropertyValue();
             }),
        promise("reloadLater:(NSString *)reason resolver:(resolve)resolve rejecter:(reject)reject",
                [this](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  // The reload is requested before the promise settles, so resolve may be called
                  // when the reload is already under way.
                  bridge().reload(text(a.at(0)));
                  resolve(PropertyValue(1));
                }),
        slowMethod(),
        promise("onMain:(NSString *)tag resolver:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  // Waits for the main loop to run a function, as a module that works on the main thread does.
                  MainLoopTurns& turns = mainLoopTurns();
                  // Held from taking the ticket until the wait releases it, so the idle function
                  // cannot count its turn before this thread is waiting.
                  std::unique_lock lock(turns.mutex);
                  uint64_t mine = ++turns.asked;
                  // Queues on GLib's default main context, so some other thread must be iterating
                  // it. Run on the main-loop thread itself, this method would block the very loop
                  // it waits for.
                  g_idle_add(
                      [](gpointer) -> gboolean {
                        MainLoopTurns& t = mainLoopTurns();
                        std::lock_guard lock(t.mutex);
                        ++t.ran;
                        // Wakes all waiters because each waits for a different ticket, and a
                        // single wake-up could go to one whose turn has not come.
                        t.changed.notify_all();
                        return G_SOURCE_REMOVE;
                      },
                      nullptr);
                  turns.changed.wait(lock, [&] { return turns.ran >= mine; });
                  // Released before the board's mutex is taken and the callback runs, so the two
                  // locks are never held together and other turns are not held up.
                  lock.unlock();
                  board::noteFinished(text(a.at(0)));
                  resolve(std::nullopt);
                }),
        promise("echo:(id)value resolver:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock) { resolve(a.at(0)); }),
        promise("nothing:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) { resolve(std::nullopt); }),
        promise("fail:(NSString *)code message:(NSString *)message resolver:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray& a, PromiseResolveBlock, PromiseRejectBlock reject) {
                  reject(text(a.at(0)), text(a.at(1)), NSDictionary{{"where", "probe"}});
                }),
        promise("twice:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
                  // Uses the callbacks three times for one promise. Nothing here filters the later
                  // calls, so what the script sees depends on the code that supplied them.
                  resolve(PropertyValue("first"));
                  resolve(PropertyValue("second"));
                  reject("E_LATE", "a rejection after the resolution", std::nullopt);
                }),
        promise("sequence:(double)index resolver:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  Board& b = theBoard();
                  {
                    // The lock covers only the bookkeeping. Held across the sleep, it would
                    // serialize the calls itself and mostAtOnce could never exceed 1.
                    std::lock_guard lock(b.mutex);
                    b.threads["probe queue"].push_back(std::this_thread::get_id());
                    // Counts this call in before comparing: a second call arriving during the
                    // first one's sleep raises atOnce from 1 to 2 and the maximum to 2, while
                    // serial calls leave it at 1.
                    b.mostAtOnce = std::max(b.mostAtOnce, ++b.atOnce);
                  }
                  // Long enough for a second call to overlap this one if calls were not serial.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  {
                    std::lock_guard lock(b.mutex);
                    --b.atOnce;
                  }
                  resolve(a.at(0));
                }),
        promise("park:(NSString *)tag resolver:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray& a, PromiseResolveBlock resolve, PromiseRejectBlock reject) {
                  Board& b = theBoard();
                  std::lock_guard lock(b.mutex);
                  // Neither callback is called, so the promise stays pending until a test takes
                  // the pair from parked() and settles it.
                  b.parked.push_back({text(a.at(0)), std::move(resolve), std::move(reject)});
                }),
        promise("throwing:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock, PromiseRejectBlock) {
                  // Leaves by exception with neither callback called, so settling the promise is
                  // left to the caller.
                  throw std::runtime_error("the queue side failed");
                }),
    };
  }

 private:
  int serial_;
};
TAVREL_EXPORT_MODULE(Probe);

// An event emitter that scripts can make send its one event.
class Beacon : public EventEmitter {
 public:
  Beacon() {
    Board& b = theBoard();
    std::lock_guard lock(b.mutex);
    // Stores a plain pointer without ownership; the destructor takes it out again. Appending keeps
    // the newest instance at the back, which withBeacon relies on.
    b.beacons.push_back(this);
  }
  ~Beacon() override {
    Board& b = theBoard();
    // Waits for a withBeacon call in progress, so the instance is not torn down while the test's
    // function uses it.
    std::lock_guard lock(b.mutex);
    std::erase(b.beacons, this);
  }

  std::vector<std::string> supportedEvents() override { return {"beacon"}; }

  std::vector<MethodRecord> exportedMethods() override {
    return {
        sync("emit:(id)body",
             [this](const NSArray& a) {
               sendEventWithName("beacon", a.at(0));
               return PropertyValue();
             }),
        sync("emitUndeclared",
             [this](const NSArray&) {
               // This name is missing from supportedEvents(), so the call exercises how
               // EventEmitter treats an undeclared event.
               sendEventWithName("undeclared", PropertyValue());
               return PropertyValue();
             }),
        slowMethod(),
        promise("where:(resolve)resolve rejecter:(reject)reject",
                [](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  noteThread("beacon queue");
                  resolve(std::nullopt);
                }),
        promise("emitLater:(resolve)resolve rejecter:(reject)reject",
                [this](const NSArray&, PromiseResolveBlock resolve, PromiseRejectBlock) {
                  Board& b = theBoard();
                  {
                    std::unique_lock lock(b.mutex);
                    // Set before the gate is looked at, so it also becomes true when the gate is
                    // open and the call passes straight through. It stays true until reset().
                    b.gateWaiting = true;
                    b.gateOpened.wait(lock, [&] { return !b.gateClosed; });
                  }
                  // Sent after the lock is released, so handling the event may use the board.
                  sendEventWithName("beacon", PropertyValue("late"));
                  resolve(std::nullopt);
                }),
    };
  }
};
TAVREL_EXPORT_MODULE(Beacon);

namespace board {

// Leaves beacons untouched, since living instances still own their entries. Call it when no
// sequence call is running: one caught between its two locked parts would take atOnce from 0 to
// -1.
void reset() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  b.reports.clear();
  b.parked.clear();
  b.finished.clear();
  b.threads.clear();
  b.atOnce = b.mostAtOnce = 0;
  b.gateClosed = b.gateWaiting = false;
}

std::vector<Report> reports() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  return b.reports;
}

std::optional<NSArray> first(const std::string& label) {
  // Searches a copy, so the lock is not held while comparing, and later reports do not disturb the
  // loop.
  for (const Report& r : reports())
    if (r.label == label) return r.values;
  return std::nullopt;
}

size_t count(const std::string& label) {
  size_t n = 0;
  for (const Report& r : reports()) n += r.label == label;
  return n;
}

std::vector<Parked> parked() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  // The copies let a test call the callbacks without holding the lock. The entries stay on the
  // board until reset().
  return b.parked;
}

void noteFinished(const std::string& tag) {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  b.finished.push_back(tag);
}

std::vector<std::string> finished() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  return b.finished;
}

std::vector<std::thread::id> threads(const std::string& where) {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  // A name not seen yet gives an empty list; the lookup also inserts an empty entry, which is why
  // it needs the lock even to read.
  return b.threads[where];
}

int mostAtOnce() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  return b.mostAtOnce;
}

void holdGate() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  b.gateClosed = true;
}

void releaseGate() {
  Board& b = theBoard();
  {
    std::lock_guard lock(b.mutex);
    b.gateClosed = false;
  }
  // Notified after unlocking, so woken calls can take the mutex at once, and all of them, since
  // several emitLater calls may be waiting.
  b.gateOpened.notify_all();
}

bool gateWaiting() {
  Board& b = theBoard();
  std::lock_guard lock(b.mutex);
  return b.gateWaiting;
}

// The leading :: picks the counter at file level; without it the name would mean this function.
int probesMade() { return ::probesMade.load(); }
int probesAlive() { return ::probesAlive.load(); }

bool withBeacon(const std::function<void(EventEmitter&)>& f) {
  Board& b = theBoard();
  // Held while f runs, which keeps the instance alive. In return, f must not call other board
  // functions, or cause a module method that locks the board to run on this thread, as that would
  // deadlock.
  std::lock_guard lock(b.mutex);
  if (b.beacons.empty()) return false;
  f(*b.beacons.back());
  return true;
}

}  // namespace board
