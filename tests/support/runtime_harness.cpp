/*
 * Turns GLib's default main context until a condition or a deadline is met, and plays a bridge
 * delegate whose answers a test queues. One mutex guards the delegate's queue and its records, and
 * the readers return copies, so a test may queue or read on one thread while a bridge asks on
 * another.
 */
#include "tests/support/runtime_harness.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_container.h"

namespace {

// Wakes the loop now and then, so that a condition another thread made true is looked at again.
class Tick {
 public:
  Tick()
      : id_(g_timeout_add(
            2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
  ~Tick() { g_source_remove(id_); }

 private:
  guint id_;
};

}  // namespace

bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Tick tick;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps until a source is ready. The tick bounds that sleep to about 2 ms, so the condition
    // and the deadline are looked at again even on an idle loop.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void RunMainLoopFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  // The clock is the condition, so the result needs no look: for 50 ms the loop stops at the first
  // check past 50 ms, with the deadline out at 100 ms.
  RunMainLoopUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration * 2);
}

// --- ScriptedDelegate

ScriptedDelegate::ScriptedDelegate(std::vector<std::optional<NSURL>> answers)
    : answers_(answers.begin(), answers.end()) {}

void ScriptedDelegate::answerNext(std::optional<NSURL> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<NSURL> ScriptedDelegate::bundleURLForBridge(ScriptBridge& bridge) {
  // Asked before the lock is taken, so that no bridge code runs while mutex_ is held.
  std::optional<NSDictionary> options = bridge.launchOptions();
  std::lock_guard lock(mutex_);
  threads_.push_back(std::this_thread::get_id());
  launchOptions_.push_back(std::move(options));
  // With A queued, two questions get A, A; after answerNext(B) the next gets B.
  if (!answers_.empty()) {
    last_ = answers_.front();
    answers_.pop_front();
  }
  return last_;
}

int ScriptedDelegate::questions() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

std::vector<std::thread::id> ScriptedDelegate::questionThreads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<std::optional<NSDictionary>> ScriptedDelegate::launchOptionsSeen() const {
  std::lock_guard lock(mutex_);
  return launchOptions_;
}

// --- Fixtures

std::string RuntimeFixturePath(const std::string& name) {
  const char* fixtures = std::getenv("TAVREL_FIXTURES");
  if (!fixtures) throw std::runtime_error("TAVREL_FIXTURES is not set");
  return std::string(fixtures) + "/runtime/" + name;
}

NSURL RuntimeFixtureURL(const std::string& name) { return NSURL::fileURLWithPath(RuntimeFixturePath(name)); }
