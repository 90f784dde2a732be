// Test support for the script runtime: turning the main loop until something holds, a bridge delegate
// that answers from a list and remembers each question, and the runtime's fixture bundles.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/script_bridge.h"

// Turns the default main context (this thread must be the main thread) until `done` holds. Returns
// false when `timeout` passed first: a test fails on that, it measures nothing. Conditions that other
// threads make true are seen within a few milliseconds.
bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Turns the main loop for a while, to give something that must not happen the chance to.
void RunMainLoopFor(std::chrono::milliseconds duration);

// A bridge delegate that gives its queued answers in order, then repeats the last one (none when
// nothing was queued), and remembers on which thread each question came.
class ScriptedDelegate : public ScriptBridgeDelegate {
 public:
  ScriptedDelegate() = default;
  explicit ScriptedDelegate(std::vector<std::optional<NSURL>> answers);
  void answerNext(std::optional<NSURL> answer);

  std::optional<NSURL> bundleURLForBridge(ScriptBridge& bridge) override;

  int questions() const;
  std::vector<std::thread::id> questionThreads() const;
  // What the bridge reported as its launch options while each question was asked.
  std::vector<std::optional<NSDictionary>> launchOptionsSeen() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<NSURL>> answers_;
  std::optional<NSURL> last_;
  std::vector<std::thread::id> threads_;
  std::vector<std::optional<NSDictionary>> launchOptions_;
};

// tests/fixtures/runtime/<name>, as a path and as a file URL.
std::string RuntimeFixturePath(const std::string& name);
NSURL RuntimeFixtureURL(const std::string& name);
